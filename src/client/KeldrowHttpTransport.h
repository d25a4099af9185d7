#pragma once

#include <chrono>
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
struct HttpRequest {
    std::string method;
    HttpTarget target;  // where it goes, taken apart: what the transport sends to
    HttpHeaders headers;
    std::optional<std::string> body;  // UTF-8
    std::chrono::milliseconds timeout{0};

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

// The answer's status line and headers arrived, but its body did not, whole:
// the connection broke or stalled while it was read. The server has handled the
// request; `head` is what it said before the body (status and headers, no body).
class HttpBodyIoException : public HttpIoException {
  public:
    HttpBodyIoException(const std::string& message, std::shared_ptr<const HttpResponse> head)
        : HttpIoException(message), head_(std::move(head)) {}

    const HttpResponse& head() const { return *head_; }

  private:
    std::shared_ptr<const HttpResponse> head_;
};

// Sends one request and returns its answer, whatever its status. Redirects are
// not followed. I/O failures are HttpIoException (HttpBodyIoException once the
// answer's headers were read); anything else (a refused TLS
// peer among them) is another failure that must not be retried.
class KeldrowHttpTransport {
  public:
    virtual ~KeldrowHttpTransport() = default;
    virtual HttpResponse send(const HttpRequest& request, BodyKind bodyKind) = 0;
};

}  // namespace keldrow::client
