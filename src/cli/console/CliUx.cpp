/*
 * Turns keys, statuses and values into readable text and prints them as single lines on the
 * process console. Text from callers is first made into a bounded line by safeLine, then a status
 * sign is put in front, and terminalText takes that sign off again where emoji are not supported;
 * the finished line goes out with its line end in one write. Rows take another path: the key
 * becomes a padded label, and the value passes through displayValue, which rewrites ISO dates and
 * times and leaves other text as it is. The state kept here is one process-wide failure flag,
 * which stays set until it is reset.
 */
#include "cli/console/CliUx.h"

#include <atomic>

#include <array>
#include <cstdio>
#include <map>
#include <vector>

#include "auth/api/BuiltInRole.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::console {

namespace {

// Each sign begins with code points that isEmojiCodePoint accepts and ends in spaces, which is how
// terminalText can remove it whole. A new sign from outside those ranges would stay on terminals
// without emoji.
constexpr std::string_view infoPrefix = "\U0001F58A\uFE0F  ";
constexpr std::string_view successPrefix = "\u2705 ";
constexpr std::string_view warnPrefix = "\u26A0\uFE0F ";
constexpr std::string_view errorPrefix = "\u274C ";
constexpr std::string_view lineEnd = "\n";

// The joiner (200D) and the variation selectors (FE0E, FE0F) count too, so an emoji built from
// several code points goes completely and leaves no invisible remainder at the start of the line.
bool isEmojiCodePoint(char32_t c) {
    return c == 0x200D || c == 0xFE0E || c == 0xFE0F || (c >= 0x2300 && c <= 0x23FF) ||
           (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF);
}

// The text as one safe line; blank gives the empty text.
std::string printable(std::string_view text) {
    // The dereference holds because safeLine returns nothing only when it has no fallback, and the
    // empty text is one.
    return *CliUx::safeLine(text, "");
}

// Prints a line whose text is already safe.
void printLine(CliStream stream, std::string_view prefix, std::string_view safeText) {
    std::string line(prefix);
    line.append(safeText);
    // The sign is joined on before this call, since terminalText removes decoration only at the
    // start of a line. Without emoji, one that opens the text itself goes as well.
    std::string out = CliUx::terminalText(line, stream);
    out.append(lineEnd);
    processConsole().write(stream, out);
}

// The lines of a text, each made safe on its own.
std::vector<std::string> safeLines(std::string_view text) {
    // Splitting comes first, so the length limit applies to each line and not to the whole text. A
    // blank line becomes an empty one.
    std::vector<std::string> lines = util::splitLines(text);
    for (std::string& line : lines) {
        line = printable(line);
    }
    return lines;
}

// These three tests compare plain ranges, independent of the locale. The bytes of a multi-byte
// UTF-8 character fail them all and are passed through untouched by the word splitting.
bool isAsciiLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isAsciiUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string padLabel(std::string_view key) {
    std::string label = *CliUx::safeLine(CliUx::displayLabel(key), CliUx::none) + ":";
    // The colon counts towards the width: "id" gives "ID:", three units, and is filled up with
    // spaces from there. A label that is already as wide or wider is neither cut nor padded.
    const std::size_t units = util::utf16Length(label);
    if (units < CliUx::labelWidth) {
        label.append(CliUx::labelWidth - units, ' ');
    }
    return label;
}

void printRow(std::string_view key, std::optional<std::string_view> value, bool warning) {
    std::string line = "  " + padLabel(key) + " ";
    // The sign stands in the middle of the row, where terminalText would not remove it, so emoji
    // support has to be asked for here.
    if (warning && CliUx::supportsEmoji(CliStream::OUT)) {
        line.append(warnPrefix);
    }
    line += CliUx::displayValue(value);
    line.append(lineEnd);
    processConsole().write(CliStream::OUT, line);
}

// Strict calendar checks of the ISO-8601 date and date-time forms.
struct CivilTime {
    long long year;
    int month;
    int day;
    int hour = 0;
    int minute = 0;
};

bool isLeapYear(long long year) {
    // 2000 is a leap year by the last test; 1900 is not, being divisible by 100 but not by 400.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(long long year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it is used as an index.
    return month == 2 && isLeapYear(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

std::optional<int> digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
    // A range running past the end gives nothing, as does a character that is not a digit, so
    // callers may ask for positions the text may not have. The counts used here are at most four
    // digits, which an int holds.
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!isAsciiDigit(text[i])) {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool looksLikeDate(std::string_view text) {
    // This checks the shape only: "2024-13-45" passes and is refused later by parseDate. The
    // length comes first because the fixed positions are read without a check of their own.
    return text.size() >= 10 && digitsAt(text, 0, 4) && text[4] == '-' && digitsAt(text, 5, 2) &&
           text[7] == '-' && digitsAt(text, 8, 2);
}

std::optional<CivilTime> parseDate(std::string_view text) {
    // The digits are dereferenced unchecked, so looksLikeDate must have accepted the text before.
    // Anything after the tenth character is ignored, which lets date-times use this too.
    CivilTime time{*digitsAt(text, 0, 4), *digitsAt(text, 5, 2), *digitsAt(text, 8, 2)};
    // The month is tested before daysInMonth is called, which keeps its table index in range.
    if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > daysInMonth(time.year, time.month)) {
        return std::nullopt;
    }
    return time;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long long daysFromCivil(long long y, int m, int d) {
    // The year is counted from March, so that the leap day falls at its end and does not shift the
    // other months. 1970-01-01 becomes year 1969: era 4, year 369 of the era, day 306 of the year,
    // day 135080 of the era; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // March is month 0 and February month 11. The 153 is the length of five months from March, and
    // the rounding spreads the 30 and 31 days: April gives (153 + 2) / 5 = 31 days before it.
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilTime civilFromMinutes(long long minutes) {
    long long days = minutes / 1440;
    long long rest = minutes % 1440;
    // Division rounds towards zero, so a time before 1970 needs the remainder moved back into 0 to
    // 1439. Minute -1 becomes day -1 with 1439 minutes left, which is 1969-12-31 23:59.
    if (rest < 0) {
        rest += 1440;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    // Leap days are taken out before dividing by 365. The last term matters on the final day of an
    // era alone: day 146096 would otherwise give 146000 / 365 = 400, a year too many, instead of
    // 399.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the year before, so they get the one back that
    // daysFromCivil takes off.
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day, static_cast<int>(rest / 60),
            static_cast<int>(rest % 60)};
}

// An ISO-8601 date-time with an offset: "T" (either case), HH:mm, optional
// :ss and fraction, then "Z" (either case) or +HH:MM / -HH:MM.
std::optional<CivilTime> parseOffsetDateTime(std::string_view text) {
    auto date = parseDate(text);
    // Sixteen characters reach to the end of HH:mm, so the fixed positions read below exist once
    // this test has passed. As parseDate is called first, the caller must have checked the date's
    // shape.
    if (!date || text.size() < 16 || (text[10] != 'T' && text[10] != 't')) {
        return std::nullopt;
    }
    const auto hour = digitsAt(text, 11, 2);
    const auto minute = digitsAt(text, 14, 2);
    if (!hour || text[13] != ':' || !minute || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    // Seconds and fraction are checked but then dropped, so the result is exact to the minute. A
    // leap second, :60, is refused.
    std::size_t pos = 16;
    if (pos < text.size() && text[pos] == ':') {
        const auto second = digitsAt(text, pos + 1, 2);
        if (!second || *second > 59) {
            return std::nullopt;
        }
        pos += 3;
        if (pos < text.size() && text[pos] == '.') {
            const std::size_t start = ++pos;
            while (pos < text.size() && isAsciiDigit(text[pos])) {
                ++pos;
            }
            // A point needs one to nine digits after it.
            if (pos == start || pos - start > 9) {
                return std::nullopt;
            }
        }
    }
    long long offsetMinutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const auto offsetHour = digitsAt(text, pos + 1, 2);
        const auto offsetMinute = digitsAt(text, pos + 4, 2);
        if (!offsetHour || pos + 3 >= text.size() || text[pos + 3] != ':' || !offsetMinute ||
            *offsetHour > 18 || *offsetMinute > 59) {
            return std::nullopt;
        }
        // The sign covers hours and minutes together: "-05:30" is -330.
        offsetMinutes = (*offsetHour * 60 + *offsetMinute) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Text after the offset, such as a zone name in brackets, makes the whole value invalid.
    if (pos != text.size()) {
        return std::nullopt;
    }
    const long long local = daysFromCivil(date->year, date->month, date->day) * 1440 + *hour * 60 + *minute;
    // Local time is the offset ahead of UTC, so it is subtracted, and the date may change with it:
    // 2024-01-01T00:30+02:00 is 2023-12-31 22:30.
    return civilFromMinutes(local - offsetMinutes);
}

std::string formatDate(const CivilTime& time) {
    static constexpr std::array<std::string_view, 12> months = {
        "January", "February", "March",     "April",   "May",      "June",
        "July",    "August",   "September", "October", "November", "December"};
    char year[24];
    std::snprintf(year, sizeof year, "%04lld", time.year);
    return std::to_string(time.day) + " " + std::string(months[static_cast<std::size_t>(time.month - 1)]) +
           " " + year;
}

const std::map<std::string, std::string, std::less<>>& wordTable() {
    // Keys must be lower case, because formatWord lowers a word before looking it up.
    static const std::map<std::string, std::string, std::less<>> table = {
        {"api", "API"},        {"ca", "CA"},   {"csr", "CSR"},         {"dn", "DN"},   {"http", "HTTP"},
        {"https", "HTTPS"},    {"id", "ID"},   {"keldrow", "Keldrow"}, {"pem", "PEM"}, {"pki", "PKI"},
        {"sha256", "SHA-256"}, {"tls", "TLS"}, {"uri", "URI"},         {"url", "URL"}, {"uuid", "UUID"},
    };
    return table;
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

namespace {
bool dumbTerminal(const CliConsole& console) {
    const auto term = console.term();
    // A terminal type that is not set does not count as dumb.
    return term && util::toLowerCase(*term) == "dumb";
}
}  // namespace

bool CliUx::supportsEmoji(CliStream) {
    const CliConsole& console = processConsole();
    // Both streams are UTF-8, so every emoji can be encoded.
    return !dumbTerminal(console) && console.interactive();
}

bool CliUx::drawsFrames() {
    const CliConsole& console = processConsole();
    // A dumb terminal cannot be told to erase a line.
    return !dumbTerminal(console) && console.terminal(CliStream::OUT);
}

std::string CliUx::terminalText(std::string_view text, CliStream stream) {
    return terminalText(text, supportsEmoji(stream));
}

std::string CliUx::terminalText(std::string_view text, bool emoji) {
    if (emoji || text.empty()) {
        return std::string(text);
    }
    // The program's own decoration opens a line: the status sign, the emoji a
    // title opens with. What follows is text, values and commands among it,
    // and is printed exactly.
    bool skipSpaces = false;
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t next = offset;
        // The code point is read ahead through `next`, and `offset` moves only once it is
        // accepted, so the first character of the real text is kept. Spaces are dropped only after
        // an emoji; the indentation of a plain line stays.
        const char32_t c = util::nextCodePoint(text, next);
        if (isEmojiCodePoint(c)) {
            skipSpaces = true;
        } else if (!skipSpaces || !util::isWhitespace(c)) {
            break;
        }
        offset = next;
    }
    return std::string(text.substr(offset));
}

void CliUx::info(std::string_view text) {
    printLine(CliStream::OUT, infoPrefix, printable(text));
}
void CliUx::success(std::string_view text) {
    printLine(CliStream::OUT, successPrefix, printable(text));
}
void CliUx::warn(std::string_view text) {
    printLine(CliStream::OUT, warnPrefix, printable(text));
}
void CliUx::error(std::string_view text) {
    printLine(CliStream::ERR, errorPrefix, printable(text));
}
void CliUx::error(std::string_view text, std::string_view correlationId) {
    printLine(CliStream::ERR, errorPrefix,
              printable(text) + " [correlationId=" + printable(correlationId) + "]");
}

void CliUx::infoLines(std::string_view text) {
    const std::vector<std::string> lines = safeLines(text);
    // One write, so that no other line lands inside the block.
    std::string out =
        terminalText(std::string(infoPrefix) + (lines.empty() ? "" : lines.front()), CliStream::OUT);
    out.append(lineEnd);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        out += lines[i];
        out.append(lineEnd);
    }
    processConsole().write(CliStream::OUT, out);
}

void CliUx::errorLines(std::string_view text) {
    std::string out;
    for (const std::string& line : safeLines(text)) {
        out += line;
        out.append(lineEnd);
    }
    processConsole().write(CliStream::ERR, out);
}

void CliUx::errorTrace(std::string_view lead, const std::exception& failure) {
    std::string out;
    for (const std::string& entry : util::chainEntries(failure)) {
        // `out` is empty only for the first entry, since each pass adds at least a line end; so
        // the lead appears once. It is joined before printable and shares that entry's length
        // limit.
        out += printable((out.empty() ? std::string(lead) : "") + entry);
        out.append(lineEnd);
    }
    processConsole().write(CliStream::ERR, out);
}

namespace {
// Shared by the whole process and atomic, so different threads may mark and read it.
std::atomic<bool> runFailedFlag{false};
}  // namespace

void CliUx::conflict(std::string_view text) {
    // Goes to standard output as a warning, yet the run counts as failed from here on.
    warn(text);
    markRunFailed();
}
bool CliUx::runFailed() {
    return runFailedFlag.load();
}
void CliUx::markRunFailed() {
    runFailedFlag.store(true);
}
void CliUx::resetRunStatus() {
    runFailedFlag.store(false);
}

void CliUx::emptyLine() {
    processConsole().write(CliStream::OUT, lineEnd);
}

void CliUx::next(std::string_view text) {
    emptyLine();
    printLine(CliStream::OUT, infoPrefix, "Next: " + util::hintLine(text, safeLineLimit));
}

void CliUx::section(std::string_view title) {
    std::string printed = terminalText(printable(title), CliStream::OUT);
    // The width is taken from the title as printed, after an emoji may have been removed and
    // before the line end is added. A blank title still gets a rule of one dash.
    const std::size_t width = std::max<std::size_t>(1, util::utf16Length(printed));
    printed.append(lineEnd);
    processConsole().write(CliStream::OUT, printed);
    std::string rule(width, '-');
    rule.append(lineEnd);
    processConsole().write(CliStream::OUT, rule);
}

void CliUx::row(std::string_view key, std::optional<std::string_view> value) {
    printRow(key, value, false);
}

void CliUx::warnRow(std::string_view key, std::optional<std::string_view> value) {
    printRow(key, value, true);
}

void CliUx::commandRow(std::string_view key, const util::PrintedCommand& command) {
    // Its words are the program's and shell words; only a server's text
    // longer than any path makes it longer than that.
    std::string line = "  " + padLabel(key) + " " +
                       util::cutToUtf16(util::foldControls(command.text()), util::noticeTextLimit, "\u2026");
    line.append(lineEnd);
    processConsole().write(CliStream::OUT, line);
}

std::string CliUx::humanStatus(std::optional<std::string_view> value) {
    if (!value || util::isBlank(*value)) {
        return std::string(none);
    }
    // PENDING_REVIEW becomes "Pending Review".
    return formatSegment(*value);
}

std::string CliUx::humanRole(std::optional<std::string_view> code) {
    // A role that is not built in is shown like a status, formatted from its code.
    if (auth::api::BuiltInRole::isBuiltInCode(code)) {
        return std::string(auth::api::BuiltInRole::fromCode(code).displayName());
    }
    return humanStatus(code);
}

std::optional<std::string> CliUx::safeLine(std::optional<std::string_view> text,
                                           std::optional<std::string_view> fallback) {
    // The fallback is returned as given, neither folded nor cut, so callers pass text that is
    // already fit to print.
    auto orFallback = [&]() -> std::optional<std::string> {
        return fallback ? std::optional<std::string>(std::string(*fallback)) : std::nullopt;
    };
    if (!text || util::isBlank(*text)) {
        return orFallback();
    }
    const std::string line = util::trim(util::foldControls(*text));
    // Checked again because folding and trimming can leave nothing of a text that was not blank
    // before.
    if (util::isBlank(line)) {
        return orFallback();
    }
    return util::cutToUtf16(line, safeLineLimit, "\u2026");
}

std::string CliUx::displayLabel(std::string_view key) {
    if (util::isBlank(key)) {
        return std::string(none);
    }
    const std::string trimmed = util::trim(key);
    // The parts are views into `trimmed`, which must stay unchanged while they are in use.
    std::vector<std::string_view> parts;
    std::string_view rest(trimmed);
    while (true) {
        const std::size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    // Trailing dots add no empty parts, but one part always remains, so front() is valid below.
    while (parts.size() > 1 && parts.back().empty()) {
        parts.pop_back();
    }
    const std::string head = formatSegment(parts.front());
    if (parts.size() == 1) {
        return head;
    }
    std::string tail;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!tail.empty()) {
            tail.push_back(' ');
        }
        tail += formatSegment(parts[i]);
    }
    // The first part is the head and the rest goes in brackets: "server.ca.url" becomes "Server
    // (CA URL)".
    return head + " (" + tail + ")";
}

std::string CliUx::formatSegment(std::string_view segment) {
    // A lower-case letter or digit followed by an upper-case letter: "pinnedCertificate".
    std::string split;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (i + 1 < segment.size() && (isAsciiLower(segment[i]) || isAsciiDigit(segment[i])) &&
            isAsciiUpper(segment[i + 1])) {
            split.push_back(segment[i]);
            split.push_back(' ');
            // The capital is taken along with the letter before it. Digits count as well:
            // "sha256Hash" is split into "sha256 Hash".
            split.push_back(segment[++i]);
        } else {
            split.push_back(segment[i]);
        }
    }
    // An upper-case run before a capitalised word: "CAName".
    std::string words;
    for (std::size_t i = 0; i < split.size();) {
        if (!isAsciiUpper(split[i])) {
            words.push_back(split[i++]);
            continue;
        }
        std::size_t end = i;
        while (end < split.size() && isAsciiUpper(split[end])) {
            ++end;
        }
        // The last capital of the run belongs to the next word: in "CAName" the run is "CAN", so
        // "CA" is written, then a space, then "Na". A single capital, as in "Name", is no such run
        // and stays with its word.
        if (end - i >= 2 && end < split.size() && isAsciiLower(split[end])) {
            words.append(split, i, end - 1 - i);
            words.push_back(' ');
            words.push_back(split[end - 1]);
            words.push_back(split[end]);
            i = end + 1;
        } else {
            words.append(split, i, end - i);
            i = end;
        }
    }
    // Runs of "_" and "-" separate words.
    std::string spaced;
    // Separators must be replaced before the words are formatted, since a table entry such as
    // "SHA-256" brings a hyphen of its own that has to stay.
    bool inSeparatorRun = false;
    for (const char c : words) {
        const bool separator = c == '_' || c == '-';
        if (!separator) {
            spaced.push_back(c);
        } else if (!inSeparatorRun) {
            spaced.push_back(' ');
        }
        inSeparatorRun = separator;
    }
    const std::string trimmed = util::trim(spaced);
    std::string out;
    std::size_t pos = 0;
    // Splitting at whitespace and joining with one space also evens out double spaces left by the
    // earlier steps.
    while (pos < trimmed.size()) {
        while (pos < trimmed.size() && isAsciiSpace(trimmed[pos])) {
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < trimmed.size() && !isAsciiSpace(trimmed[pos])) {
            ++pos;
        }
        if (pos > start) {
            if (!out.empty()) {
                out.push_back(' ');
            }
            out += formatWord(std::string_view(trimmed).substr(start, pos - start));
        }
    }
    return out;
}

std::string CliUx::formatWord(std::string_view word) {
    const std::string lower = util::toLowerCase(word);
    if (const auto it = wordTable().find(lower); it != wordTable().end()) {
        return it->second;
    }
    if (lower.empty()) {
        return lower;
    }
    std::size_t offset = 0;
    // Finds the length of the first code point, so that a letter of several bytes is raised to
    // upper case whole and not cut apart.
    util::nextCodePoint(lower, offset);
    return util::toUpperCase(std::string_view(lower).substr(0, offset)) + lower.substr(offset);
}

std::string CliUx::displayValue(std::optional<std::string_view> value) {
    if (!value || util::isBlank(*value)) {
        return std::string(none);
    }
    const std::string_view text = *value;
    const std::string unchanged = *safeLine(text, none);
    // The length must match exactly, so a date with spaces around it is shown as it stands. So is
    // one that does not exist, such as 2023-02-29.
    if (text.size() == 10 && looksLikeDate(text)) {
        const auto date = parseDate(text);
        return date ? formatDate(*date) : unchanged;
    }
    if (text.size() > 10 && looksLikeDate(text) && (text[10] == 'T' || text[10] == 't')) {
        const auto instant = parseOffsetDateTime(text);
        if (!instant) {
            return unchanged;
        }
        char clock[8];
        std::snprintf(clock, sizeof clock, "%02d:%02d", instant->hour, instant->minute);
        // Times are shown in UTC whatever their offset: 2024-03-05T23:30:00-02:00 prints as "6
        // March 2024, 01:30 UTC".
        return formatDate(*instant) + ", " + clock + " UTC";
    }
    return unchanged;
}

}  // namespace keldrow::cli::console
