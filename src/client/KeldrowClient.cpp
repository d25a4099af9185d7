/*
 * Builds HTTP requests, sends them through the transport and turns refusals into exceptions. The
 * builders here start from newRequest, which sets the time-out and the correlation id, and then
 * add token, content type and body. `send` hands back an answer of whatever status and fails only
 * when no attempt brought one, so its callers pass the answer to ensureSuccessful before using the
 * body. The transport is held by reference and must outlive the client.
 */
#include "client/KeldrowClient.h"

#include "client/KeldrowHttpException.h"
#include "client/KeldrowUnavailableException.h"
#include "client/PendingServerChange.h"
#include "util/Clock.h"
#include "util/Log.h"
#include "util/Text.h"
#include "util/Uuid.h"

namespace keldrow::client {

namespace {

constexpr std::string_view correlationHeader = "X-Keldrow-Correlation-Id";

std::shared_ptr<spdlog::logger> log() {
    return util::logger("keldrow.client.KeldrowClient");
}

// The top-level member of a JSON object as text, the way the refusal body is read.
std::optional<std::string> member(const std::optional<std::string>& body, const char* name) {
    if (!body) {
        return std::nullopt;
    }
    util::Json json;
    try {
        // A body that is not JSON, such as an HTML error page, counts as having no member, so the
        // caller can still report the status.
        json = util::parseJson(*body);
    } catch (const util::JsonFormatError&) {
        return std::nullopt;
    }
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto found = json.find(name);
    if (found == json.end() || found->is_null()) {
        return std::nullopt;
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    if (found->is_boolean() || found->is_number()) {
        // Numbers and booleans keep their JSON spelling: 42 gives "42".
        return found->dump();
    }
    // An object or array gives an empty text, which errorCode and errorMessage both turn into
    // none.
    return std::string();
}

// Accepts 1 to 80 characters of A-Z, 0-9 and underscore: "NOT_FOUND" passes, "not_found" and "NOT
// FOUND" do not.
bool isCodeText(const std::string& code) {
    if (code.empty() || code.size() > 80) {
        return false;
    }
    for (const char c : code) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

// Malformed UTF-8 becomes U+FFFD, as when bytes are read as text.
std::string asUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t offset = 0;
    // nextCodePoint has to move offset forward on every call, malformed bytes included, or the
    // loop would not end.
    while (offset < bytes.size()) {
        util::appendUtf8(out, util::nextCodePoint(bytes, offset));
    }
    return out;
}

}  // namespace

KeldrowClient::KeldrowClient(KeldrowHttpTransport& transport, std::chrono::milliseconds requestTimeout,
                             Sleeper sleeper)
    : transport_(transport), requestTimeout_(requestTimeout), sleeper_(std::move(sleeper)) {
    // Zero and negative values get their own message before the general minimum is tested; exactly
    // 10 seconds is accepted.
    if (requestTimeout_.count() <= 0) {
        throw util::ArgumentError("requestTimeout must be positive");
    }
    if (requestTimeout_ < std::chrono::seconds(10)) {
        throw util::ArgumentError("requestTimeout must be at least 10 seconds");
    }
    // Calling an empty std::function throws, so a default must be in place before the first retry.
    if (!sleeper_) {
        sleeper_ = [](std::chrono::milliseconds pause) { util::Clock::system().sleepFor(pause); };
    }
}

// Works byte by byte, so a character of several UTF-8 bytes gets one escape per byte: "a b/é"
// becomes "a+b%2F%C3%A9".
std::string KeldrowClient::encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative, and the shift below would index
        // outside the hex table.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '-' || c == '*' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string KeldrowClient::scopeQuery(std::string_view team, std::string_view environment) {
    return "?teamCode=" + encode(team) + "&environment=" + encode(environment);
}

std::optional<std::string> KeldrowClient::optionalText(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

HttpRequest KeldrowClient::newRequest(std::string_view method, const HttpTarget& url) const {
    HttpRequest request;
    request.method = std::string(method);
    request.target = url;
    request.timeout = requestTimeout_;
    // The id is drawn when the request is built, so the retries in `send` repeat the same one.
    request.headers.emplace_back(std::string(correlationHeader), util::Uuid::random().toString());
    return request;
}

const HttpRequest& KeldrowClient::changing(HttpRequest&& request) {
    request.change = PendingServerChange::current();
    // Pass the result straight into a sending call: the temporary lives until the end of that full
    // expression, and a reference kept longer would dangle.
    return request;
}

HttpRequest KeldrowClient::unauthorizedRequest(const HttpTarget& url) const {
    return newRequest("GET", url);
}

HttpRequest KeldrowClient::authorizedRequest(const HttpTarget& url, std::string_view accessToken) const {
    // A blank token is an error here, whereas jsonText sends the request without the header.
    if (util::isBlank(accessToken)) {
        throw util::ArgumentError("accessToken must not be blank");
    }
    HttpRequest request = unauthorizedRequest(url);
    request.headers.emplace_back("Authorization", "Bearer " + std::string(accessToken));
    return request;
}

HttpRequest KeldrowClient::get(const BaseUrl& baseUrl, std::string_view path,
                               std::string_view accessToken) const {
    return authorizedRequest(endpoint(baseUrl, path), accessToken);
}

HttpRequest KeldrowClient::jsonText(std::string_view method, const HttpTarget& url, const util::Json& body,
                                    std::optional<std::string_view> accessToken) const {
    std::string text;
    try {
        // dump throws on strings that are not valid UTF-8; the cause is kept inside the client's
        // own exception.
        text = body.dump();
    } catch (const util::Json::exception&) {
        throw KeldrowClientException("Keldrow request could not be prepared.", std::current_exception());
    }
    HttpRequest request = newRequest(method, url);
    request.headers.emplace_back("Content-Type", "application/json");
    if (accessToken && !util::isBlank(*accessToken)) {
        request.headers.emplace_back("Authorization", "Bearer " + std::string(*accessToken));
    }
    request.body = std::move(text);
    return request;
}

HttpRequest KeldrowClient::formPost(const HttpTarget& url, std::string_view form) const {
    HttpRequest request = newRequest("POST", url);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // The form is sent as given, so its values must already have gone through `encode`.
    request.body = std::string(form);
    return request;
}

// Decides whether `send` may repeat a request. PUT and DELETE are not in the list, so they go out
// once, like POST.
bool KeldrowClient::isIdempotent(const HttpRequest& request) {
    const std::string method = util::toUpperCase(request.method);
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Any answer ends the loop, a 503 as much as a 200; only HttpIoException leads to another attempt,
// and other exceptions leave at once. A GET that fails three times waits twice, 1.6 seconds in all
// with the 800 ms pause.
HttpResponse KeldrowClient::send(const HttpRequest& request, BodyKind bodyKind) const {
    const int limit = isIdempotent(request) ? 3 : 1;
    std::exception_ptr lastFailure;
    RequestPhase lastPhase = RequestPhase::NOT_CONNECTED;
    bool unreadable = false;
    for (int attempt = 1; attempt <= limit; ++attempt) {
        try {
            HttpResponse response = transport_.send(request, bodyKind);
            // Told before the status is looked at, so a refusal counts as an answer too.
            if (request.change && request.change->answered) {
                request.change->answered();
            }
            log()->debug("Keldrow response method={} uri={} status={} correlationId={}", request.method,
                         request.uri(), response.status, correlationId(response));
            return response;
        } catch (const HttpIoException& failure) {
            lastFailure = std::current_exception();
            lastPhase = failure.phase();
            unreadable = failure.unreadable();
            util::logFailure(*log(), spdlog::level::warn,
                             fmt::format("Keldrow transport I/O failure attempt={}/{} method={} uri={}",
                                         attempt, limit, request.method, request.uri()),
                             lastFailure);
            // No pause after the last attempt, since nothing follows it but the failure.
            if (attempt < limit) {
                waitBeforeRetry();
            }
        }
    }
    // The limit is at least 1, so a failure has been recorded by now. The exception carries the
    // last one; earlier ones appear only in the log.
    throw KeldrowUnavailableException(limit, lastFailure, lastPhase, unreadable, request.change);
}

void KeldrowClient::waitBeforeRetry() const {
    sleeper_(retryPause);
}

std::string KeldrowClient::correlationId(const HttpResponse& response) {
    return response.header(correlationHeader).value_or("<absent>");
}

void KeldrowClient::ensureSuccessful(const HttpRequest& request, const HttpResponse& response) {
    // Redirect statuses pass as success as well: 399 returns, 400 throws.
    if (response.status < 400) {
        return;
    }
    // Repairing the bytes first lets one malformed character in the message cost only itself,
    // instead of making the JSON unreadable and losing the code with it.
    const std::optional<std::string> body = asUtf8(response.body);
    throw KeldrowHttpException(request.method, request.uri(), response.status, correlationId(response),
                               errorCode(body), errorMessage(body));
}

std::optional<std::string> KeldrowClient::errorCode(const std::optional<std::string>& body) {
    auto code = member(body, "code");
    // An unsuitable code is dropped whole, not shortened as a long message is.
    return code && isCodeText(*code) ? code : std::nullopt;
}

std::optional<std::string> KeldrowClient::errorMessage(const std::optional<std::string>& body) {
    const auto message = member(body, "message");
    if (!message || util::isBlank(*message)) {
        return std::nullopt;
    }
    const auto isLineBreakOrTab = [](char c) { return c == '\r' || c == '\n' || c == '\t'; };
    // Collapsing and trimming come before the cut, so the limit of 240 is spent on text that is
    // shown and not on surrounding space.
    return util::cutToUtf16(util::trim(util::collapseRuns(*message, isLineBreakOrTab)), 240, "...");
}

void KeldrowClient::sendNoContent(const HttpRequest& request) const {
    // `send` runs first as the argument, so its I/O failure surfaces before any status check; the
    // body of a successful answer is ignored.
    ensureSuccessful(request, send(request, BodyKind::TEXT));
}

std::string KeldrowClient::requireSuccessfulBytes(const HttpRequest& request, const HttpResponse& response,
                                                  std::string_view label) {
    // The status comes first, so a refusal without a body is reported as a refusal and not as an
    // empty download.
    ensureSuccessful(request, response);
    if (response.body.empty()) {
        throw KeldrowClientException(std::string(label) + " returned an empty response.");
    }
    return response.body;
}

}  // namespace keldrow::client
