#pragma once

#include <exception>
#include <functional>
#include <string>

namespace keldrow::testing {

// The message of the failure the call raises, or "<no failure>".
inline std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace keldrow::testing
