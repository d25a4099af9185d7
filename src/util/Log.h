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

// A message with the trace of an attached failure on the lines after it; the
// message alone when there is no failure.
std::string withFailure(std::string_view message, std::exception_ptr failure);

}  // namespace keldrow::util
