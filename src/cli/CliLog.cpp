#include "cli/CliLog.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <mutex>

#include "util/Errors.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli {

namespace {

std::mutex fileMutex;
std::shared_ptr<spdlog::sinks::sink> fileSink;

class TextFlag final : public spdlog::custom_flag_formatter {
  public:
    explicit TextFlag(std::string text) : text_(std::move(text)) {}
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        dest.append(text_.data(), text_.data() + text_.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<TextFlag>(text_);
    }

  private:
    std::string text_;
};

class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO ";
                break;
            case spdlog::level::warn:
                name = "WARN ";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            default:
                name = "FATAL";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

class CategoryFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string category =
            CliLog::shortenCategory({msg.logger_name.data(), msg.logger_name.size()});
        dest.append(category.data(), category.data() + category.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<CategoryFlag>(); }
};

// Formats on the thread that logs (the sinks are synchronous), so the calling
// thread's name is the one to show.
class ThreadFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string name = util::currentThreadName();
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadFlag>(); }
};

void appendSafe(spdlog::memory_buf_t& dest, std::string_view text) {
    const std::string line = CliLog::safeLine(text);
    dest.append(line.data(), line.data() + line.size());
}

// The message as one line, then the trace of an attached failure, each of its
// entries one line: whatever outside text a message quotes (a server's id, an
// archive's member name), no line of the file is anyone's but the program's.
class MessageFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        appendSafe(dest, {msg.payload.data(), msg.payload.size()});
        for (const std::string& entry : util::chainEntries(util::attachedFailure())) {
            dest.push_back('\n');
            appendSafe(dest, entry);
        }
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }
};

}  // namespace

std::string CliLog::safeLine(std::string_view text) {
    return util::cutToUtf16(util::foldControls(text), lineLimit, "\u2026");
}

std::unique_ptr<spdlog::formatter> CliLog::formatter(std::string hostName, std::string processName) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
    formatter->add_flag<TextFlag>('h', std::move(hostName));
    formatter->add_flag<TextFlag>('N', std::move(processName));
    formatter->add_flag<LevelFlag>('q');
    formatter->add_flag<CategoryFlag>('k');
    formatter->add_flag<ThreadFlag>('w');
    formatter->add_flag<MessageFlag>('V');
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e %h %N[%P] %q [%k] (%w) %V");
    return formatter;
}

std::filesystem::path CliLog::open(const std::filesystem::path& cliHome, std::string hostName,
                                   std::string processName) {
    const std::filesystem::path directory = cliHome / "log";
    const std::filesystem::path file = directory / "cli.log";
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        throw util::StateError("Unable to create the log directory " + directory.string() + ": " +
                               error.message());
    }
    std::shared_ptr<spdlog::sinks::sink> sink;
    try {
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), maxFileSize, backups,
                                                                      false);
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to open the log file " + file.string() + ".",
                                     std::current_exception());
    }
    sink->set_formatter(formatter(std::move(hostName), std::move(processName)));
    auto& processSink = dynamic_cast<spdlog::sinks::dist_sink_mt&>(util::processSink());
    const std::lock_guard lock(fileMutex);
    if (fileSink) {
        processSink.remove_sink(fileSink);
    }
    fileSink = sink;
    processSink.add_sink(sink);
    return file;
}

void CliLog::flush() {
    util::processSink().flush();
}

void CliLog::close() {
    auto& processSink = dynamic_cast<spdlog::sinks::dist_sink_mt&>(util::processSink());
    const std::lock_guard lock(fileMutex);
    if (fileSink) {
        fileSink->flush();
        processSink.remove_sink(fileSink);
        fileSink.reset();
    }
}

std::string CliLog::shortenCategory(std::string_view category) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = category.find('.', start);
        if (dot == std::string_view::npos) {
            out.append(category.substr(start));
            return out;
        }
        out.append(category.substr(start, std::min<std::size_t>(3, dot - start)));
        out.push_back('.');
        start = dot + 1;
    }
}

}  // namespace keldrow::cli
