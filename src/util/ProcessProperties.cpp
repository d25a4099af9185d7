/*
 * Keeps string properties in one process-wide map, created at first use and read and written under
 * its mutex.
 */
#include "util/ProcessProperties.h"

#include <functional>
#include <map>
#include <mutex>

namespace keldrow::util {

namespace {

struct Properties {
    std::mutex mutex;
    // The transparent comparison lets find take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> values;
};

Properties& properties() {
    static Properties instance;
    return instance;
}

}  // namespace

std::optional<std::string> processProperty(std::string_view key) {
    auto& p = properties();
    std::lock_guard lock(p.mutex);
    const auto found = p.values.find(key);
    // The value is copied while the lock is held, so a later set cannot change it under the
    // caller.
    return found == p.values.end() ? std::nullopt : std::optional<std::string>(found->second);
}

void setProcessProperty(std::string_view key, std::string_view value) {
    auto& p = properties();
    std::lock_guard lock(p.mutex);
    p.values.insert_or_assign(std::string(key), std::string(value));
}

}  // namespace keldrow::util
