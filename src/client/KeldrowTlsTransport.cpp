// The HTTP exchange itself, on Boost.Beast over Asio and OpenSSL. Kept in this
// one file: the headers are heavy to compile.
#include "client/KeldrowTlsTransport.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "client/tls/TlsTransportException.h"
#include "util/Log.h"
#include "util/Secret.h"
#include "util/Text.h"

namespace keldrow::client {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace {

// 268,435,456 bytes, handed to the parser as its body limit, since a body is gathered whole in
// memory.
constexpr std::uint64_t maxBodyBytes = 256ull * 1024 * 1024;

// A failure of the TLS handshake, with what OpenSSL and our own trust decision
// said: the request was not sent.
class HandshakeFailure : public util::StateError, public std::nested_exception {
  public:
    // Stays within this file: isHandshakeFailure knows it by its type, and send() wraps it in a
    // TlsTransportException. It is not an HttpIoException, which would mark the request as one
    // that may be tried again.
    HandshakeFailure(const std::string& message, std::exception_ptr cause)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)) {}
};

std::string describe(const beast::error_code& ec) {
    return ec.message() + " [" + ec.category().name() + "]";
}

// stream_truncated, a connection closed without TLS's closing message, has a category of its own
// and so needs its own test.
bool isSslError(const beast::error_code& ec) {
    return ec.category() == net::error::get_ssl_category() || ec == net::ssl::error::stream_truncated;
}

// Runs one asynchronous step to completion, bounded by the stream's expiry.
template <class Start>
beast::error_code runStep(net::io_context& io, Start&& start) {
    // The handler overwrites this value when the step ends. It may capture locals by reference
    // because run() blocks this thread until no work is left.
    beast::error_code result = net::error::would_block;
    start([&](beast::error_code ec, auto&&...) { result = ec; });
    // A context whose run() has ended stays stopped. Without the restart, the next step's run()
    // would return at once and leave would_block as its result.
    io.restart();
    io.run();
    return result;
}

// Turns a text body into UTF-8. For `text/plain; charset="ISO-8859-1"` the name is lowered, cut
// out and unquoted, and the byte 0xE9 becomes 0xC3 0xA9. A body with no charset, or with one not
// listed here, is returned unchanged.
std::string decodeText(std::string body, const std::optional<std::string>& contentType) {
    if (!contentType) {
        return body;
    }
    const std::string lower = util::toLowerCase(*contentType);
    const auto at = lower.find("charset=");
    if (at == std::string::npos) {
        return body;
    }
    std::string charset = lower.substr(at + 8);
    charset = charset.substr(0, charset.find(';'));
    charset = util::trim(charset);
    if (!charset.empty() && charset.front() == '"') {
        // For `"utf-8"` the closing quote is at 6, so 5 characters are taken. Without a closing
        // quote, npos - 1 still takes all the rest.
        charset = charset.substr(1, charset.find('"', 1) - 1);
    }
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
        std::string out;
        for (const char c : body) {
            // The cast keeps bytes from 0x80 up positive where char is signed; in Latin-1 the byte
            // is the code point.
            util::appendUtf8(out, static_cast<unsigned char>(c));
        }
        return out;
    }
    return body;
}

// One request over one new connection: connect, the TLS handshake if there is a context, then
// write and read. It only refers to the server and the request, so both must outlive it; send()
// uses it as a temporary.
class Exchange {
  public:
    Exchange(const HttpTarget::Server& server, const HttpRequest& request,
             std::chrono::milliseconds connectTimeout)
        : server_(server), request_(request), connectTimeout_(connectTimeout) {}

    // A null `context` means plain HTTP. Connecting, the handshake and the exchange each set their
    // own expiry: with a request timeout of 30 s, the handshake may take 30 s and the exchange
    // another 30 s.
    HttpResponse run(const tls::trust::TlsTrustContext* context, BodyKind bodyKind) {
        net::io_context io;
        beast::tcp_stream stream(io);
        connect(io, stream);
        if (!context) {
            return exchange(io, stream, bodyKind);
        }
        // The Asio context frees the SSL_CTX it is given when it is destroyed. The extra reference
        // keeps the shared trust context's own one intact for later requests.
        net::ssl::context sslContext(upRef(context->sslContext()));
        beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(stream), sslContext);
        tls::trust::TlsVerifyOutcome outcome;
        // Must come before the handshake. `outcome` is passed by address, so it has to live until
        // the handshake has ended; failHandshake then takes the cause from it.
        context->prepare(tlsStream.native_handle(), server_.host, &outcome);
        beast::get_lowest_layer(tlsStream).expires_after(request_.timeout);
        const auto ec = runStep(io, [&](auto handler) {
            tlsStream.async_handshake(net::ssl::stream_base::client, std::move(handler));
        });
        if (ec) {
            failHandshake(ec, tlsStream.native_handle(), outcome);
        }
        return exchange(io, tlsStream, bodyKind);
    }

  private:
    static SSL_CTX* upRef(SSL_CTX* ctx) {
        SSL_CTX_up_ref(ctx);
        return ctx;
    }

    void connect(net::io_context& io, beast::tcp_stream& stream) {
        tcp::resolver resolver(io);
        beast::error_code ec;
        // This lookup blocks and runs before the expiry is set, so connectTimeout_ bounds only the
        // connecting, as one limit for all the addresses tried.
        const auto endpoints = resolver.resolve(server_.host, server_.port, ec);
        if (ec) {
            throw HttpIoException("Unable to resolve " + server_.host + ": " + describe(ec));
        }
        stream.expires_after(connectTimeout_);
        ec = runStep(io, [&](auto handler) { stream.async_connect(endpoints, std::move(handler)); });
        if (ec == beast::error::timeout) {
            throw HttpIoException("Connect to " + server_.authority + " timed out after " +
                                  std::to_string(connectTimeout_.count()) + " ms");
        }
        if (ec) {
            throw HttpIoException("Unable to connect to " + server_.authority + ": " + describe(ec));
        }
    }

    // Sorts the failure by whether a retry makes sense: a time-out or a socket error becomes an
    // HttpIoException, whose default phase is NOT_CONNECTED, while a TLS error, a truncated stream
    // among them, becomes a HandshakeFailure.
    [[noreturn]] void failHandshake(const beast::error_code& ec, SSL* ssl,
                                    const tls::trust::TlsVerifyOutcome& outcome) {
        if (ec == beast::error::timeout) {
            throw HttpIoException("TLS handshake with " + server_.authority + " timed out");
        }
        if (!isSslError(ec)) {
            throw HttpIoException("TLS handshake with " + server_.authority + " failed: " + describe(ec));
        }
        std::string message = "TLS handshake failed: " + describe(ec);
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            message += "; certificate verification: " + std::string(X509_verify_cert_error_string(verify));
        }
        throw HandshakeFailure(message, outcome.rejection);
    }

    template <class Stream>
    HttpResponse exchange(net::io_context& io, Stream& stream, BodyKind bodyKind) {
        http::request<http::string_body> req;
        req.version(11);
        req.method_string(request_.method);
        req.target(request_.target.pathAndQuery());
        // The port is named only where it is not the scheme's default, as in "host:8443".
        req.set(http::field::host,
                server_.defaultPort ? server_.hostText : server_.hostText + ":" + server_.port);
        for (const auto& [name, value] : request_.headers) {
            // insert, unlike set, keeps earlier fields of the same name, so a header listed twice
            // is sent twice.
            req.insert(name, value);
        }
        if (request_.body) {
            req.body() = *request_.body;
            // Works out Content-Length from the body, so the body must be in place first.
            req.prepare_payload();
        } else if (request_.method == "POST" || request_.method == "PUT") {
            // Says outright that no body follows; a server may otherwise refuse a POST or PUT for
            // want of a length.
            req.content_length(0);
        }

        // One deadline for the whole exchange: it is not renewed between the write, the head and
        // the body.
        beast::get_lowest_layer(stream).expires_after(request_.timeout);
        // Told before the first byte goes: the write may be done an instant
        // before an interrupt is taken, and the server act on it.
        if (request_.change && request_.change->sending) {
            request_.change->sending();
        }
        auto ec = runStep(io, [&](auto handler) { http::async_write(stream, req, std::move(handler)); });
        // Done before `ec` is looked at, since fail() throws and would skip it.
        util::wipe(req.body());
        if (ec) {
            fail(ec, nullptr, false, RequestPhase::CONNECTED);
        }
        beast::flat_buffer buffer;
        // The raw answer may hold tokens; nothing of it is left behind.
        struct WipeOnExit {
            // Runs on a return and on a throw alike, so the failures below need no wiping of their
            // own.
            beast::flat_buffer& buffer;
            ~WipeOnExit() {
                // Once all is consumed, the writable region is the whole storage.
                buffer.consume(buffer.size());
                // After the consume, a request for just the capacity fits the storage in place, so
                // the memory wiped is the one that held the answer.
                const auto storage = buffer.prepare(buffer.capacity());
                util::wipe(storage.data(), storage.size());
            }
        } wipeBuffer{buffer};
        http::response_parser<http::string_body> parser;
        parser.body_limit(maxBodyBytes);
        // Only a failed read comes back as `ec`; a head that breaks the rules is thrown from
        // within. The bytes read so far stay in `buffer` for the scan below.
        ec = readHead(io, stream, buffer, parser);
        if (ec) {
            // What the server said before the head broke off: its status and whole lines.
            std::optional<HttpResponse> partial = scanHead(asText(buffer), headLimit).head;
            // If the connection closes before a whole status line, there is no partial head and
            // the failure is a plain HttpIoException in phase WRITTEN.
            fail(ec, partial ? std::make_shared<HttpResponse>(std::move(*partial)) : nullptr, false);
        }
        // The server has answered: the caller may need to know what it said.
        auto head = std::make_shared<HttpResponse>();
        head->status = static_cast<int>(parser.get().result_int());
        for (const auto& field : parser.get()) {
            head->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        if (request_.onHead) {
            request_.onHead(*head, true);
        }
        // An answer such as a 204, or one with a Content-Length of 0, is complete with its head.
        // Otherwise the read starts with the body bytes that came in along with the head.
        if (!parser.is_done()) {
            ec = runStep(io,
                         [&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
            if (ec) {
                fail(ec, std::move(head), true);
            }
        }
        beast::error_code ignored;
        // The answer is whole by now, so an error in closing the connection must not turn it into
        // a failure.
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        auto res = parser.release();
        HttpResponse response;
        response.status = head->status;
        response.headers = std::move(head->headers);
        response.body = std::move(res.body());
        if (bodyKind == BodyKind::TEXT) {
            // Needs response.headers filled in first, as the charset is looked up there. BYTES
            // skips this, so that binary content is not altered.
            response.body = decodeText(std::move(response.body), response.header("Content-Type"));
        }
        return response;
    }

    // The view points into the buffer and is void after its next prepare or consume. A HeadScan
    // made from it holds copies and lasts.
    static std::string_view asText(const beast::flat_buffer& buffer) {
        const auto bytes = buffer.data();
        return {static_cast<const char*>(bytes.data()), bytes.size()};
    }

    // Shared by scanHead and the parser, so that both refuse a head at the same size.
    static constexpr std::size_t headLimit = 8192;

    // Reads up to the end of the answer's head and parses it. Until the head has
    // ended it stays whole in `buffer`, and the observer is told each new line.
    // A head that breaks the rules is a bad answer, not a failed exchange: it
    // fails with what came before the first line refused.
    template <class Stream>
    beast::error_code readHead(net::io_context& io, Stream& stream, beast::flat_buffer& buffer,
                               http::response_parser<http::string_body>& parser) const {
        constexpr std::size_t readSize = 4096;
        parser.header_limit(headLimit);
        // Counts the status line as one: a read that brings it and two headers makes 3, and the
        // observer is told once. If the next read ends within a line, the count is still 3 and
        // nothing is told.
        std::size_t toldLines = 0;
        for (;;) {
            // Scans from the first byte each time, as a line may be split between reads; the limit
            // keeps the repeated work small.
            const HeadScan scan = scanHead(asText(buffer), headLimit);
            if (scan.refused) {
                failUnreadable(scan.head);
            }
            if (scan.whole) {
                beast::error_code ec;
                // put() takes the head alone and leaves any body bytes in `buffer` for exchange().
                // Its error is not looked at, since is_header_done() decides.
                buffer.consume(parser.put(buffer.data(), ec));
                if (parser.is_header_done()) {
                    return {};
                }
                // Lines each of which reads well, together refused (two lengths).
                failUnreadable(scan.head);
            }
            // A whole head does not get here; exchange() tells the observer of it with `whole`
            // set.
            if (request_.onHead && scan.head && scan.head->headers.size() + 1 > toldLines) {
                toldLines = scan.head->headers.size() + 1;
                request_.onHead(*scan.head, false);
            }
            std::size_t got = 0;
            const auto ec = runStep(io, [&](auto handler) {
                // The read reports a byte count too, which is kept in `got` before the step's
                // handler is called with the error.
                stream.async_read_some(
                    buffer.prepare(readSize),
                    [&got, handler = std::move(handler)](beast::error_code e, std::size_t n) mutable {
                        got = n;
                        handler(e);
                    });
            });
            if (ec) {
                return ec;
            }
            // Only the bytes that came in are added, not the full 4096 prepared; scanHead would
            // otherwise read bytes never received.
            buffer.commit(got);
        }
    }

    // Without a status line there is nothing to report. With one, the phase is STATUS_LINE or
    // HEAD_LINES, never BODY, even when the empty line was in and the parser refused the head.
    [[noreturn]] void failUnreadable(const std::optional<HttpResponse>& head) const {
        const std::string message =
            "The answer of " + server_.authority + " has a head that breaks the rules of HTTP";
        if (!head) {
            throw HttpUnreadableAnswerException(message);
        }
        throw HttpAnswerCutException(message, std::make_shared<HttpResponse>(*head), phaseOf(*head, false),
                                     true);
    }

    static RequestPhase phaseOf(const HttpResponse& head, bool headWhole) {
        return headWhole              ? RequestPhase::BODY
               : head.headers.empty() ? RequestPhase::STATUS_LINE
                                      : RequestPhase::HEAD_LINES;
    }

    // The failure of the exchange once the request was written or while it was:
    // `head`, once the answer's status line was read, and `headWhole` once its
    // head had ended. A TLS failure here is one of the exchange: the handshake
    // was done and the request may have reached the server.
    [[noreturn]] void fail(const beast::error_code& ec, std::shared_ptr<const HttpResponse> head,
                           bool headWhole, RequestPhase unanswered = RequestPhase::WRITTEN) const {
        // A truncated stream is worded as a broken connection, not as a TLS failure, although
        // isSslError counts it as one.
        const std::string message =
            ec == beast::error::timeout ? "Request to " + server_.authority + " timed out after " +
                                              std::to_string(request_.timeout.count()) + " ms"
            : isSslError(ec) && ec != net::ssl::error::stream_truncated
                ? "TLS failure during the exchange with " + server_.authority + ": " + describe(ec)
                : "HTTP exchange with " + server_.authority + " failed: " + describe(ec);
        if (head) {
            // Worked out before the throw, where `head` is moved away.
            const RequestPhase phase = phaseOf(*head, headWhole);
            throw HttpAnswerCutException(message + (headWhole ? " while its answer's body was read"
                                                              : " while its answer's head was read"),
                                         std::move(head), phase);
        }
        throw HttpIoException(message, nullptr, unanswered);
    }

    const HttpTarget::Server& server_;
    const HttpRequest& request_;
    std::chrono::milliseconds connectTimeout_;
};

// Whether a failed handshake is among the first eight members of the chain.
bool isHandshakeFailure(std::exception_ptr failure) {
    // The type must be caught ahead of std::exception, which it derives from. Any other exception
    // is replaced by its cause, and the bound of eight ends the walk through a very long chain.
    for (int depth = 0; failure && depth < 8; ++depth) {
        try {
            std::rethrow_exception(failure);
        } catch (const HandshakeFailure&) {
            return true;
        } catch (const std::exception& e) {
            failure = util::causeOf(e);
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace

KeldrowTlsTransport::KeldrowTlsTransport(tls::persistence::TlsTrustProfileStore& profileStore,
                                         tls::trust::TlsTrustContextFactory trustContextFactory,
                                         std::chrono::milliseconds connectTimeout)
    : profileStore_(profileStore),
      trustContextFactory_(trustContextFactory),
      connectTimeout_(connectTimeout) {}

HttpResponse KeldrowTlsTransport::send(const HttpRequest& request, BodyKind bodyKind) {
    // Taken apart when the request was built; nothing is parsed here.
    const HttpTarget::Server& target = request.target.server();
    // Outside the try block, so a failure to set up TLS passes on as clientFor threw it. The entry
    // is a copy, and its shared pointer keeps the context alive if another thread replaces the
    // cached one meanwhile.
    const ClientEntry entry = clientFor(target.origin());
    try {
        HttpResponse response = Exchange(target, request, connectTimeout_).run(entry.context.get(), bodyKind);
        util::logger("keldrow.client.KeldrowTlsTransport")
            ->debug("Keldrow TLS transport response: method={} uri={} status={}", request.method,
                    request.uri(), response.status);
        return response;
    } catch (const std::exception&) {
        const auto failure = std::current_exception();
        if (isHandshakeFailure(failure)) {
            throw tls::TlsTransportException("TLS verification failed for " + target.scheme + "://" +
                                                 target.authority + ". No request was sent.",
                                             failure);
        }
        // Rethrows the same object, so the caller still sees its type, phase and partial head.
        throw;
    }
}

KeldrowTlsTransport::ClientEntry KeldrowTlsTransport::clientFor(const tls::origin::TlsOrigin& origin) {
    if (origin.scheme() != "https") {
        const std::lock_guard lock(mutex_);
        // No profile and a null context, which run() takes as plain HTTP.
        return clients_.try_emplace(origin, ClientEntry{std::nullopt, nullptr}).first->second;
    }
    // Read for each https request, ahead of the cache, so that a changed profile counts from the
    // next request on. An origin without a stored profile gets the system one.
    const auto profile =
        profileStore_.findTlsProfile(origin).value_or(tls::profile::TlsTrustProfile::system(origin));
    const std::lock_guard lock(mutex_);
    const auto found = clients_.find(origin);
    // The origin alone is not enough: an entry built for an earlier profile would go on applying
    // the old trust settings.
    if (found != clients_.end() && found->second.profile == profile) {
        return found->second;
    }
    // Runs with the lock held, so two threads do not build the same context, but others wait here.
    // If it throws, the cache is left as it was and the next request tries again.
    ClientEntry entry = createProfileClient(origin, profile);
    clients_.insert_or_assign(origin, entry);
    return entry;
}

KeldrowTlsTransport::ClientEntry KeldrowTlsTransport::createProfileClient(
    const tls::origin::TlsOrigin& origin, const tls::profile::TlsTrustProfile& profile) {
    util::logger("keldrow.client.KeldrowTlsTransport")
        ->debug("TLS profile selected: origin={} mode={} persisted={}", origin.toString(),
                util::enumName(profile.mode()), profile.mode() != tls::profile::TlsTrustMode::SYSTEM);
    try {
        // Only a TlsTrustContextException is reworded below, with itself as the cause; other
        // exceptions pass through.
        return ClientEntry{profile, std::make_shared<const tls::trust::TlsTrustContext>(
                                        trustContextFactory_.create(profile))};
    } catch (const tls::trust::TlsTrustContextException&) {
        throw tls::TlsTransportException(
            "Unable to configure TLS for " + origin.toString() + ". No request was sent.",
            std::current_exception());
    }
}

}  // namespace keldrow::client
