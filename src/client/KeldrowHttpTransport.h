#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/HttpTarget.h"
#include "util/Errors.h"

namespace keldrow::client {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, its name matched without regard to case.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

// A request as the server client built it; immutable once built.
struct HttpResponse;

struct HttpRequest {
    // Told what the answer says before its body is read, on the sending thread:
    // `head` holds the status and the header lines in so far, `whole` once the
    // head has ended. A transport tells it after each new complete line and once
    // more when the head is whole, or not at all; a caller that must know reads
    // the answer or its HttpAnswerCutException too.
    using HeadObserver = std::function<void(const HttpResponse& head, bool whole)>;

    std::string method;
    HttpTarget target;  // where it goes, taken apart: what the transport sends to
    HttpHeaders headers;
    std::optional<std::string> body;  // UTF-8
    std::chrono::milliseconds timeout{0};
    HeadObserver onHead;

    // Bodies and headers carry passwords and tokens: wiped when the request goes.
    ~HttpRequest();

    std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
    // The absolute URI, as logged and reported.
    const std::string& uri() const { return target.text(); }
};

// How the caller wants the answer's body: text (decoded by the charset that
// Content-Type names, UTF-8 by default) or the raw bytes.
enum class BodyKind { TEXT, BYTES };

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;

    // Answers carry tokens and one-time credentials: wiped when the answer goes.
    ~HttpResponse();

    std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

// The connection, the exchange or a time-out failed: the request may not have
// reached the server, and an idempotent one may be tried again.
class HttpIoException : public util::StateError, public std::nested_exception {
  public:
    explicit HttpIoException(const std::string& message, std::exception_ptr cause = nullptr)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)) {}
};

// The answer began, with its status line, but did not arrive whole: the
// connection broke, stalled or failed in TLS while the rest of its head or its
// body was read. The server has handled the request; `head` is what it said
// (status and the header lines in whole, no body).
class HttpAnswerCutException : public HttpIoException {
  public:
    HttpAnswerCutException(const std::string& message, std::shared_ptr<const HttpResponse> head)
        : HttpIoException(message), head_(std::move(head)) {}

    const HttpResponse& head() const { return *head_; }

  private:
    std::shared_ptr<const HttpResponse> head_;
};

// The head of an answer as far as it came in: the status line and each header
// line ended by CRLF, up to the first line that is incomplete or not a header
// (where a whole head ends, at its empty line). None without a whole status
// line. No body.
std::optional<HttpResponse> headSoFar(std::string_view raw);

// Sends one request and returns its answer, whatever its status. Redirects are
// not followed. I/O failures are HttpIoException (HttpAnswerCutException once
// the answer's status line was read), in TLS too once the handshake is done;
// anything else (a peer refused in the handshake among them) is another failure
// that must not be retried.
class KeldrowHttpTransport {
  public:
    virtual ~KeldrowHttpTransport() = default;
    virtual HttpResponse send(const HttpRequest& request, BodyKind bodyKind) = 0;
};

}  // namespace keldrow::client
