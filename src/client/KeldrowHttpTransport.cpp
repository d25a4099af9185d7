#include "client/KeldrowHttpTransport.h"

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
