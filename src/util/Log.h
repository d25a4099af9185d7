#pragma once

#include <spdlog/logger.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace keldrow::util {

// The logger of a category, named like a class ("keldrow.cli.config.CliConnectionStore").
// Every logger writes to the one process sink; until the command shell attaches
// the log file to it, lines go nowhere. Loggers are cheap and may be asked for
// repeatedly.
std::shared_ptr<spdlog::logger> logger(std::string_view category);

// Sets the level of every logger, also of those asked for later (INFO until set).
void setLogLevel(spdlog::level::level_enum level);

// The sink behind every logger; the command shell adds the rotating log file to it.
spdlog::sinks::sink& processSink();

// The name log lines show for the calling thread: the name it was given, else
// "main" for the main thread, else "thread-" and its id.
void nameCurrentThread(std::string name);
std::string currentThreadName();

// Logs `message` with the trace of `failure` attached: the log file shows the
// trace on the lines after the message (the message alone when there is no
// failure). The trace is the only text of a log line that goes on to a further
// line; the file's format folds the message and each line of the trace on its
// own, so that no outside text in them starts a line.
void logFailure(spdlog::logger& log, spdlog::level::level_enum level, std::string_view message,
                std::exception_ptr failure);

// The failure attached to the line the calling thread is logging, for the
// log's format (the sinks format on the thread that logs); none outside
// `logFailure`.
std::exception_ptr attachedFailure();

}  // namespace keldrow::util
