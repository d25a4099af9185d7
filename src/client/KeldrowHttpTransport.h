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

struct HttpResponse;

// How far one exchange got. Whether the server may have acted on a request, and
// so what its failure or an interrupt must say, depends on it alone: nothing
// can have reached the server before the write began, and once the request is
// written whole the server may carry it out whatever comes back.
enum class RequestPhase {
    NOT_CONNECTED,  // resolving, connecting, the TLS handshake
    CONNECTED,      // the request is being written
    WRITTEN,        // written whole, no status line yet
    STATUS_LINE,    // the answer's status line is in, no header line
    HEAD_LINES,     // header lines are in, the head has not ended
    BODY,           // the head has ended, the body is being read
};

// A request that changes the server's state, as the command that asks for it
// put it: what the server may have done once the request may have reached it,
// in words ("issued a leaf certificate"), and how to find out ("Run `keldrow
// cert list` ..."). `sending` is told as the request's write begins and
// `answered` once its answer is whole, before anything reads it; both on the
// sending thread.
struct RequestChange {
    std::string mayHave;
    std::string check;
    std::function<void()> sending;
    std::function<void()> answered;
};

// A request as the server client built it; immutable once built.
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
    // Set on a request that changes the server's state while a command holds it.
    std::shared_ptr<const RequestChange> change;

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
// `phase`: how far the exchange got before it failed.
class HttpIoException : public util::StateError, public std::nested_exception {
  public:
    explicit HttpIoException(const std::string& message, std::exception_ptr cause = nullptr,
                             RequestPhase phase = RequestPhase::NOT_CONNECTED)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)), phase_(phase) {}

    RequestPhase phase() const { return phase_; }
    // An answer came, with a head that broke the rules of HTTP.
    virtual bool unreadable() const { return false; }

  private:
    RequestPhase phase_;
};

// The answer began, with its status line, but did not arrive whole: the
// connection broke, stalled or failed in TLS while the rest of its head or its
// body was read, or its head broke the rules of HTTP (`unreadable`). The server
// has handled the request; `head` is what it said (status and the header lines
// in whole before the break or the first line refused, no body).
class HttpAnswerCutException : public HttpIoException {
  public:
    HttpAnswerCutException(const std::string& message, std::shared_ptr<const HttpResponse> head,
                           RequestPhase phase, bool unreadable = false)
        : HttpIoException(message, nullptr, phase), head_(std::move(head)), unreadable_(unreadable) {}

    const HttpResponse& head() const { return *head_; }
    bool unreadable() const override { return unreadable_; }

  private:
    std::shared_ptr<const HttpResponse> head_;
    bool unreadable_;
};

// An answer whose head broke the rules of HTTP before its status line was
// whole: no status, nothing said.
class HttpUnreadableAnswerException : public HttpIoException {
  public:
    explicit HttpUnreadableAnswerException(const std::string& message)
        : HttpIoException(message, nullptr, RequestPhase::WRITTEN) {}

    bool unreadable() const override { return true; }
};

// The head of an answer as far as it came in: the status line and each header
// line ended by CRLF, up to the first line that is incomplete, broken or not
// a header (where a whole head ends, at its empty line). `head` is none without
// a whole status line; `refused` when a line broke the rules (a bare LF, a
// control character, a blank before the colon, a folded line, a head over
// `limit` bytes) rather than being cut; `whole` once the empty line is in.
struct HeadScan {
    std::optional<HttpResponse> head;
    bool refused = false;
    bool whole = false;
};
HeadScan scanHead(std::string_view raw, std::size_t limit = 8192);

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
