#include "util/Log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace keldrow::util {

namespace {

std::shared_ptr<spdlog::sinks::dist_sink_mt> distSink() {
    static const auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

}  // namespace

spdlog::sinks::sink& processSink() { return *distSink(); }

std::shared_ptr<spdlog::logger> logger(std::string_view category) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    const std::lock_guard lock(mutex);
    auto& slot = loggers[std::string(category)];
    if (!slot) {
        slot = std::make_shared<spdlog::logger>(std::string(category), distSink());
        slot->set_level(spdlog::level::info);
    }
    return slot;
}

}  // namespace keldrow::util
