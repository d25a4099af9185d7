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

std::optional<HttpResponse> headSoFar(std::string_view raw) {
    std::size_t end = raw.find("\r\n");
    // "HTTP/1.1 201": a version, a space and three digits.
    if (end == std::string_view::npos || end < 12 || !raw.starts_with("HTTP/") || !isDigit(raw[5]) ||
        raw[6] != '.' || !isDigit(raw[7]) || raw[8] != ' ' || !isDigit(raw[9]) || !isDigit(raw[10]) ||
        !isDigit(raw[11]) || (end > 12 && raw[12] != ' ')) {
        return std::nullopt;
    }
    HttpResponse head;
    head.status = (raw[9] - '0') * 100 + (raw[10] - '0') * 10 + (raw[11] - '0');
    for (std::size_t at = end + 2;; at = end + 2) {
        end = raw.find("\r\n", at);
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view line = raw.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isTokenCharacter)) {
            break;
        }
        head.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(withoutOuterBlanks(line.substr(colon + 1))));
    }
    return head;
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
