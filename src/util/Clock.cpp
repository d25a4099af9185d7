/*
 * Supplies the real clocks and real sleeping behind the Clock interface, as one shared constant
 * object built on first use; a zero or negative sleep returns at once.
 */
#include "util/Clock.h"

#include <thread>

namespace keldrow::util {

namespace {

class SystemClock final : public Clock {
  public:
    Instant now() const override { return Instant::now(); }
    std::chrono::steady_clock::time_point steadyNow() const override {
        return std::chrono::steady_clock::now();
    }
    void sleepFor(std::chrono::nanoseconds duration) const override {
        if (duration > std::chrono::nanoseconds::zero())
            std::this_thread::sleep_for(duration);
    }
};

}  // namespace

const Clock& Clock::system() {
    static const SystemClock clock;
    return clock;
}

}  // namespace keldrow::util
