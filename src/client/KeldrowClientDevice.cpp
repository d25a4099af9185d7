// The two operations of the OAuth 2.0 device authorization grant. Both post
// form-encoded bodies without a bearer token. The token poll keeps the OAuth
// error of a refused poll as an answer: the sign-in command owns the polling
// loop and decides what each error means.
#include "client/KeldrowClient.h"

#include "util/Text.h"

namespace keldrow::client {

namespace {

constexpr std::string_view deviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";

template <class T>
std::optional<T> decodeDeviceFlowAnswer(const std::string& body) {
    try {
        const util::Json json = util::parseJson(body);
        if (json.is_null()) {
            return std::nullopt;
        }
        return util::readJson<T>(json);
    } catch (const util::ArgumentError&) {
        throw KeldrowClientException("Keldrow server returned an invalid device-flow response.",
                                     std::current_exception());
    }
}

}  // namespace

std::optional<DeviceAuthorizationStartResponse> KeldrowClient::startDeviceAuthorization(
    const BaseUrl& baseUrl, std::string_view clientId, std::string_view scope) const {
    const BaseUrl& base = baseUrl;
    std::string form = "client_id=" + encode(clientId);
    if (!util::isBlank(scope)) {
        form += "&scope=" + encode(scope);
    }
    return sendJson<DeviceAuthorizationStartResponse>(
        formPost(endpoint(base, "/oauth/device_authorization"), form));
}

KeldrowClient::DeviceTokenPollResult KeldrowClient::exchangeDeviceCode(
    const BaseUrl& baseUrl, std::string_view clientId, const util::SecretString& deviceCode) const {
    const BaseUrl& base = baseUrl;
    const std::string form = "grant_type=" + encode(deviceGrantType) +
                             "&device_code=" + encode(deviceCode.reveal()) + "&client_id=" + encode(clientId);
    const HttpResponse response = send(formPost(endpoint(base, "/oauth/token"), form), BodyKind::TEXT);
    if (response.status >= 400) {
        return DeviceTokenPollResult{std::nullopt, decodeDeviceFlowAnswer<OAuthErrorResponse>(response.body),
                                     response.status};
    }
    return DeviceTokenPollResult{decodeDeviceFlowAnswer<AuthTokenResponse>(response.body), std::nullopt, 200};
}

}  // namespace keldrow::client
