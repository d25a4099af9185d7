#pragma once

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "util/Log.h"

namespace keldrow::testing {

// Collects what one category logs, one "level message" line per event, from the
// given level up, while the value lives.
class LogCapture {
  public:
    explicit LogCapture(const std::string& category, spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)), logger_(util::logger(category)) {
        sink_->set_pattern("%l %v");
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
    static spdlog::sinks::dist_sink_mt& distSink() {
        return dynamic_cast<spdlog::sinks::dist_sink_mt&>(util::processSink());
    }

    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum previous_;
};

}  // namespace keldrow::testing
