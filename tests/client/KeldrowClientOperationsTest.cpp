// How the server operations shape their requests: paths, queries, bodies and
// headers, and the checks that stop a request before it is sent. What the server
// answers and how it is decoded is tested end to end against the test server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <variant>

#include "client/KeldrowClient.h"
#include "client/KeldrowHttpException.h"
#include "client/KeldrowIssuedLeafException.h"
#include "client/KeldrowUnavailableException.h"
#include "client/KeldrowUnidentifiedLeafException.h"
#include "client/PendingServerChange.h"
#include "support/ScriptedTransport.h"
#include "util/Errors.h"

namespace keldrow::client {
namespace {

using namespace std::chrono_literals;
using contract::scope::PkiScope;

constexpr std::string_view base = "https://h";
// Parsed from upper case on purpose: the expected paths below hold it in lower case, so they also
// check how an id is written.
const util::Uuid someId = util::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// One row of the request table: the operation to call and the request it must hand to the
// transport.
struct Shape {
    std::string name;
    std::function<void(const KeldrowClient&)> call;
    std::string method;
    std::string uri;
    // An empty text is different from none: a POST without content has the body "", while a GET
    // has no body at all.
    std::optional<std::string> body;           // none: the request has no body
    std::optional<std::string> authorization;  // none: no Authorization header
    std::optional<std::string> contentType;
};

// Gives each test its own client on top of a transport that replays scripted answers or failures
// and records the requests it was given.
class KeldrowClientOperationsTest : public ::testing::Test {
  protected:
    // Has to stay declared before client, which is built from it; members are constructed in
    // declaration order and destroyed in reverse.
    testing::ScriptedTransport transport;
    // The callback receives a duration and returns at once, so any pause the client makes through
    // it costs the tests no time.
    KeldrowClient client{transport, 60s, [](std::chrono::milliseconds) {}};
};

TEST_F(KeldrowClientOperationsTest, ShapesRequests) {
    const std::string json = "application/json";
    const std::string form = "application/x-www-form-urlencoded";
    const std::string bearer = "Bearer tok";
    // Path segments and query values share one encoding, in which a blank becomes + and a slash
    // %2F, so "ops/admin" stays a single segment. Scope texts given as plain strings go into a
    // query untouched (" Ops " becomes +Ops+), whereas a PkiScope has already been normalised to
    // lower case and filled with "default".
    const std::vector<Shape> cases = {
        {"user name with a space in the path",
         [](const KeldrowClient& c) { c.getUserCredentialState(base, "tok", "build agent"); }, "GET",
         "https://h/api/v1/users/build+agent/credentials/state", std::nullopt, bearer, std::nullopt},
        {"user name with a slash in the path",
         [](const KeldrowClient& c) { c.resetUserCredential(base, "tok", "ops/admin"); }, "POST",
         "https://h/api/v1/users/ops%2Fadmin/credentials/reset", "", bearer, json},
        {"missing user name as an empty segment",
         [](const KeldrowClient& c) { c.getUserCredentialState(base, "tok", ""); }, "GET",
         "https://h/api/v1/users//credentials/state", std::nullopt, bearer, std::nullopt},
        {"user id in lower case",
         [](const KeldrowClient& c) {
             // The missing email is written as null instead of being left out, so the body always
             // shows the server all four fields.
             c.updateUser(base, "tok", someId, auth::api::UpdateUserRequest{2, "D", std::nullopt, "ACTIVE"});
         },
         "PUT", "https://h/api/v1/users/6f9619ff-8b86-d011-b42d-00c04fc964ff",
         R"({"expectedVersion":2,"displayName":"D","email":null,"status":"ACTIVE"})", bearer, json},
        {"scope texts encoded in the query",
         [](const KeldrowClient& c) { c.currentIntermediate(base, "tok", "team a", "prod/eu"); }, "GET",
         "https://h/api/v1/cert/intermediates/current?teamCode=team+a&environment=prod%2Feu", std::nullopt,
         bearer, std::nullopt},
        {"scope texts sent as given, not normalised",
         [](const KeldrowClient& c) { c.listLeaves(base, "tok", " Ops ", "PROD"); }, "GET",
         "https://h/api/v1/cert/leaves?teamCode=+Ops+&environment=PROD", std::nullopt, bearer, std::nullopt},
        {"missing scope texts as empty values",
         [](const KeldrowClient& c) { c.currentIntermediate(base, "tok", "", ""); }, "GET",
         "https://h/api/v1/cert/intermediates/current?teamCode=&environment=", std::nullopt, bearer,
         std::nullopt},
        {"scope from a PkiScope",
         [](const KeldrowClient& c) { c.applicationCaStatus(base, "tok", PkiScope("Ops", std::nullopt)); },
         "GET", "https://h/api/v1/cert/application-ca/status?teamCode=ops&environment=default", std::nullopt,
         bearer, std::nullopt},
        {"pending requests of a name",
         [](const KeldrowClient& c) { c.pendingIntermediateRequests(base, "tok", "t", "e", "web ca"); },
         "GET", "https://h/api/v1/cert/intermediates/requests?teamCode=t&environment=e&name=web+ca",
         std::nullopt, bearer, std::nullopt},
        {"pending requests without a name",
         [](const KeldrowClient& c) { c.pendingIntermediateRequests(base, "tok", "t", "e", std::nullopt); },
         "GET", "https://h/api/v1/cert/intermediates/requests?teamCode=t&environment=e", std::nullopt, bearer,
         std::nullopt},
        {"pending requests of a blank name",
         [](const KeldrowClient& c) { c.pendingIntermediateRequests(base, "tok", "t", "e", "   "); }, "GET",
         "https://h/api/v1/cert/intermediates/requests?teamCode=t&environment=e", std::nullopt, bearer,
         std::nullopt},
        {"import by request id, encoded, without a scope",
         [](const KeldrowClient& c) {
             // The braces fill the certificate, the chain and then the expected request, active
             // and family versions. The active version is none here and is written as null, which
             // is not the same as an expected version of 0.
             c.importSignedIntermediate(base, "tok", "r 1", {"CERT", std::nullopt, 1, std::nullopt, 2});
         },
         "POST", "https://h/api/v1/cert/intermediates/requests/r+1/signed",
         R"({"intermediateCertPem":"CERT","chainPem":null,"expectedRequestVersion":1,)"
         R"("expectedActiveVersion":null,"expectedFamilyVersion":2})",
         bearer, json},
        {"import by name with the scope in the query",
         [](const KeldrowClient& c) { c.importSignedIntermediateByName(base, "", "t a", "e", "web/ca", {}); },
         "POST", "https://h/api/v1/cert/intermediates/by-name/web%2Fca/signed?teamCode=t+a&environment=e",
         R"({"intermediateCertPem":null,"chainPem":null,"expectedRequestVersion":null,)"
         R"("expectedActiveVersion":null,"expectedFamilyVersion":null})",
         std::nullopt, json},
        {"revocations with a limit of zero",
         [](const KeldrowClient& c) { c.listCertificateRevocations(base, "tok", "default", "default", 0); },
         "GET", "https://h/api/v1/cert/audit/revocations?teamCode=default&environment=default&limit=0",
         std::nullopt, bearer, std::nullopt},
        {"revocations with a negative limit",
         [](const KeldrowClient& c) { c.listCertificateRevocations(base, "tok", "default", "default", -1); },
         "GET", "https://h/api/v1/cert/audit/revocations?teamCode=default&environment=default&limit=-1",
         std::nullopt, bearer, std::nullopt},
        {"root retirement with the scope normalised in the body",
         [](const KeldrowClient& c) { c.retireApplicationRoot(base, "tok", "Ops", "", 3, 4, std::nullopt); },
         "POST", "https://h/api/v1/cert/application-ca/root/retire",
         R"({"scope":{"team":"ops","environment":"default"},"expectedVersion":3,"expectedFamilyVersion":4,)"
         R"("reason":null})",
         bearer, json},
        {"intermediate revocation with the scope in the query only",
         [](const KeldrowClient& c) {
             // The scope goes into the query as typed, so "Ops" keeps its capital, unlike the root
             // retirement above, whose body carries the normalised "ops". The numbers are the
             // expected version (5) and the expected family version (6).
             c.revokeIntermediate(base, "tok", "Ops", "prod", someId, 5, 6, "gone");
         },
         "POST",
         "https://h/api/v1/cert/intermediates/6f9619ff-8b86-d011-b42d-00c04fc964ff/revoke"
         "?teamCode=Ops&environment=prod",
         R"({"expectedVersion":5,"expectedFamilyVersion":6,"reason":"gone"})", bearer, json},
        {"root setup trimmed, with the default scope",
         [](const KeldrowClient& c) {
             // The name is 202 characters long with its two blanks and 200 without them, exactly
             // the limit. It passes only if trimming comes before the length check. The missing
             // organizational unit is written as an empty text, not as null.
             c.setupApplicationRoot(base, "tok", std::nullopt, " " + std::string(200, 'c') + " ", " Org ",
                                    std::nullopt);
         },
         "POST", "https://h/api/v1/cert/application-ca/setup",
         R"({"scope":{"team":"default","environment":"default"},"commonName":")" + std::string(200, 'c') +
             R"(","organization":"Org","organizationalUnit":""})",
         bearer, json},
        {"root setup completion always acknowledged",
         [](const KeldrowClient& c) {
             // The caller passes no acknowledgement; the operation itself writes it as true. The
             // version 0 is the lowest one accepted, since -1 is refused before sending.
             c.completeApplicationRootSetup(base, "tok", PkiScope("ops", "prod"), 0);
         },
         "POST", "https://h/api/v1/cert/application-ca/complete",
         R"({"scope":{"team":"ops","environment":"prod"},"expectedVersion":0,)"
         R"("encryptedRootKeyExportAcknowledged":true})",
         bearer, json},
        {"leaf artifact without a password",
         [](const KeldrowClient& c) { c.downloadLeafArtifact(base, "tok", someId, "BOTH", std::nullopt); },
         "POST", "https://h/api/v1/cert/leaves/6f9619ff-8b86-d011-b42d-00c04fc964ff/artifact",
         R"({"outputProfile":"BOTH","pkcs12Password":null})", bearer, json},
        {"leaf revocation without a scope",
         [](const KeldrowClient& c) { c.revokeLeaf(base, "tok", someId, 7, "compromised"); }, "POST",
         "https://h/api/v1/cert/leaves/6f9619ff-8b86-d011-b42d-00c04fc964ff/revoke",
         R"({"expectedVersion":7,"reason":"compromised"})", bearer, json},
        {"leaf chain without a query",
         [](const KeldrowClient& c) { c.downloadLeafChain(base, "tok", someId); }, "GET",
         "https://h/api/v1/cert/leaves/6f9619ff-8b86-d011-b42d-00c04fc964ff/chain", std::nullopt, bearer,
         std::nullopt},
        {"login without a token",
         [](const KeldrowClient& c) { c.login("https://h/", "ops admin", util::SecretString("p\"w")); },
         "POST", "https://h/api/v1/auth/token",
         R"({"username":"ops admin","password":"p\"w","channel":"CLI"})", std::nullopt, json},
        {"refresh without a token", [](const KeldrowClient& c) { c.refresh(base, util::SecretString("r1")); },
         "POST", "https://h/api/v1/auth/refresh", R"({"refreshToken":"r1"})", std::nullopt, json},
        {"logout with a blank token",
         [](const KeldrowClient& c) { c.logout(base, " ", util::SecretString("r1")); }, "POST",
         "https://h/api/v1/auth/logout", R"({"refreshToken":"r1"})", std::nullopt, json},
        {"logout of every session", [](const KeldrowClient& c) { c.logoutAll(base, "tok"); }, "POST",
         "https://h/api/v1/auth/logout-all", "", bearer, json},
        {"verifier key without a token",
         [](const KeldrowClient& c) { c.fetchJwtVerifierPublicKey("https://h/pki/"); }, "GET",
         "https://h/pki/api/v1/auth/public-key", std::nullopt, std::nullopt, std::nullopt},
        {"device start with the client id alone",
         [](const KeldrowClient& c) { c.startDeviceAuthorization("https://h/pki", "keldrow-cli", ""); },
         "POST", "https://h/pki/oauth/device_authorization", "client_id=keldrow-cli", std::nullopt, form},
        {"device start with a scope",
         [](const KeldrowClient& c) { c.startDeviceAuthorization(base, "keldrow-cli", "read write"); },
         "POST", "https://h/oauth/device_authorization", "client_id=keldrow-cli&scope=read+write",
         std::nullopt, form},
        {"device start with a blank scope",
         [](const KeldrowClient& c) { c.startDeviceAuthorization(base, "keldrow-cli", "   "); }, "POST",
         "https://h/oauth/device_authorization", "client_id=keldrow-cli", std::nullopt, form},
        {"device poll with a code that needs encoding",
         [](const KeldrowClient& c) {
             // The code is form encoded like a query value, so "a b/c" travels as a+b%2Fc. The
             // body is compared as text, which fixes the order of its three fields too.
             c.exchangeDeviceCode(base, "keldrow-cli", util::SecretString("a b/c"));
         },
         "POST", "https://h/oauth/token",
         "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=a+b%2Fc"
         "&client_id=keldrow-cli",
         std::nullopt, form},
        {"device poll without a code",
         [](const KeldrowClient& c) { c.exchangeDeviceCode(base, "", util::SecretString()); }, "POST",
         "https://h/oauth/token",
         "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=&client_id=",
         std::nullopt, form},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The transport is shared by all rows, so the record of the previous row has to go before
        // the count below means anything.
        transport.sent.clear();
        // One answer is enough for a GET as well: a 500 is an answer and is not retried, unlike
        // the broken connections in the retry test at the end.
        transport.script = {testing::answer(500, "")};
        try {
            c.call(client);
        } catch (const std::exception&) {
            // the scripted refusal (or a device poll's undecodable body); only the request matters here
        }
        // Also catches an operation that failed before sending, whose exception was swallowed
        // above. It has to be an ASSERT because front() on an empty list is undefined.
        ASSERT_EQ(transport.sent.size(), 1u);
        const HttpRequest& sent = transport.sent.front();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.uri(), c.uri);
        // Both sides are optional, so this tells a missing body from an empty one; the two headers
        // below are compared in the same way.
        EXPECT_EQ(sent.body, c.body);
        EXPECT_EQ(sent.header("Authorization"), c.authorization);
        EXPECT_EQ(sent.header("Content-Type"), c.contentType);
        // The value is made by the client and not known here, so only its length is checked: 36
        // characters, as in the hyphenated text of a UUID. The header must be present, since the
        // optional is dereferenced.
        EXPECT_EQ(sent.header("X-Keldrow-Correlation-Id")->size(), 36u);
        // The timeout given to the client's constructor reaches each request unchanged.
        EXPECT_EQ(sent.timeout, 60s);
    }
}

// Invalid arguments must surface as ArgumentError with an exact message and without any traffic.
// Tokens, scopes, names, versions and base URLs are each covered by at least one row.
TEST_F(KeldrowClientOperationsTest, RefusesBeforeSending) {
    // The tail shared by the team and environment messages; the row puts the name of the offending
    // part in front.
    const std::string scopePattern = " must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]";
    const std::vector<std::pair<std::string, std::function<void(const KeldrowClient&)>>> cases = {
        {"accessToken must not be blank", [](const KeldrowClient& c) { c.logoutAll(base, ""); }},
        {"accessToken must not be blank",
         [](const KeldrowClient& c) { c.resetUserCredential(base, " ", "u"); }},
        {"accessToken must not be blank", [](const KeldrowClient& c) { c.listUsers(base, "\t"); }},
        {"team" + scopePattern,
         [](const KeldrowClient& c) {
             // The text a..b fits the quoted pattern and is refused all the same, so the pattern
             // in the message is not the whole rule for a scope part.
             c.retireApplicationRoot(base, "tok", "a..b", "e", 0, 0, std::nullopt);
         }},
        {"environment" + scopePattern,
         [](const KeldrowClient& c) { c.revokeApplicationRoot(base, "tok", "ops", "prod eu", 0, 0, "r"); }},
        {"commonName is required",
         [](const KeldrowClient& c) {
             // An absent name is reported as required. The two empty texts after it raise no
             // complaint of their own.
             c.setupApplicationRoot(base, "tok", std::nullopt, std::nullopt, "", "");
         }},
        {"commonName must be at most 200 characters",
         [](const KeldrowClient& c) {
             // One character over the limit; the table of accepted requests holds the matching
             // case with exactly 200.
             c.setupApplicationRoot(base, "tok", std::nullopt, std::string(201, 'c'), "", "");
         }},
        {"expectedVersion must be non-negative",
         [](const KeldrowClient& c) { c.completeApplicationRootSetup(base, "tok", std::nullopt, -1); }},
        {"baseUrl must use HTTPS unless it targets localhost",
         [](const KeldrowClient& c) { c.login("http://h", "u", util::SecretString("p")); }},
        {"baseUrl must be an origin without credentials, query, or fragment",
         [](const KeldrowClient& c) { c.startDeviceAuthorization("https://h?", "keldrow-cli", ""); }},
        {"baseUrl must not be blank",
         [](const KeldrowClient& c) { c.exchangeDeviceCode(" ", "keldrow-cli", util::SecretString("d")); }},
        {"baseUrl must not be blank",
         [](const KeldrowClient& c) { c.currentIntermediate("", "tok", "t", "e"); }},
    };
    // Only ArgumentError is caught. Any other exception leaves the loop and fails the test, so a
    // refusal of the wrong kind cannot pass unnoticed.
    for (const auto& [message, call] : cases) {
        SCOPED_TRACE(message);
        try {
            call(client);
            ADD_FAILURE() << "sent";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), message);
        }
        // The record is never cleared in this test, so it must stay empty across all rows, not
        // just the current one.
        EXPECT_TRUE(transport.sent.empty());
    }
}

// A success status with an empty body is still about a leaf that exists. The failure therefore has
// to carry the leaf's id, so that the caller can find it again instead of issuing another one.
TEST_F(KeldrowClientOperationsTest, AnEmptyLeafAnswerNamesTheLeafItIsAbout) {
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"Keldrow leaf response carried an empty artifact archive.",
         [&] { client.generateLeaf(base, "tok", {}); }},
        {"Leaf artifact download returned an empty response.",
         [&] { client.downloadLeafArtifact(base, "tok", someId, "BOTH", std::nullopt); }},
    };
    for (const auto& [message, call] : cases) {
        SCOPED_TRACE(message);
        // Both operations get the same answer. Its header names the leaf for generateLeaf, while
        // downloadLeafArtifact also knows the id from its own argument.
        transport.script = {testing::answer(201, "", {{"X-Keldrow-Issuance-Id", someId.toString()}})};
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const KeldrowIssuedLeafException& empty) {
            EXPECT_EQ(empty.what(), message);
            // The id is compared as a value, apart from the message, because the message does not
            // contain it.
            EXPECT_EQ(empty.issuanceId(), someId);
        }
    }
}

// Builds the failure a transport reports when an answer breaks off: the status and headers that
// did arrive travel inside the exception, so the client can still read them. The phase is fixed to
// BODY, also for rows labelled as a cut in the head; what sets those apart is the headers passed
// in.
std::exception_ptr cutAfter(int status, HttpHeaders headers) {
    // The head is held by a shared pointer, so it outlives this function for as long as a copy of
    // the exception does.
    auto head = std::make_shared<HttpResponse>();
    head->status = status;
    head->headers = std::move(headers);
    return std::make_exception_ptr(HttpAnswerCutException(
        "Request to h timed out while its answer's body was read", head, RequestPhase::BODY));
}

// Once the answer named the new leaf, an answer that broke off anywhere after
// (in its head or its body) leaves an issued leaf, which the failure names; a
// successful answer without a usable id leaves one nobody can name; before the
// status line, nothing is known to be issued.
TEST_F(KeldrowClientOperationsTest, ALeafAnswerIsReadForItsIssuanceAsFarAsItCame) {
    const std::string id = someId.toString();
    // Each outcome stands for one way out of generateLeaf: ISSUED is a normal return, CUT_OFF an
    // issued leaf exception, UNIDENTIFIED, UNAVAILABLE and REFUSED the unidentified, unavailable
    // and HTTP exceptions, and NOT_AN_ISSUANCE a client exception that is none of these.
    enum class Outcome { ISSUED, CUT_OFF, UNIDENTIFIED, UNAVAILABLE, REFUSED, NOT_AN_ISSUANCE };
    struct Case {
        std::string label;
        // What the transport does with the request: return a response, or throw the stored
        // exception.
        std::variant<HttpResponse, std::exception_ptr> answer;
        Outcome outcome;
        // The two layers give three states. An empty outer optional means no call, an outer value
        // holding none means the observer is told that the leaf has no usable id, and a full one
        // means it is told that id.
        std::optional<std::optional<util::Uuid>> told;  // none: the observer is not told
        // Compared only for CUT_OFF and UNIDENTIFIED; the other rows leave it empty.
        std::string message;
    };
    // The status is weighed before the id: with 409 or 302 an id header is ignored and the
    // observer hears nothing. With 200 or 201 the header name matches in any case, a repeated
    // equal id is accepted, and two different ids count as an invalid one, even if one of them is
    // the right one.
    const std::vector<Case> cases{
        {"whole", testing::answer(201, "PK", {{"X-Keldrow-Issuance-Id", id}}), Outcome::ISSUED, someId, ""},
        {"body cut", cutAfter(201, {{"x-keldrow-issuance-id", id}}), Outcome::CUT_OFF, someId,
         "Keldrow leaf response ended before its artifact archive did."},
        {"head cut after the id line", cutAfter(201, {{"X-Keldrow-Issuance-Id", id}}), Outcome::CUT_OFF,
         someId, "Keldrow leaf response ended before its artifact archive did."},
        {"whole, no id header", testing::answer(201, "PK"), Outcome::UNIDENTIFIED,
         std::optional<util::Uuid>{}, "Keldrow leaf response was missing its issuance identifier."},
        {"whole, an id that is no UUID", testing::answer(201, "PK", {{"X-Keldrow-Issuance-Id", "`x` $(id)"}}),
         Outcome::UNIDENTIFIED, std::optional<util::Uuid>{},
         "Keldrow leaf response contained an invalid issuance identifier."},
        {"body cut, no id header", cutAfter(201, {}), Outcome::UNIDENTIFIED, std::optional<util::Uuid>{},
         "Keldrow leaf response was missing its issuance identifier."},
        {"head cut before any id line", cutAfter(200, {{"Content-Type", "application/zip"}}),
         Outcome::UNIDENTIFIED, std::optional<util::Uuid>{},
         "Keldrow leaf response was missing its issuance identifier."},
        {"body cut, an id that is no UUID", cutAfter(201, {{"X-Keldrow-Issuance-Id", "not-a-uuid"}}),
         Outcome::UNIDENTIFIED, std::optional<util::Uuid>{},
         "Keldrow leaf response contained an invalid issuance identifier."},
        {"a refusal cut", cutAfter(409, {{"X-Keldrow-Issuance-Id", id}}), Outcome::UNAVAILABLE, std::nullopt,
         ""},
        {"a refusal with an id", testing::answer(409, "{}", {{"X-Keldrow-Issuance-Id", id}}),
         Outcome::REFUSED, std::nullopt, ""},
        {"no status line at all", std::make_exception_ptr(HttpIoException("connection reset")),
         Outcome::UNAVAILABLE, std::nullopt, ""},
        {"two ids that differ",
         testing::answer(
             201, "PK",
             {{"X-Keldrow-Issuance-Id", util::Uuid::random().toString()}, {"X-Keldrow-Issuance-Id", id}}),
         Outcome::UNIDENTIFIED, std::optional<util::Uuid>{},
         "Keldrow leaf response contained an invalid issuance identifier."},
        {"the same id twice",
         testing::answer(201, "PK", {{"X-Keldrow-Issuance-Id", id}, {"x-keldrow-issuance-id", id}}),
         Outcome::ISSUED, someId, ""},
        {"a redirect with an id and an archive", testing::answer(302, "PK", {{"X-Keldrow-Issuance-Id", id}}),
         Outcome::NOT_AN_ISSUANCE, std::nullopt, ""},
        {"a redirect cut after its id", cutAfter(302, {{"X-Keldrow-Issuance-Id", id}}), Outcome::UNAVAILABLE,
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        transport.script = {c.answer};
        // Lives outside the try block so that what the observer was told can still be checked
        // after generateLeaf has thrown.
        std::vector<std::optional<util::Uuid>> told;
        const auto answered = [&](const std::optional<util::Uuid>& issuance) { told.push_back(issuance); };
        try {
            // The observer is the optional last argument; other tests here call generateLeaf
            // without it.
            const LeafArtifactDownload download = client.generateLeaf(base, "tok", {}, answered);
            EXPECT_EQ(c.outcome, Outcome::ISSUED);
            EXPECT_EQ(download.issuanceId(), someId);
        } catch (const KeldrowIssuedLeafException& issued) {
            EXPECT_EQ(c.outcome, Outcome::CUT_OFF);
            EXPECT_EQ(issued.what(), c.message);
            EXPECT_EQ(issued.issuanceId(), someId);
            // Separates an archive that broke off from one that arrived empty, since both are
            // reported with the same exception type.
            EXPECT_TRUE(issued.cutOff());
            // The transport's own reason must survive as a cause in the chain, because the message
            // of the outer exception does not mention the timeout.
            EXPECT_NE(util::describeChain(issued).find("timed out while its answer's body was read"),
                      std::string::npos);
        } catch (const KeldrowUnidentifiedLeafException& unidentified) {
            EXPECT_EQ(c.outcome, Outcome::UNIDENTIFIED);
            EXPECT_EQ(unidentified.what(), c.message);
        } catch (const KeldrowUnavailableException&) {
            // Reached by three rows: a refusal and a redirect that were cut, and a connection that
            // failed before any status line. None of them shows that a leaf was issued.
            EXPECT_EQ(c.outcome, Outcome::UNAVAILABLE);
        } catch (const KeldrowHttpException&) {
            EXPECT_EQ(c.outcome, Outcome::REFUSED);
        } catch (const KeldrowClientException&) {
            // The complete redirect ends here. Handlers are tried from top to bottom, so this
            // general one must stay last or it could take failures meant for the specific ones.
            EXPECT_EQ(c.outcome, Outcome::NOT_AN_ISSUANCE);
        }
        // Exactly one call or none. ASSERT protects the front() below from an empty list.
        ASSERT_EQ(told.size(), c.told ? 1U : 0U);
        if (c.told) {
            EXPECT_EQ(told.front(), *c.told);
        }
    }
}

// The observer hears of the leaf from the transport, while the answer is still
// on its way, and only once.
TEST_F(KeldrowClientOperationsTest, TheIssuanceIsToldAsSoonAsTheHeadNamesIt) {
    // A transport that reports a growing head the way a slow answer would: first without the id,
    // then with it, then complete. The local name hides the fixture's transport, which this test
    // does not use.
    struct HeadFirst : KeldrowHttpTransport {
        // Runs between two reports, at moments when send has not returned yet. It must be set
        // before the request is made, because calling an empty std::function throws.
        std::function<void()> whileReading;
        HttpResponse send(const HttpRequest& request, BodyKind) override {
            HttpResponse head{201, {{"Content-Type", "application/zip"}}, ""};
            // A 201 without an id is not reported as an unnamed leaf yet, as the id line may still
            // follow; the second argument says whether the head is complete.
            request.onHead(head, false);
            whileReading();
            head.headers.emplace_back("X-Keldrow-Issuance-Id", someId.toString());
            request.onHead(head, false);
            whileReading();
            // The complete head repeats an id that has been told already and must not cause a
            // second call.
            request.onHead(head, true);
            // Ends the answer in its body, so the call fails although the leaf is known. This
            // never returns, which is why send needs no return statement after it.
            std::rethrow_exception(cutAfter(201, head.headers));
        }
    } transport;
    const KeldrowClient headFirst{transport, 60s, [](std::chrono::milliseconds) {}};
    std::vector<std::optional<util::Uuid>> told;
    std::vector<std::size_t> seen;
    // Notes how many calls the observer has had at each pause, which is what proves the timing and
    // not just the final result.
    transport.whileReading = [&] { seen.push_back(told.size()); };
    EXPECT_THROW(headFirst.generateLeaf(base, "tok", {},
                                        [&](const std::optional<util::Uuid>& id) { told.push_back(id); }),
                 KeldrowIssuedLeafException);
    // Nothing had been told after the first report and one id after the second, so the news came
    // while send was still running.
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
    // Still a single entry after the complete head and the cut, both of which name the same leaf
    // again.
    EXPECT_EQ(told, (std::vector<std::optional<util::Uuid>>{someId}));
}

// A later id line that names another leaf takes the name back: the observer
// hears of the leaf, then of none.
TEST_F(KeldrowClientOperationsTest, ASecondIdLineThatDiffersUnnamesTheLeaf) {
    // Reports a head with one id and then the same head with a second, different id line, before
    // the answer breaks off.
    struct TwoIds : KeldrowHttpTransport {
        HttpResponse send(const HttpRequest& request, BodyKind) override {
            HttpResponse head{201, {{"X-Keldrow-Issuance-Id", util::Uuid::random().toString()}}, ""};
            request.onHead(head, false);
            // A fresh random id, so it differs from the first for all practical purposes; an equal
            // one would leave the leaf named.
            head.headers.emplace_back("X-Keldrow-Issuance-Id", util::Uuid::random().toString());
            request.onHead(head, false);
            std::rethrow_exception(cutAfter(201, head.headers));
        }
    } transport;
    const KeldrowClient twoIds{transport, 60s, [](std::chrono::milliseconds) {}};
    std::vector<std::optional<util::Uuid>> told;
    EXPECT_THROW(twoIds.generateLeaf(base, "tok", {},
                                     [&](const std::optional<util::Uuid>& id) { told.push_back(id); }),
                 KeldrowUnidentifiedLeafException);
    // One call for the name and one for its withdrawal. The cut that follows brings no third call,
    // since nothing changed after the second report.
    ASSERT_EQ(told.size(), 2U);
    EXPECT_TRUE(told[0].has_value());
    EXPECT_FALSE(told[1].has_value());
}

// The phase of the last attempt's failure decides the failure, and only a
// request that may have arrived carries the change it asked for.
TEST_F(KeldrowClientOperationsTest, AFailureKeepsHowFarItsRequestGot) {
    // Never passed to the client: an operation finds it through PendingServerChange::current(), so
    // it only has to be alive while the request is sent. It stays in scope to the end of the test.
    const PendingServerChange pending("retired the Root", "Run `keldrow ca root list`.");
    struct Case {
        std::string label;
        std::exception_ptr failure;
        RequestPhase phase;
        bool unreadable;
    };
    // Used by the last row only, where the status line had been read before the rest of the head
    // was refused.
    auto head = std::make_shared<HttpResponse>();
    head->status = 201;
    // The rows follow the request on its way, from no connection to a status line read. An
    // HttpIoException given no phase counts as NOT_CONNECTED, and an unreadable answer without a
    // head as WRITTEN, because something did come back.
    const std::vector<Case> cases{
        {"no connection", std::make_exception_ptr(HttpIoException("refused")), RequestPhase::NOT_CONNECTED,
         false},
        {"the write broke",
         std::make_exception_ptr(HttpIoException("reset", nullptr, RequestPhase::CONNECTED)),
         RequestPhase::CONNECTED, false},
        {"written, nothing back",
         std::make_exception_ptr(HttpIoException("eof", nullptr, RequestPhase::WRITTEN)),
         RequestPhase::WRITTEN, false},
        {"no status line read", std::make_exception_ptr(HttpUnreadableAnswerException("bare LF")),
         RequestPhase::WRITTEN, true},
        {"a head refused after its status line",
         std::make_exception_ptr(HttpAnswerCutException("refused", head, RequestPhase::STATUS_LINE, true)),
         RequestPhase::STATUS_LINE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // One failure per row is enough, as retiring a root is a POST and is not repeated.
        transport.script = {c.failure};
        try {
            client.retireApplicationRoot(base, "tok", "team", "env", 0, 0, std::nullopt);
            ADD_FAILURE() << "answered";
        } catch (const KeldrowUnavailableException& unavailable) {
            EXPECT_EQ(unavailable.phase(), c.phase);
            EXPECT_EQ(unavailable.unreadable(), c.unreadable);
            // Relies on the phases being declared in the order a request passes through them. A
            // broken write (CONNECTED) is below WRITTEN and so counts as not arrived.
            EXPECT_EQ(unavailable.mayHaveArrived(), c.phase >= RequestPhase::WRITTEN);
            // The change is attached exactly when the request may have arrived. ASSERT stops the
            // test on a mismatch, and the null check below covers the rows without a change.
            ASSERT_EQ(unavailable.change() != nullptr, unavailable.mayHaveArrived());
            if (unavailable.change()) {
                EXPECT_EQ(unavailable.change()->mayHave, "retired the Root");
            }
        }
    }
    // A reading carries no change, whatever the command holds.
    transport.script = {std::make_exception_ptr(HttpIoException("eof", nullptr, RequestPhase::WRITTEN)),
                        std::make_exception_ptr(HttpIoException("eof", nullptr, RequestPhase::WRITTEN)),
                        std::make_exception_ptr(HttpIoException("eof", nullptr, RequestPhase::WRITTEN))};
    try {
        // This is a GET, which is tried again after a broken connection, hence the three scripted
        // failures. The pending change is still alive here, so the null pointer below is owed to
        // the kind of request and not to its absence.
        client.applicationRoot(base, "tok", "team", "env");
        ADD_FAILURE() << "answered";
    } catch (const KeldrowUnavailableException& unavailable) {
        EXPECT_TRUE(unavailable.mayHaveArrived());
        EXPECT_EQ(unavailable.change(), nullptr);
    }
}

// Pending changes nest like scopes: creating one makes it current, and destroying it brings back
// the one around it. The test walks from none to outer, inner, outer and none again.
TEST(PendingServerChangeTest, TheInnermostIsCarriedAndAnAnswerHoldIsTakenOnlyWhenAsked) {
    EXPECT_EQ(PendingServerChange::current(), nullptr);
    {
        PendingServerChange outer("a", "check a");
        // Only the outer change asks for a hold; the inner one never does, which is what the two
        // halves of the test compare.
        outer.holdFromAnswer();
        {
            PendingServerChange inner("b", "check b");
            ASSERT_NE(PendingServerChange::current(), nullptr);
            EXPECT_EQ(PendingServerChange::current()->mayHave, "b");
            // The answer goes to the current change, here the inner one. It did not ask for a
            // hold, so there is none to take.
            PendingServerChange::current()->answered();
            EXPECT_FALSE(inner.takeAnswerHold().has_value());
        }
        EXPECT_EQ(PendingServerChange::current()->mayHave, "a");
        // The answer noted in the inner scope must not count for the outer change, even though
        // that one did ask.
        EXPECT_FALSE(outer.takeAnswerHold().has_value());
        PendingServerChange::current()->answered();
        // Taking hands the hold over to the caller, so a second attempt two lines further down
        // finds nothing.
        auto hold = outer.takeAnswerHold();
        EXPECT_TRUE(hold.has_value());
        EXPECT_FALSE(outer.takeAnswerHold().has_value());
        // The notice is put together from both constructor texts: "a" completes "the server may
        // have" and "check a" follows as the advice. A first text therefore has to read well after
        // "may have".
        EXPECT_EQ(PendingServerChange::noticeText(*PendingServerChange::current()),
                  "Its request had been sent, so the server may have a. check a");
    }
    EXPECT_EQ(PendingServerChange::current(), nullptr);
}

TEST_F(KeldrowClientOperationsTest, AnArtifactDownloadCutOffNamesTheLeaf) {
    // The head has no issuance id on purpose, so the id in the failure can only come from the
    // argument of the call.
    transport.script = {cutAfter(200, {{"Content-Type", "application/zip"}})};
    try {
        client.downloadLeafArtifact(base, "tok", someId, "BOTH", std::nullopt);
        ADD_FAILURE() << "accepted";
    } catch (const KeldrowIssuedLeafException& cut) {
        EXPECT_STREQ(cut.what(), "Leaf artifact download ended before its archive did.");
        EXPECT_EQ(cut.issuanceId(), someId);
        EXPECT_TRUE(cut.cutOff());
    }
    // With a refusing status the cut answer says nothing about an archive, so the failure is the
    // general one and names no leaf.
    transport.script = {cutAfter(404, {})};
    EXPECT_THROW(client.downloadLeafArtifact(base, "tok", someId, "BOTH", std::nullopt),
                 KeldrowUnavailableException);
}

// A line that breaks the rules is refused as soon as it is whole, keeping what
// came before it; a line cut short is not refused.
TEST(ScanHeadTest, RefusesALineThatBreaksTheRulesAndKeepsTheLinesBefore) {
    // Here refused means that a line broke the rules, whole that the blank line ending the head
    // was seen, and headers counts the lines kept. A status of none means that not even the status
    // line could be used.
    struct Case {
        std::string label;
        std::string raw;
        bool refused;
        bool whole;
        std::optional<int> status;
        std::size_t headers;
    };
    const std::string status = "HTTP/1.1 201 Created\r\n";
    const std::string id = "X-Keldrow-Issuance-Id: 6f96e3a8-5b0d-4f47-9f3e-0b1b3c5d7e9f\r\n";
    // A head that is merely incomplete is neither refused nor whole, so a reader can wait for
    // more. For example, status + id + "X-No" gives 201 with one header and no refusal, while the
    // same start followed by a folded line is refused and still keeps that header.
    const std::vector<Case> cases{
        {"a whole head", status + id + "\r\n", false, true, 201, 1},
        {"a line cut short", status + id + "X-No", false, false, 201, 1},
        {"a status line cut short", "HTTP/1.1 20", false, false, std::nullopt, 0},
        {"a bare LF status line", "HTTP/1.1 201 Created\n" + id, true, false, std::nullopt, 0},
        {"a bare LF header line", status + "A: 1\n", true, false, 201, 0},
        {"an escape in a value", status + id + "X-Note: a\x1b[2Jb\r\n", true, false, 201, 1},
        {"DEL in a value", status + id + "X-Note: a\x7f\r\n", true, false, 201, 1},
        {"a tab in a value reads", status + "X-Note: a\tb\r\n\r\n", false, true, 201, 1},
        {"text past 0x7F reads", status + "X-Note: caf\xc3\xa9\r\n\r\n", false, true, 201, 1},
        {"a blank before the colon", status + id + "X-Note : v\r\n", true, false, 201, 1},
        {"a line without a colon", status + id + "Bad Header Line\r\n", true, false, 201, 1},
        {"a folded line", status + id + " more\r\n", true, false, 201, 1},
        {"a control in the reason", "HTTP/1.1 201 Cre\x1b\r\n", true, false, std::nullopt, 0},
        {"no status", "SSH-2.0-x\r\n", true, false, std::nullopt, 0},
        {"a line past the bound", status + id + "X-Pad: " + std::string(9000, 'a') + "\r\n", true, false, 201,
         1},
        {"a line past the bound, not yet ended", status + "X-Pad: " + std::string(9000, 'a'), true, false,
         201, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const HeadScan scan = scanHead(c.raw);
        EXPECT_EQ(scan.refused, c.refused);
        EXPECT_EQ(scan.whole, c.whole);
        // The ASSERT makes the dereference of the expected status below valid, because both are
        // then present or both missing.
        ASSERT_EQ(scan.head.has_value(), c.status.has_value());
        if (scan.head) {
            EXPECT_EQ(scan.head->status, *c.status);
            EXPECT_EQ(scan.head->headers.size(), c.headers);
        }
    }
}

// Looks at the content of the head that was read, where the test before looks at the verdict on
// it.
TEST(ScanHeadTest, ReadsTheStatusAndTheWholeHeaderLines) {
    struct Case {
        std::string label;
        std::string raw;
        std::optional<int> status;
        HttpHeaders headers;
    };
    // A line counts only once its CRLF has arrived, so a status cut at "201 Crea" gives nothing
    // although the number is already visible. The reason may be missing, blanks and tabs around a
    // value are dropped, and reading stops at the first bad line: in the row with "no colon", A is
    // kept and B is never read.
    const std::vector<Case> cases{
        {"nothing", "", std::nullopt, {}},
        {"a status line cut", "HTTP/1.1 201 Crea", std::nullopt, {}},
        {"no status", "HTTP/1.1 2x1 OK\r\n", std::nullopt, {}},
        {"not HTTP", "SSH-2.0-x\r\n", std::nullopt, {}},
        {"a status line alone", "HTTP/1.1 201\r\n", 201, {}},
        {"a header line cut", "HTTP/1.1 201 Created\r\nX-Keldrow-Issuance-Id: 6f96", 201, {}},
        {"whole lines, blanks around the value",
         "HTTP/1.1 201 Created\r\nContent-Type: application/zip\r\nX-Keldrow-Issuance-Id: \t abc "
         "\r\nContent-Le",
         201,
         {{"Content-Type", "application/zip"}, {"X-Keldrow-Issuance-Id", "abc"}}},
        {"a whole head", "HTTP/1.0 200 OK\r\nA: 1\r\n\r\nbody", 200, {{"A", "1"}}},
        {"a line that is no header ends it",
         "HTTP/1.1 200 OK\r\nA: 1\r\nno colon\r\nB: 2\r\n",
         200,
         {{"A", "1"}}},
        {"a folded line ends it", "HTTP/1.1 200 OK\r\nA: 1\r\n  more\r\nB: 2\r\n", 200, {{"A", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto head = scanHead(c.raw).head;
        ASSERT_EQ(head.has_value(), c.status.has_value());
        if (head) {
            EXPECT_EQ(head->status, *c.status);
            // The whole list is compared, so the order of the lines and the spelling of the names
            // count too.
            EXPECT_EQ(head->headers, c.headers);
        }
    }
}

// A request that changes something may have taken effect although its answer was lost, so
// repeating it could, for example, issue a second leaf. A GET can be repeated without that effect.
TEST_F(KeldrowClientOperationsTest, SendsPostsOnceAndRetriesGets) {
    const auto ioFailure = [] { return std::make_exception_ptr(HttpIoException("connection reset")); };
    // Two failures and then an answer: the ping succeeds on its third attempt, and the caller sees
    // nothing of the first two.
    transport.script = {ioFailure(), ioFailure(), testing::answer(200, R"({"message":"pong"})")};
    EXPECT_EQ(client.ping(base, "tok")->message, "pong");
    EXPECT_EQ(transport.sent.size(), 3u);

    // Covers a form POST, a JSON POST and the removal of a user, so the rule is not tied to one
    // kind of body or operation.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { client.exchangeDeviceCode(base, "keldrow-cli", util::SecretString("d")); },
             [&] { client.generateLeaf(base, "tok", {}); },
             [&] { client.deleteUser(base, "tok", someId, {}); },
         }) {
        transport.sent.clear();
        // This failure has the phase NOT_CONNECTED, so these operations are not repeated even when
        // the request never reached the server.
        transport.script = {ioFailure()};
        EXPECT_THROW(call(), KeldrowUnavailableException);
        EXPECT_EQ(transport.sent.size(), 1u);
    }
}

}  // namespace
}  // namespace keldrow::client
