#pragma once

#include <chrono>

#include "util/Instant.h"

namespace keldrow::util {

// Where the program reads the time. Every decision on time (token expiry,
// device-flow deadlines, confirmation tokens, certificate validity) asks a
// Clock, so that a test can say "31 seconds later" instead of sleeping.
class Clock {
  public:
    virtual ~Clock() = default;

    // The wall-clock time, UTC.
    virtual Instant now() const = 0;

    // A monotonic time for measuring waits and deadlines that must not move
    // when the wall clock is set.
    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;

    // Blocks the calling thread for the duration (a fake clock advances instead).
    virtual void sleepFor(std::chrono::nanoseconds duration) const = 0;

    // The system's clocks.
    static const Clock& system();
};

}  // namespace keldrow::util
