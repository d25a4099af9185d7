/*
 * Reads the head of a raw HTTP answer, looks up headers and wipes their values. scanHead keeps no
 * state between calls: a reader calls it again on the same, longer buffer until `whole` or
 * `refused` is set, and neither set means that more bytes are needed. A line is stored only after
 * its ending and its form have been checked.
 */
#include "client/KeldrowHttpTransport.h"

#include <algorithm>

#include "util/Secret.h"
#include "util/Text.h"

namespace keldrow::client {

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
    const std::string wanted = util::toLowerCase(name);
    for (const auto& [key, value] : headers) {
        if (util::toLowerCase(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

namespace {

bool isTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A control character that a field may not hold: all of C0 but the tab, and DEL.
bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
}

std::string_view withoutOuterBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

namespace {

// "HTTP/1.1 201 Created": a version, a space, three digits, and a reason after
// a space that holds no control character but a tab.
bool isStatusLine(std::string_view line) {
    // "HTTP/1.1 201" is just 12 characters, so the size test must come first: it covers each index
    // up to 11. The reason may be missing.
    if (line.size() < 12 || !line.starts_with("HTTP/") || !isDigit(line[5]) || line[6] != '.' ||
        !isDigit(line[7]) || line[8] != ' ' || !isDigit(line[9]) || !isDigit(line[10]) ||
        !isDigit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
        return false;
    }
    return std::none_of(line.begin() + 12, line.end(), isControl);
}

}  // namespace

HeadScan scanHead(std::string_view raw, std::size_t limit) {
    HeadScan scan;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = raw.find('\n', at);
        // With a limit of 8192 the last LF may stand at index 8191. No LF within a shorter input
        // only means that the line is not in yet.
        if (end == std::string_view::npos || end >= limit) {
            // A line that goes on past the bound is refused, whether or not it ends.
            scan.refused = raw.size() > limit;
            return scan;
        }
        // `end == at` is tested first: with an LF as the very first byte, `end - 1` would wrap
        // around.
        if (end == at || raw[end - 1] != '\r') {
            scan.refused = true;
            return scan;
        }
        const std::string_view line = raw.substr(at, end - 1 - at);
        at = end + 1;
        if (!scan.head) {
            if (!isStatusLine(line)) {
                scan.refused = true;
                return scan;
            }
            scan.head.emplace();
            scan.head->status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
            continue;
        }
        if (line.empty()) {
            scan.whole = true;
            return scan;
        }
        const std::size_t colon = line.find(':');
        // The token test on the name also refuses a folded line, since that starts with a blank,
        // and a blank before the colon. An empty value passes, and a repeated name is kept as a
        // further entry.
        if (colon == 0 || colon == std::string_view::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isTokenCharacter) ||
            std::any_of(line.begin() + static_cast<std::ptrdiff_t>(colon), line.end(), isControl)) {
            scan.refused = true;
            return scan;
        }
        scan.head->headers.emplace_back(std::string(line.substr(0, colon)),
                                        std::string(withoutOuterBlanks(line.substr(colon + 1))));
    }
}

namespace {

void wipeValues(HttpHeaders& headers) {
    for (auto& [name, value] : headers) {
        util::wipe(value);
    }
}

}  // namespace

HttpRequest::~HttpRequest() {
    wipeValues(headers);
    if (body) {
        util::wipe(*body);
    }
}

HttpResponse::~HttpResponse() {
    wipeValues(headers);
    util::wipe(body);
}

}  // namespace keldrow::client
