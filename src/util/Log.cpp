/*
 * Keeps one logger per category and sends them all through one distributing sink, to which further
 * sinks can be added. The logger map and the current level share a mutex, so a logger made while
 * the level changes still ends up with the new one. A thread's name and the failure being logged
 * are thread-local and need no lock.
 */
#include "util/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace keldrow::util {

namespace {

thread_local std::string threadName;
// The failure `logFailure` attaches to the line it is logging.
thread_local std::exception_ptr attached;

std::shared_ptr<spdlog::sinks::dist_sink_mt> distSink() {
    static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

std::mutex& loggersMutex() {
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<std::string, std::shared_ptr<spdlog::logger>>& loggers() {
    static std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> all;
    return all;
}

spdlog::level::level_enum currentLevel = spdlog::level::info;

}  // namespace

spdlog::sinks::sink& processSink() {
    return *distSink();
}

std::shared_ptr<spdlog::logger> logger(std::string_view category) {
    const std::lock_guard lock(loggersMutex());
    auto& slot = loggers()[std::string(category)];
    if (!slot) {
        // Made directly, not through spdlog's registry, so spdlog's global level does not reach
        // it; setLogLevel walks this map instead.
        slot = std::make_shared<spdlog::logger>(std::string(category), distSink());
        slot->set_level(currentLevel);
    }
    return slot;
}

void setLogLevel(spdlog::level::level_enum level) {
    const std::lock_guard lock(loggersMutex());
    currentLevel = level;
    for (auto& [name, log] : loggers()) {
        log->set_level(level);
    }
}

void nameCurrentThread(std::string name) {
    threadName = std::move(name);
}

std::string currentThreadName() {
    if (!threadName.empty()) {
        return threadName;
    }
    const auto id = static_cast<long>(::syscall(SYS_gettid));
    // On Linux the main thread's id equals the process id.
    return id == static_cast<long>(::getpid()) ? "main" : "thread-" + std::to_string(id);
}

void logFailure(spdlog::logger& log, spdlog::level::level_enum level, std::string_view message,
                std::exception_ptr failure) {
    // Clears the failure on every way out, also when logging throws, so that the thread's next
    // line does not show it.
    struct Detach {
        ~Detach() { attached = nullptr; }
    } detach;
    attached = std::move(failure);
    log.log(level, "{}", message);
}

std::exception_ptr attachedFailure() {
    return attached;
}

}  // namespace keldrow::util
