/*
 * Lets a test read back what the program logs. A capture hangs an in-memory sink on the
 * process-wide distributing sink and sets the chosen logger's level; events then pass the sink's
 * formatter into a string stream that the test queries. Destruction restores the level and
 * detaches the sink, so captures of one logger must end in reverse order of creation.
 */
#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "util/Errors.h"
#include "util/Log.h"

namespace keldrow::testing {

// Collects what one category logs, one "level message" line per event, from the
// given level up, while the value lives.
class LogCapture {
  public:
    explicit LogCapture(const std::string& category, spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)), logger_(util::logger(category)) {
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        // The flag has to be registered before set_pattern, which compiles the pattern and looks
        // up custom flags right then. An info event "saved" comes out as "info saved".
        formatter->add_flag<TraceFlag>('V');
        formatter->set_pattern("%l %V");
        sink_->set_formatter(std::move(formatter));
        distSink().add_sink(sink_);
        previous_ = logger_->level();
        logger_->set_level(level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        logger_->set_level(previous_);
        distSink().remove_sink(sink_);
    }

    std::string text() const { return stream_.str(); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    void clear() { stream_.str(""); }

  private:
    // The message, then the trace of the failure attached to it (util::logFailure)
    // on the lines after it, as it came.
    class TraceFlag final : public spdlog::custom_flag_formatter {
      public:
        void format(const spdlog::details::log_msg& msg, const std::tm&,
                    spdlog::memory_buf_t& dest) override {
            dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
            for (const std::string& entry : util::chainEntries(util::attachedFailure())) {
                dest.push_back('\n');
                dest.append(entry.data(), entry.data() + entry.size());
            }
        }
        std::unique_ptr<custom_flag_formatter> clone() const override {
            return std::make_unique<TraceFlag>();
        }
    };

    static spdlog::sinks::dist_sink_mt& distSink() {
        // The reference cast throws std::bad_cast when the process sink is of another kind, so
        // construction fails instead of capturing nothing.
        return dynamic_cast<spdlog::sinks::dist_sink_mt&>(util::processSink());
    }

    // Declared before the sink, which holds a reference to it, so that it is built first and
    // destroyed last.
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum previous_;
};

}  // namespace keldrow::testing
