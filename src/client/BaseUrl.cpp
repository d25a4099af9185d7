/*
 * Turns base URL text into a checked value and joins server paths onto it, both as full URL text
 * and as a request target.
 */
#include "client/BaseUrl.h"

#include "client/tls/origin/TlsOrigin.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::client {

BaseUrl::BaseUrl(std::string_view text) {
    if (util::isBlank(text)) {
        throw util::ArgumentError("baseUrl must not be blank");
    }
    text_ = util::trim(text);
    try {
        uri_ = util::UriReference::parse(text_);
    } catch (const util::UriSyntaxError&) {
        throw util::CausedArgumentError("baseUrl must be a valid absolute URI", std::current_exception());
    }
    if (uri_.userInfo || uri_.query || uri_.fragment || !uri_.host || !uri_.scheme) {
        throw util::ArgumentError("baseUrl must be an origin without credentials, query, or fragment");
    }
    // The scheme is compared in lower case, so HTTPS in capitals passes, while text_ keeps the
    // spelling given. Dereferencing scheme and host relies on the check above.
    const std::string scheme = util::toLowerCase(*uri_.scheme);
    const bool localHttp = scheme == "http" && tls::origin::TlsOrigin::isLoopbackHost(*uri_.host);
    if (scheme != "https" && !localHttp) {
        throw util::ArgumentError("baseUrl must use HTTPS unless it targets localhost");
    }
    server_ = HttpTarget::Server::of(uri_);
}

std::string BaseUrl::endpoint(std::string_view path) const {
    std::string url = text_;
    if (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url + std::string(path);
}

// Drops one trailing slash just as endpoint does, so both forms agree: base path /base/ with
// /api/x gives /base/api/x.
HttpTarget BaseUrl::target(std::string_view path) const {
    std::string pathAndQuery = uri_.path;
    if (!pathAndQuery.empty() && pathAndQuery.back() == '/') {
        pathAndQuery.pop_back();
    }
    return HttpTarget(endpoint(path), server_, pathAndQuery + std::string(path));
}

}  // namespace keldrow::client
