#include "cli/CliLog.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <mutex>
#include <set>

#include "cli/console/CliUx.h"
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

// The level as the log's lines name it.
std::string_view levelName(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        case spdlog::level::err:
            return "ERROR";
        default:
            return "FATAL";
    }
}

// The level padded to five characters, as "%-5p" writes it.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = levelName(msg.level);
        dest.append(name.data(), name.data() + name.size());
        for (std::size_t padding = name.size(); padding < 5; ++padding) {
            dest.push_back(' ');
        }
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


// The log file, as long as it takes what it is given. A file that cannot be
// written (a full disk, a home made read-only) never ends or changes the run:
// the first failure is said once on standard error and the file is dropped.
// From then on, and from the start when the file could not be opened, the lines
// of failures and warnings go to standard error, each with the failure's chain
// (its cause and the path it names), an entry of a chain shown before not again.
// Every such line is flushed as it is written, so that one the disk refused is
// known while the run can still show it.
class GuardedLogSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    GuardedLogSink(std::filesystem::path path, std::shared_ptr<spdlog::sinks::sink> file)
        : path_(std::move(path)), file_(std::move(file)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (file_) {
            try {
                file_->log(msg);
                if (msg.level >= spdlog::level::warn) {
                    file_->flush();
                }
                return;
            } catch (const std::exception& e) {
                dropFile(e);
            }
        }
        if (msg.level >= spdlog::level::warn) {
            show(msg);
        }
    }

    void flush_() override {
        if (file_) {
            try {
                file_->flush();
            } catch (const std::exception& e) {
                dropFile(e);
            }
        }
    }

  private:
    void dropFile(const std::exception& failure) {
        file_.reset();
        console::CliUx::errorLines("keldrow: " + CliLog::unwritableNotice(path_, failure.what()));
    }

    void show(const spdlog::details::log_msg& msg) {
        std::string text = "keldrow: " + std::string(levelName(msg.level)) + " " +
                           CliLog::safeLine({msg.payload.data(), msg.payload.size()});
        for (const std::string& entry : util::chainEntries(util::attachedFailure())) {
            const std::string_view causedBy = "Caused by: ";
            const std::string_view failure =
                std::string_view(entry).starts_with(causedBy) ? std::string_view(entry).substr(causedBy.size())
                                                              : std::string_view(entry);
            if (shown_.insert(std::string(failure)).second) {
                text += "\nkeldrow:   " + CliLog::safeLine(entry);
            }
        }
        console::CliUx::errorLines(text);
    }

    std::filesystem::path path_;
    std::shared_ptr<spdlog::sinks::sink> file_;
    std::set<std::string> shown_;
};

// Puts `sink` in place of the log's sink of before, if any.
void attach(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto& processSink = dynamic_cast<spdlog::sinks::dist_sink_mt&>(util::processSink());
    const std::lock_guard lock(fileMutex);
    if (fileSink) {
        processSink.remove_sink(fileSink);
    }
    fileSink = std::move(sink);
    if (fileSink) {
        processSink.add_sink(fileSink);
    }
}

}  // namespace

std::string CliLog::unwritableNotice(const std::filesystem::path& file, std::string_view cause) {
    return "The log file " + file.string() + " cannot be written (" + std::string(cause) +
           "); the run goes on without it, and its failures are shown here.";
}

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
    std::shared_ptr<spdlog::sinks::sink> sink;
    try {
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (error) {
            throw util::StateError("Unable to create the log directory " + directory.string() + ": " +
                                   error.message());
        }
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_st>(file.string(), maxFileSize, backups, false);
    } catch (const std::exception& e) {
        // Without a file, the failures of the run go to standard error.
        attach(std::make_shared<GuardedLogSink>(file, nullptr));
        throw util::CausedStateError(unwritableNotice(file, e.what()), std::current_exception());
    }
    sink->set_formatter(formatter(std::move(hostName), std::move(processName)));
    attach(std::make_shared<GuardedLogSink>(file, std::move(sink)));
    return file;
}

void CliLog::flush() {
    util::processSink().flush();
}

void CliLog::close() {
    std::shared_ptr<spdlog::sinks::sink> closing;
    {
        const std::lock_guard lock(fileMutex);
        closing = fileSink;
    }
    if (closing) {
        closing->flush();
    }
    attach(nullptr);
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
