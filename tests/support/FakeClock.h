/*
 * Keeps a wall-clock instant and a steady time point behind one mutex, so that several threads can
 * share the clock. Sleeping and advancing move both times by the same amount, but only sleeping
 * adds to the total that slept reports.
 */
#pragma once

#include <chrono>
#include <mutex>

#include "util/Clock.h"

namespace keldrow::testing {

// A clock that stands still until a test moves it; sleeping moves it at once.
class FakeClock final : public util::Clock {
  public:
    explicit FakeClock(util::Instant start = util::Instant::ofEpochSecond(1'800'000'000)) : now_(start) {}

    util::Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    std::chrono::steady_clock::time_point steadyNow() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    void sleepFor(std::chrono::nanoseconds duration) const override {
        std::lock_guard lock(mutex_);
        slept_ += duration;
        moveLocked(duration);
    }

    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard lock(mutex_);
        moveLocked(duration);
    }
    // Moves the wall clock alone, forwards or backwards, as a change of the system time would; the
    // steady time stays.
    void set(util::Instant instant) {
        std::lock_guard lock(mutex_);
        now_ = instant;
    }
    // The total time callers asked to sleep.
    std::chrono::nanoseconds slept() const {
        std::lock_guard lock(mutex_);
        return slept_;
    }

  private:
    // The caller must hold the mutex, which is not recursive: locking it again here would hang.
    void moveLocked(std::chrono::nanoseconds duration) const {
        now_ = now_.plusNanos(duration.count());
        steady_ += duration;
    }

    // Mutable because sleepFor is const and still moves the time.
    mutable std::mutex mutex_;
    mutable util::Instant now_;
    mutable std::chrono::steady_clock::time_point steady_{};
    mutable std::chrono::nanoseconds slept_{};
};

}  // namespace keldrow::testing
