#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/KeldrowClientException.h"
#include "client/KeldrowHttpTransport.h"
#include "util/Record.h"
#include "util/UriReference.h"

namespace keldrow::client {

// A base URL that the client accepted: its text is the trimmed input, unchanged.
struct BaseUri {
    std::string text;
    util::UriReference parsed;
};

// The single client of the PKI server's REST API. Every server operation of the
// program is one of its operations; they share the request pipeline below: one
// correlation id per request, up to three attempts for idempotent methods after
// I/O failures, refusals mapped to KeldrowHttpException, answers decoded through
// the wire records.
class KeldrowClient {
  public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds retryPause{800};

    // Fails with ArgumentError for a time-out that is not positive or under 10 s.
    KeldrowClient(KeldrowHttpTransport& transport, std::chrono::milliseconds requestTimeout,
                  Sleeper sleeper = nullptr);
    virtual ~KeldrowClient() = default;

    std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }

    // --- the request pipeline ---

    static BaseUri requireBaseUri(std::string_view baseUrl);
    static bool isLocalHttp(const util::UriReference& uri);
    static std::string endpoint(const BaseUri& base, std::string_view path);

    // Text for a path segment or query value: UTF-8, form-encoded, space as "+".
    static std::string encode(std::string_view text);

    HttpRequest unauthorizedRequest(std::string_view url) const;
    HttpRequest authorizedRequest(std::string_view url, std::string_view accessToken) const;
    HttpRequest get(std::string_view baseUrl, std::string_view path, std::string_view accessToken) const;
    template <class Body>
    HttpRequest jsonRequest(std::string_view method, std::string_view url, const Body& body,
                            std::optional<std::string_view> accessToken) const;
    HttpRequest formPost(std::string_view url, std::string_view form) const;

    HttpResponse send(const HttpRequest& request, BodyKind bodyKind) const;
    static bool isIdempotent(const HttpRequest& request);
    static std::string correlationId(const HttpResponse& response);
    static void ensureSuccessful(const HttpRequest& request, const HttpResponse& response);
    static std::optional<std::string> errorCode(const std::optional<std::string>& body);
    static std::optional<std::string> errorMessage(const std::optional<std::string>& body);

    // Sends and decodes the answer into T; none when the body is the JSON null.
    template <class T>
    std::optional<T> sendJson(const HttpRequest& request) const;
    void sendNoContent(const HttpRequest& request) const;
    static std::string requireSuccessfulBytes(const HttpRequest& request, const HttpResponse& response,
                                              std::string_view label);

  private:
    HttpRequest newRequest(std::string_view method, std::string_view url) const;
    HttpRequest jsonText(std::string_view method, std::string_view url, const util::Json& body,
                         std::optional<std::string_view> accessToken) const;
    void waitBeforeRetry() const;

    KeldrowHttpTransport& transport_;
    std::chrono::milliseconds requestTimeout_;
    Sleeper sleeper_;
};

template <class Body>
HttpRequest KeldrowClient::jsonRequest(std::string_view method, std::string_view url, const Body& body,
                                       std::optional<std::string_view> accessToken) const {
    util::Json json;
    try {
        json = util::writeJson(body);
    } catch (const std::exception&) {
        throw KeldrowClientException("Keldrow request could not be prepared.", std::current_exception());
    }
    return jsonText(method, url, json, accessToken);
}

template <class T>
std::optional<T> KeldrowClient::sendJson(const HttpRequest& request) const {
    const HttpResponse response = send(request, BodyKind::TEXT);
    ensureSuccessful(request, response);
    try {
        const util::Json json = util::parseJson(response.body);
        if (json.is_null()) {
            return std::nullopt;
        }
        return util::readJson<T>(json);
    } catch (const util::ArgumentError&) {
        throw KeldrowClientException("Keldrow server returned an invalid response.",
                                     std::current_exception());
    }
}

}  // namespace keldrow::client
