#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace keldrow::util {

// A point on the UTC time line: whole seconds since 1970-01-01T00:00:00Z and the
// nanoseconds within that second (0..999999999).
class Instant {
  public:
    constexpr Instant() = default;

    static Instant ofEpochSecond(std::int64_t seconds, std::int64_t nanoAdjustment = 0);
    static Instant now();

    // ISO-8601 text: a date, "T", a time with optional fraction of up to nine
    // digits, and "Z" or a "+hh:mm"/"-hh:mm" offset. Years 0000 to 9999, or a
    // signed year of more digits. Fails with ArgumentError.
    static Instant parse(std::string_view text);

    std::int64_t epochSecond() const { return seconds_; }
    std::int32_t nano() const { return nanos_; }

    Instant plusSeconds(std::int64_t seconds) const { return ofEpochSecond(seconds_ + seconds, nanos_); }
    Instant plusNanos(std::int64_t nanos) const { return ofEpochSecond(seconds_, nanos_ + nanos); }

    // The ISO-8601 UTC form: yyyy-MM-ddTHH:mm:ss, then a fraction of 3, 6 or 9
    // digits when the nanoseconds are not zero, then "Z".
    std::string toString() const;

    std::chrono::system_clock::time_point toTimePoint() const;

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;

  private:
    constexpr Instant(std::int64_t seconds, std::int32_t nanos) : seconds_(seconds), nanos_(nanos) {}

    std::int64_t seconds_ = 0;
    std::int32_t nanos_ = 0;
};

}  // namespace keldrow::util
