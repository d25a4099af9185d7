/*
 * Drives KeldrowClient against a scripted transport, so request building, retries and the handling
 * of answers are checked without a network. A test in the fixture queues answers or exceptions in
 * transport.script, sends a request, then inspects the result beside transport.sent and the
 * recorded pauses. Queue order must match call order, since each attempt takes the next entry.
 * Refusals, unreadable answers and transport failures are told apart by exception type and by the
 * details each exception carries.
 */
#include "client/KeldrowClient.h"

#include <gtest/gtest.h>

#include "client/KeldrowHttpException.h"
#include "client/KeldrowUnavailableException.h"
#include "client/tls/TlsTransportException.h"
#include "support/ScriptedTransport.h"

namespace keldrow::client {
namespace {

using namespace std::chrono_literals;

using testing::answer;
using testing::ScriptedTransport;

// Wrapped in an exception_ptr so that a failure can stand in the script beside ordinary answers.
std::exception_ptr ioFailure() {
    return std::make_exception_ptr(HttpIoException("connection reset"));
}

struct Probe {
    std::string name;
    bool operator==(const Probe&) const = default;
};
// Supplies the JSON mapping in both directions: jsonRequest writes Probe{"n"} as {"name":"n"}, and
// sendJson reads such an object back. Reading is strict, so an extra member or a number for name
// is refused.
KELDROW_RECORD(Probe, name)

class KeldrowClientTest : public ::testing::Test {
  protected:
    ScriptedTransport transport;
    std::vector<std::chrono::milliseconds> pauses;
    // Must stay below transport and pauses: members are built in declaration order, and the client
    // takes the transport while its callback writes to pauses. The callback records the wait
    // instead of sleeping, so retry tests finish at once.
    KeldrowClient client{transport, 60s,
                         [this](std::chrono::milliseconds pause) { pauses.push_back(pause); }};
};

TEST(KeldrowClientConstructionTest, ChecksTheRequestTimeout) {
    ScriptedTransport transport;
    // Zero and negative values must get the first message although they are also under ten
    // seconds, so the positive check has to win. 9999ms sits one millisecond below the limit, and
    // 10s is accepted further down.
    const std::vector<std::pair<std::chrono::milliseconds, std::string>> refused = {
        {0ms, "requestTimeout must be positive"},
        {-1ms, "requestTimeout must be positive"},
        {9999ms, "requestTimeout must be at least 10 seconds"},
    };
    for (const auto& [timeout, message] : refused) {
        SCOPED_TRACE(message);
        try {
            KeldrowClient(transport, timeout);
            // Reached when nothing was thrown; without it an accepted timeout would pass the test
            // silently.
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    EXPECT_NO_THROW(KeldrowClient(transport, 10s));
}

TEST(KeldrowClientFormTest, EncodesLikeAForm) {
    EXPECT_EQ(KeldrowClient::encode("a b+c&d=e/f"), "a+b%2Bc%26d%3De%2Ff");
    // Form encoding differs from path encoding here: the asterisk stays as it is and the tilde is
    // escaped.
    EXPECT_EQ(KeldrowClient::encode("-_.*~"), "-_.*%7E");
    // A non-ASCII character is escaped byte by byte in UTF-8, so one letter becomes two escapes.
    EXPECT_EQ(KeldrowClient::encode("é"), "%C3%A9");
}

TEST_F(KeldrowClientTest, BuildsRequestsWithTheirHeaders) {
    const HttpRequest get = client.get("https://h", "/api/v1/x", "tok");
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.uri(), "https://h/api/v1/x");
    EXPECT_EQ(get.header("authorization"), "Bearer tok");
    EXPECT_EQ(get.header("X-Keldrow-Correlation-Id")->size(), 36u);
    EXPECT_FALSE(get.header("Content-Type"));
    EXPECT_FALSE(get.header("Accept"));
    EXPECT_FALSE(get.body);
    EXPECT_EQ(get.timeout, 60s);

    // A blank token means no Authorization header here, whereas authorizedRequest below throws for
    // one.
    const HttpRequest json = client.jsonRequest("POST", "https://h/x", Probe{"n"}, std::string_view("  "));
    EXPECT_EQ(json.header("Content-Type"), "application/json");
    EXPECT_FALSE(json.header("Authorization"));
    EXPECT_EQ(json.body, R"({"name":"n"})");
    // The correlation id is made afresh for each request built.
    EXPECT_NE(json.header("X-Keldrow-Correlation-Id"), get.header("X-Keldrow-Correlation-Id"));

    const HttpRequest form = client.formPost("https://h/t", "a=b");
    EXPECT_EQ(form.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form.body, "a=b");

    EXPECT_THROW(client.authorizedRequest("https://h/x", " "), util::ArgumentError);
    try {
        // The byte 0xff is not valid UTF-8, so the record cannot be written as JSON and the
        // failure surfaces before anything is sent.
        client.jsonRequest("POST", "https://h/x", Probe{"\xff"}, std::nullopt);
        ADD_FAILURE() << "prepared";
    } catch (const KeldrowClientException& e) {
        EXPECT_STREQ(e.what(), "Keldrow request could not be prepared.");
    }
}

TEST_F(KeldrowClientTest, RetriesIdempotentRequestsAfterIoFailures) {
    transport.script = {ioFailure(), ioFailure(), answer(200, R"({"name":"x"})")};
    const HttpRequest request = client.get("https://h", "/x", "t");
    EXPECT_EQ(client.sendJson<Probe>(request)->name, "x");
    EXPECT_EQ(transport.sent.size(), 3u);
    // Three attempts leave two gaps, and the wait stays at 800ms rather than growing.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{800ms, 800ms}));
    // The id belongs to the request, not to the attempt, so repeated sends can be matched to one
    // another.
    for (const auto& sent : transport.sent) {
        EXPECT_EQ(sent.header("X-Keldrow-Correlation-Id"), request.header("X-Keldrow-Correlation-Id"));
    }
}

TEST_F(KeldrowClientTest, GivesUpWithTheAttemptCount) {
    transport.script = {ioFailure(), ioFailure(), ioFailure()};
    try {
        client.send(client.get("https://h", "/x", "t"), BodyKind::TEXT);
        ADD_FAILURE() << "sent";
    } catch (const KeldrowUnavailableException& e) {
        EXPECT_EQ(e.attempts(), 3);
        EXPECT_TRUE(util::causeOf(e));
    }
    // No pause follows the last failure, because there is nothing left to wait for.
    EXPECT_EQ(pauses.size(), 2u);

    pauses.clear();
    // One failure is enough for a POST: repeating it could apply its effect twice, so the client
    // gives up after attempt 1.
    transport.script = {ioFailure()};
    try {
        client.send(client.jsonRequest("POST", "https://h/x", Probe{"n"}, std::nullopt), BodyKind::TEXT);
        ADD_FAILURE() << "sent";
    } catch (const KeldrowUnavailableException& e) {
        EXPECT_EQ(e.attempts(), 1);
    }
    EXPECT_TRUE(pauses.empty());
}

TEST_F(KeldrowClientTest, DoesNotRetryOtherFailures) {
    transport.script = {
        std::make_exception_ptr(tls::TlsTransportException("TLS verification failed", nullptr))};
    // The TLS exception must arrive with its own type, not wrapped as unavailable, and after a
    // single send.
    EXPECT_THROW(client.send(client.get("https://h", "/x", "t"), BodyKind::TEXT), tls::TlsTransportException);
    EXPECT_EQ(transport.sent.size(), 1u);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(KeldrowClientTest, MapsRefusals) {
    const std::string longMessage(300, 'm');
    // An empty optional means the client must report no value, and "<absent>" is the text expected
    // when the response carries no correlation id.
    struct Case {
        std::string name;
        HttpResponse response;
        std::optional<std::string> code;
        std::optional<std::string> message;
        std::string correlationId;
    };
    // A code that breaks the rules is dropped without losing the message: "not_found" yields no
    // code but keeps "m". Eighty characters pass and 81 do not, while the number 409 becomes the
    // text "409". In messages, a run such as CR, LF, tab shrinks to one space and the ends are
    // trimmed. A message of 300 characters is cut to 240 plus "...", and one of exactly 240 is
    // left alone.
    const std::vector<Case> cases = {
        {"code and message",
         answer(404, R"({"code":"NOT_FOUND","message":"No such user"})",
                {{"x-keldrow-correlation-id", "c-1"}}),
         "NOT_FOUND", "No such user", "c-1"},
        {"lower-case code", answer(404, R"({"code":"not_found","message":"m"})"), std::nullopt, "m",
         "<absent>"},
        {"hyphen code", answer(404, R"({"code":"NOT-FOUND"})"), std::nullopt, std::nullopt, "<absent>"},
        {"empty code", answer(404, R"({"code":""})"), std::nullopt, std::nullopt, "<absent>"},
        {"81-character code", answer(404, R"({"code":")" + std::string(81, 'A') + R"("})"), std::nullopt,
         std::nullopt, "<absent>"},
        {"80-character code", answer(404, R"({"code":")" + std::string(80, 'A') + R"("})"),
         std::string(80, 'A'), std::nullopt, "<absent>"},
        {"numeric code", answer(409, R"({"code":409})"), "409", std::nullopt, "<absent>"},
        {"control characters", answer(400, "{\"message\":\"line one\\r\\n\\tline two  \"}"), std::nullopt,
         "line one line two", "<absent>"},
        {"blank message", answer(400, R"({"message":"  "})"), std::nullopt, std::nullopt, "<absent>"},
        {"long message", answer(400, R"({"message":")" + longMessage + R"("})"), std::nullopt,
         std::string(240, 'm') + "...", "<absent>"},
        {"240 characters", answer(400, R"({"message":")" + std::string(240, 'm') + R"("})"), std::nullopt,
         std::string(240, 'm'), "<absent>"},
        {"html body", answer(500, "<html>oops</html>"), std::nullopt, std::nullopt, "<absent>"},
        {"array body", answer(500, R"([{"code":"X"}])"), std::nullopt, std::nullopt, "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport.script = {c.response};
        const HttpRequest request = client.get("https://h", "/api/v1/users?page=1", "t");
        try {
            client.sendJson<Probe>(request);
            ADD_FAILURE() << "accepted";
        } catch (const KeldrowHttpException& e) {
            EXPECT_EQ(e.method(), "GET");
            EXPECT_EQ(e.uri(), "https://h/api/v1/users?page=1");
            EXPECT_EQ(e.statusCode(), c.response.status);
            EXPECT_EQ(e.errorCode(), c.code);
            EXPECT_EQ(e.errorMessage(), c.message);
            EXPECT_EQ(e.correlationId(), c.correlationId);
        }
    }
}

TEST_F(KeldrowClientTest, RefusesAnswersTheRecordCannotRead) {
    // Covers an empty body, broken JSON, an unknown member, a wrong type and an array where an
    // object is needed.
    for (const std::string body : {"", "not json", R"({"name":"x","extra":1})", R"({"name":3})", "[]"}) {
        SCOPED_TRACE(body);
        transport.script = {answer(200, body)};
        try {
            client.sendJson<Probe>(client.get("https://h", "/x", "t"));
            ADD_FAILURE() << "accepted";
        } catch (const KeldrowClientException& e) {
            EXPECT_STREQ(e.what(), "Keldrow server returned an invalid response.");
            EXPECT_TRUE(util::causeOf(e));
        }
    }
}

TEST_F(KeldrowClientTest, AcceptsNullNoContentAndRedirectBodies) {
    // JSON null is a valid answer that yields no record, unlike the empty body refused above. A
    // 302 counts as success here, so its body is read.
    transport.script = {answer(200, "null"), answer(204, ""), answer(302, R"({"name":"moved"})")};
    EXPECT_FALSE(client.sendJson<Probe>(client.get("https://h", "/x", "t")));
    EXPECT_NO_THROW(client.sendNoContent(client.jsonRequest("DELETE", "https://h/x", Probe{"n"}, "t")));
    EXPECT_EQ(client.sendJson<Probe>(client.get("https://h", "/x", "t"))->name, "moved");
}

TEST_F(KeldrowClientTest, RequiresBytesInADownload) {
    const HttpRequest request = client.get("https://h", "/x", "t");
    // The explicit length matters: the data starts with a zero byte, and building from a plain C
    // string would give an empty body.
    EXPECT_EQ(KeldrowClient::requireSuccessfulBytes(request, answer(200, std::string("\x00\x01", 2)), "L"),
              std::string("\x00\x01", 2));
    try {
        KeldrowClient::requireSuccessfulBytes(request, answer(200, ""), "Leaf artifact download");
        ADD_FAILURE() << "accepted";
    } catch (const KeldrowClientException& e) {
        EXPECT_STREQ(e.what(), "Leaf artifact download returned an empty response.");
    }
    // The status decides before the content does, so bytes that are not text still lead to the
    // HTTP exception.
    EXPECT_THROW(KeldrowClient::requireSuccessfulBytes(request, answer(403, "\xff\xfe"), "L"),
                 KeldrowHttpException);
}

}  // namespace
}  // namespace keldrow::client
