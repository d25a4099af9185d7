/*
 * Turns calendar text into epoch seconds plus nanoseconds and back. Parsing walks the text once
 * from left to right, checks the date and time ranges at the end, then converts the date to a day
 * count, adds the time and subtracts the offset. The day arithmetic uses years that start in
 * March, so that the leap day falls last. Splits into whole seconds or days round down, which
 * keeps the smaller part non-negative before 1970 too.
 */
#include "util/Instant.h"

#include <cstdio>

#include "util/Errors.h"

namespace keldrow::util {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down: year -1
    // gives era -1 and year-of-era 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day count from 0000-03-01 to the epoch: 1970-01-01 gives era 4 and day-of-era
    // 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term keeps day 146096, the end of
    // an era, in year 399; without it the quotient would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool atEnd() const { return pos_ == text_.size(); }
    // The '\0' at the end is no digit and matches no character that parse asks for, so reading
    // stops there.
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }

    void expect(char c) {
        if (peek() != c) {
            fail();
        }
        ++pos_;
    }

    bool accept(char c) {
        if (peek() == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Leaves digits beyond max to the next step: digits(4, 4) on "12345-" takes 1234, then
    // expect('-') fails at the 5. The limit of nine in parse keeps the value far from overflow.
    std::int64_t digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
        std::int64_t value = 0;
        std::size_t n = 0;
        while (n < max && peek() >= '0' && peek() <= '9') {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++n;
        }
        if (n < min) {
            fail();
        }
        if (count) {
            *count = n;
        }
        return value;
    }

    [[noreturn]] void fail() const {
        throw ArgumentError("Text '" + std::string(text_) + "' is not an ISO-8601 instant.");
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Instant Instant::ofEpochSecond(std::int64_t seconds, std::int64_t nanoAdjustment) {
    seconds += nanoAdjustment / 1'000'000'000;
    std::int64_t nanos = nanoAdjustment % 1'000'000'000;
    // The remainder takes the sign of the dividend, so a second is borrowed: (0, -1) becomes
    // second -1 with 999999999 nanoseconds.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    return Instant(seconds, static_cast<std::int32_t>(nanos));
}

Instant Instant::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ofEpochSecond(0, nanos);
}

Instant Instant::parse(std::string_view text) {
    Reader in(text);
    std::int64_t year = 0;
    if (in.peek() == '+' || in.peek() == '-') {
        const bool negative = in.peek() == '-';
        in.accept(in.peek());
        year = in.digits(5, 9);
        if (negative) {
            year = -year;
        }
    } else {
        year = in.digits(4, 4);
    }
    in.expect('-');
    const auto month = static_cast<unsigned>(in.digits(2, 2));
    in.expect('-');
    const auto day = static_cast<unsigned>(in.digits(2, 2));
    in.expect('T');
    const auto hour = in.digits(2, 2);
    in.expect(':');
    const auto minute = in.digits(2, 2);
    std::int64_t second = 0;
    std::int64_t nanos = 0;
    if (in.accept(':')) {
        second = in.digits(2, 2);
        if (in.accept('.')) {
            std::size_t count = 0;
            nanos = in.digits(1, 9, &count);
            // Scales by the digit count, so leading zeros keep their weight: .05 reads as 5 with
            // count 2 and becomes 50000000.
            for (std::size_t i = count; i < 9; ++i) {
                nanos *= 10;
            }
        }
    }
    std::int64_t offsetSeconds = 0;
    if (!in.accept('Z')) {
        const char sign = in.peek();
        if (sign != '+' && sign != '-') {
            in.fail();
        }
        in.accept(sign);
        const auto offsetHours = in.digits(2, 2);
        in.expect(':');
        const auto offsetMinutes = in.digits(2, 2);
        if (offsetHours > 18 || offsetMinutes > 59) {
            in.fail();
        }
        // A positive offset is ahead of UTC and is subtracted below: 1970-01-01T00:00+01:00 is
        // second -3600.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (sign == '-' ? -1 : 1);
    }
    // The month is tested before daysInMonth indexes its table with it. Hour 24 and a leap second
    // 60 are refused.
    if (!in.atEnd() || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        in.fail();
    }
    const std::int64_t seconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    return Instant(seconds, static_cast<std::int32_t>(nanos));
}

std::string Instant::toString() const {
    std::int64_t days = seconds_ / 86400;
    std::int64_t secondOfDay = seconds_ % 86400;
    // Before 1970 the remainder can be negative: second -1 becomes day -1 and 86399, which is
    // 1969-12-31T23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    char buffer[64];
    if (year > 9999) {
        std::snprintf(buffer, sizeof buffer, "+%lld", static_cast<long long>(year));
    } else if (year < 0) {
        std::snprintf(buffer, sizeof buffer, "-%04lld", static_cast<long long>(-year));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04lld", static_cast<long long>(year));
    }
    std::string out = buffer;
    std::snprintf(buffer, sizeof buffer, "-%02u-%02uT%02lld:%02lld:%02lld", month, day,
                  static_cast<long long>(secondOfDay / 3600), static_cast<long long>(secondOfDay / 60 % 60),
                  static_cast<long long>(secondOfDay % 60));
    out += buffer;
    if (nanos_ != 0) {
        // Picks the shortest form that loses nothing: 120000 nanoseconds print as .000120.
        if (nanos_ % 1'000'000 == 0) {
            std::snprintf(buffer, sizeof buffer, ".%03d", nanos_ / 1'000'000);
        } else if (nanos_ % 1000 == 0) {
            std::snprintf(buffer, sizeof buffer, ".%06d", nanos_ / 1000);
        } else {
            std::snprintf(buffer, sizeof buffer, ".%09d", nanos_);
        }
        out += buffer;
    }
    out += 'Z';
    return out;
}

std::chrono::system_clock::time_point Instant::toTimePoint() const {
    // The cast drops what is finer than the clock's tick, truncating towards zero.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds_) +
                                                                        std::chrono::nanoseconds(nanos_)));
}

}  // namespace keldrow::util
