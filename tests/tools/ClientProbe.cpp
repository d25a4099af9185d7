// A test driver of the server client, run by the end-to-end tests against the
// test PKI server. It prints one JSON object: what came back, or the failure.
//
//   keldrow_client_probe request METHOD URL [--token T] [--json BODY] [--form BODY]
//                        [--bytes] [--trust system|tofu=PIN|store=PATH] [--timeout-ms N]
//                        [--sink ACTION] [--connections CONFIG_JSON]
//       sends one request through the real pipeline and transport;
//       prints {"status", "correlationId", "body"} (the body in hex with --bytes).
//
//   keldrow_client_probe op NAME BASE_URL [--token T] [--arg KEY=VALUE ...] [--body JSON]
//                        [--trust ...] [--timeout-ms N]
//       calls the client operation NAME; a request record comes from --body, the
//       other arguments from --arg (an argument not given is absent or empty);
//       prints {"result": ...}: the decoded answer, null for none, the body in
//       hex for a download.
//
//   keldrow_client_probe session NAME BASE_URL --home DIR [--arg ...] [--body JSON] [--trust ...]
//                        [--log FILE] [--diag] [--sink ACTION]
//       calls the client operation NAME through the command session service,
//       with the session stored in DIR/session.json for the scope of the
//       arguments team and environment and the verifier keys under DIR/keys;
//       prints {"result": ...}. Two names are not operations: "enrol" signs in
//       with the arguments username and password and stores the server's
//       verifier key and the session as sign-in does; "clear" removes the
//       scope's session. --log writes the log lines (from DEBUG) to FILE,
//       --diag turns the token diagnostics on.
//
// With --connections CONFIG_JSON the trust profiles come from that connection
// file, read through the real connection store, as the program reads them.
//
// With --sink, a failure goes to the failure sink under ACTION instead, which
// prints it to the console as a command would.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cli/config/CliConnectionStore.h"
#include "cli/console/CliUx.h"
#include "cli/session/CliJwtVerifierPublicKeyStore.h"
#include "cli/session/CommandSessionService.h"
#include "cli/session/JwtAccessTokenValidator.h"
#include "cli/session/TokenSessionStore.h"
#include "client/KeldrowClient.h"
#include "client/KeldrowHttpException.h"
#include "client/KeldrowTlsTransport.h"
#include "client/KeldrowUnavailableException.h"
#include "client/tls/persistence/TlsTrustProfileStore.h"
#include "util/Log.h"
#include "util/Record.h"
#include "util/Text.h"

using namespace keldrow;

namespace {

using client::KeldrowClient;
namespace contract = cert::api::contract;

// Builds the object printed in place of a result. Its "failure" key is how a test tells the two
// apart, since the exit status is 0 in both cases. The argument must be the caught reference, not
// a copy, or the casts below could not see the derived type.
util::Json describeFailure(const std::exception& e) {
    util::Json out = util::Json::object();
    out["failure"] = util::typeName(e);
    out["message"] = e.what();
    out["chain"] = util::describeChain(e);
    // The two type checks are independent and each adds its own keys, so a failure of another type
    // has just the three general ones.
    if (const auto* unavailable = dynamic_cast<const client::KeldrowUnavailableException*>(&e)) {
        out["attempts"] = unavailable->attempts();
    }
    if (const auto* http = dynamic_cast<const client::KeldrowHttpException*>(&e)) {
        out["statusCode"] = http->statusCode();
        out["errorCode"] = util::writeJson(http->errorCode());
        out["errorMessage"] = util::writeJson(http->errorMessage());
        out["correlationId"] = http->correlationId();
        out["uri"] = http->uri();
    }
    return out;
}

// Writes to stderr, so stdout stays free for the JSON object. The returned 1 becomes the exit
// status, which sets a wrong command line apart from a failed call.
int usage() {
    std::cerr
        << "usage: keldrow_client_probe request METHOD URL [--token T] [--json BODY] [--form BODY] "
           "[--bytes] [--trust system|tofu=PIN|store=PATH] [--timeout-ms N] [--sink ACTION] [--connections "
           "CONFIG_JSON]\n"
           "       keldrow_client_probe op NAME BASE_URL [--token T] [--arg KEY=VALUE ...] [--body JSON] "
           "[--trust ...] [--timeout-ms N]\n"
           "       keldrow_client_probe session NAME|enrol|clear BASE_URL --home DIR [--arg KEY=VALUE ...] "
           "[--body JSON] [--trust ...] [--log FILE] [--diag] [--sink ACTION]\n";
    return 1;
}

// One operation call: the base URL, the token and the named arguments.
struct Call {
    // Held by reference, so the client must outlive the Call. Both places that build one do so
    // while the client in main is still alive.
    const KeldrowClient& client;
    std::string baseUrl;
    // Empty when no --token was given; the operations that need no token do not read it.
    std::string token;
    std::map<std::string, std::string> args;
    // Absent when there was no --body, which record() reports, as opposed to a body that is given
    // but empty.
    std::optional<std::string> body;

    // Keeps a missing argument apart from an empty one: "--arg reason=" gives an empty string, no
    // --arg at all gives nullopt. The accessors below differ in whether they keep that
    // distinction.
    std::optional<std::string> optText(const std::string& key) const {
        const auto found = args.find(key);
        return found == args.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    // Here a missing argument becomes an empty string, so the operation is still called. A test
    // can thus see how the client treats an empty value.
    std::string text(const std::string& key) const { return optText(key).value_or(""); }
    std::optional<std::string_view> view(const std::string& key) const {
        // The lookup is repeated instead of calling optText, because a view of that temporary copy
        // would dangle. This view points into args and is valid as long as the Call is.
        const auto found = args.find(key);
        return found == args.end() ? std::nullopt : std::optional<std::string_view>(found->second);
    }
    util::Uuid uuid(const std::string& key) const { return util::Uuid::parse(text(key)); }
    // A missing argument arrives as an empty string, for which stoll throws std::invalid_argument,
    // so a number is in effect required. The failure is then printed like one from the client.
    std::int64_t number(const std::string& key) const { return std::stoll(text(key)); }
    util::SecretString secret(const std::string& key) const { return util::SecretString(text(key)); }
    // For operations where no secret and an empty secret are different requests; secret() would
    // turn the first into the second.
    std::optional<util::SecretString> optSecret(const std::string& key) const {
        const auto value = optText(key);
        return value ? std::optional<util::SecretString>(util::SecretString(*value)) : std::nullopt;
    }
    // Each half is passed on as absent when its argument is missing, without a check here.
    contract::scope::PkiScope scope() const { return {view("team"), view("environment")}; }
    std::optional<contract::scope::PkiScope> optScope() const {
        // The scope is left out only when both arguments are missing. With team alone the result
        // is a scope whose environment is absent, so a half-filled scope still reaches the client.
        if (!optText("team") && !optText("environment")) {
            return std::nullopt;
        }
        return scope();
    }
    template <class T>
    T record() const {
        // Checked when the operation runs, not while the command line is read, as only the
        // operation knows that it takes a record.
        if (!body) {
            throw std::runtime_error("the operation takes --body");
        }
        return util::readJsonText<T>(*body);
    }
};

template <class T>
util::Json json(const T& value) {
    // One name for the conversion of records, lists and optional values, so that the table entries
    // below read alike whatever the client returns.
    return util::writeJson(value);
}

util::Json bytes(const std::string& body) {
    // A downloaded file can hold any bytes, while a JSON string holds text, so it is written in
    // hex: the two bytes 0x30 0x82 become "3082".
    return util::toHex(body);
}

using Operation = std::function<util::Json(const Call&)>;

// Every operation of the client by name, in the client's order.
const std::map<std::string, Operation>& operations() {
    // Built on the first call and then shared, so an iterator from one call may be compared with
    // end() from another, as the callers do. The lambdas capture nothing and take what they need
    // from the Call, so an entry can run again with a different token. Two entries with the same
    // name would not be reported; one would be dropped.
    static const std::map<std::string, Operation> table = {
        {"applicationCaStatus",
         [](const Call& c) { return json(c.client.applicationCaStatus(c.baseUrl, c.token, c.scope())); }},
        {"applicationRoot",
         [](const Call& c) {
             return json(c.client.applicationRoot(c.baseUrl, c.token, c.text("team"), c.text("environment")));
         }},
        {"assignUserRole",
         [](const Call& c) {
             return json(c.client.assignUserRole(c.baseUrl, c.token, c.uuid("userId"),
                                                 c.record<auth::api::AssignUserRoleRequest>()));
         }},
        {"caCertificateInventory",
         [](const Call& c) { return json(c.client.caCertificateInventory(c.baseUrl, c.token, c.scope())); }},
        {"changePassword",
         [](const Call& c) {
             c.client.changePassword(c.baseUrl, c.token, c.record<client::AuthPasswordChangeRequest>());
             // The client call returns nothing, so the entry supplies a default Json, which is
             // null. The other operations without an answer do the same.
             return util::Json();
         }},
        {"completeApplicationRootSetup",
         [](const Call& c) {
             // optScope lets a test leave out the scope altogether, which scope() could not
             // express. The version has to be given, because number() throws without it.
             return json(c.client.completeApplicationRootSetup(c.baseUrl, c.token, c.optScope(),
                                                               c.number("expectedVersion")));
         }},
        {"createIntermediateRequest",
         [](const Call& c) {
             return json(c.client.createIntermediateRequest(
                 c.baseUrl, c.token, c.record<contract::intermediate::IntermediateProvisioningRequest>()));
         }},
        {"createUser",
         [](const Call& c) {
             return json(c.client.createUser(c.baseUrl, c.token, c.record<auth::api::CreateUserRequest>()));
         }},
        {"currentIntermediate",
         [](const Call& c) {
             return json(
                 c.client.currentIntermediate(c.baseUrl, c.token, c.text("team"), c.text("environment")));
         }},
        {"currentUser", [](const Call& c) { return json(c.client.currentUser(c.baseUrl, c.token)); }},
        {"deleteUser",
         [](const Call& c) {
             c.client.deleteUser(c.baseUrl, c.token, c.uuid("userId"),
                                 c.record<auth::api::DeleteUserRequest>());
             return util::Json();
         }},
        {"downloadApplicationRootCertificate",
         [](const Call& c) {
             return bytes(c.client.downloadApplicationRootCertificate(c.baseUrl, c.token, c.text("team"),
                                                                      c.text("environment")));
         }},
        {"downloadIntermediateCertificate",
         [](const Call& c) {
             return bytes(c.client.downloadIntermediateCertificate(c.baseUrl, c.token, c.text("team"),
                                                                   c.text("environment")));
         }},
        {"downloadIntermediateChain",
         [](const Call& c) {
             return bytes(c.client.downloadIntermediateChain(c.baseUrl, c.token, c.text("team"),
                                                             c.text("environment")));
         }},
        {"downloadLeafArtifact",
         [](const Call& c) {
             // The profile and the password are both optional and stay absent when not given, so
             // the client sees the difference between no password and an empty one.
             return bytes(c.client.downloadLeafArtifact(c.baseUrl, c.token, c.uuid("issuanceId"),
                                                        c.view("outputProfile"),
                                                        c.optSecret("pkcs12Password")));
         }},
        {"downloadLeafCertificate",
         [](const Call& c) {
             return bytes(c.client.downloadLeafCertificate(c.baseUrl, c.token, c.uuid("issuanceId")));
         }},
        {"downloadLeafChain",
         [](const Call& c) {
             return bytes(c.client.downloadLeafChain(c.baseUrl, c.token, c.uuid("issuanceId")));
         }},
        {"exchangeDeviceCode",
         [](const Call& c) {
             // No access token is passed: the device code is what the caller has to show at this
             // point. login, refresh and startDeviceAuthorization are called without one too.
             return json(c.client.exchangeDeviceCode(c.baseUrl, c.text("clientId"), c.secret("deviceCode")));
         }},
        {"fetchJwtVerifierPublicKey",
         [](const Call& c) { return json(c.client.fetchJwtVerifierPublicKey(c.baseUrl)); }},
        {"generateLeaf",
         [](const Call& c) {
             // The answer has two parts, an id and an archive, so it is kept in a local and both
             // are read from it. The result is an object here, not the bare hex string of the
             // other downloads.
             const auto download =
                 c.client.generateLeaf(c.baseUrl, c.token, c.record<contract::leaf::LeafGenerateRequest>());
             const auto archive = download.archive();
             util::Json out = util::Json::object();
             out["issuanceId"] = json(download.issuanceId());
             out["archive"] = util::toHex(std::string(archive.begin(), archive.end()));
             return out;
         }},
        {"getUserCredentialState",
         [](const Call& c) {
             return json(c.client.getUserCredentialState(c.baseUrl, c.token, c.text("username")));
         }},
        {"importSignedIntermediate",
         [](const Call& c) {
             return json(c.client.importSignedIntermediate(
                 c.baseUrl, c.token, c.text("requestId"),
                 c.record<contract::intermediate::IntermediateSignedImportRequest>()));
         }},
        {"importSignedIntermediateByName",
         [](const Call& c) {
             return json(c.client.importSignedIntermediateByName(
                 c.baseUrl, c.token, c.text("team"), c.text("environment"), c.text("name"),
                 c.record<contract::intermediate::IntermediateSignedImportRequest>()));
         }},
        {"intermediateHistory",
         [](const Call& c) {
             return json(
                 c.client.intermediateHistory(c.baseUrl, c.token, c.text("team"), c.text("environment")));
         }},
        {"listCertificateRevocations",
         [](const Call& c) {
             // number() gives 64 bits; the cast makes the narrowing to 32 explicit. The limit must
             // be given, as there is no default here.
             return json(c.client.listCertificateRevocations(c.baseUrl, c.token, c.text("team"),
                                                             c.text("environment"),
                                                             static_cast<std::int32_t>(c.number("limit"))));
         }},
        {"listLeaves",
         [](const Call& c) {
             return json(c.client.listLeaves(c.baseUrl, c.token, c.text("team"), c.text("environment")));
         }},
        {"listUsers", [](const Call& c) { return json(c.client.listUsers(c.baseUrl, c.token)); }},
        {"login",
         [](const Call& c) {
             return json(c.client.login(c.baseUrl, c.text("username"), c.secret("password")));
         }},
        {"logout",
         [](const Call& c) {
             c.client.logout(c.baseUrl, c.token, c.secret("refreshToken"));
             return util::Json();
         }},
        {"logoutAll",
         [](const Call& c) {
             c.client.logoutAll(c.baseUrl, c.token);
             return util::Json();
         }},
        {"pendingIntermediateRequests",
         [](const Call& c) {
             // The name is a filter that may be absent, so it goes through view(); team and
             // environment go through text() and would be sent empty.
             return json(c.client.pendingIntermediateRequests(c.baseUrl, c.token, c.text("team"),
                                                              c.text("environment"), c.view("name")));
         }},
        {"ping", [](const Call& c) { return json(c.client.ping(c.baseUrl, c.token)); }},
        {"refresh",
         [](const Call& c) { return json(c.client.refresh(c.baseUrl, c.secret("refreshToken"))); }},
        {"resetUserCredential",
         [](const Call& c) {
             return json(c.client.resetUserCredential(c.baseUrl, c.token, c.text("username")));
         }},
        {"retireApplicationRoot",
         [](const Call& c) {
             // The two versions have the same type, so swapping them would compile. Their order is
             // the item's own version first, then that of its family, as in the three similar
             // entries below.
             return json(c.client.retireApplicationRoot(c.baseUrl, c.token, c.text("team"),
                                                        c.text("environment"), c.number("expectedVersion"),
                                                        c.number("expectedFamilyVersion"), c.view("reason")));
         }},
        {"retireIntermediate",
         [](const Call& c) {
             return json(c.client.retireIntermediate(
                 c.baseUrl, c.token, c.text("team"), c.text("environment"), c.uuid("intermediateId"),
                 c.number("expectedVersion"), c.number("expectedFamilyVersion"), c.view("reason")));
         }},
        {"revokeApplicationRoot",
         [](const Call& c) {
             return json(c.client.revokeApplicationRoot(c.baseUrl, c.token, c.text("team"),
                                                        c.text("environment"), c.number("expectedVersion"),
                                                        c.number("expectedFamilyVersion"), c.view("reason")));
         }},
        {"revokeIntermediate",
         [](const Call& c) {
             return json(c.client.revokeIntermediate(
                 c.baseUrl, c.token, c.text("team"), c.text("environment"), c.uuid("intermediateId"),
                 c.number("expectedVersion"), c.number("expectedFamilyVersion"), c.view("reason")));
         }},
        {"revokeLeaf",
         [](const Call& c) {
             // A leaf is addressed by its issuance id alone, so there is no scope and just one
             // version to pass.
             return json(c.client.revokeLeaf(c.baseUrl, c.token, c.uuid("issuanceId"),
                                             c.number("expectedVersion"), c.view("reason")));
         }},
        {"setupApplicationRoot",
         [](const Call& c) {
             // The three name parts stay absent when not given, so the client can tell a part left
             // out from an empty one.
             return json(c.client.setupApplicationRoot(c.baseUrl, c.token, c.optScope(), c.view("commonName"),
                                                       c.view("organization"), c.view("organizationalUnit")));
         }},
        {"startDeviceAuthorization",
         [](const Call& c) {
             return json(c.client.startDeviceAuthorization(c.baseUrl, c.text("clientId"), c.text("scope")));
         }},
        {"updateUser",
         [](const Call& c) {
             return json(c.client.updateUser(c.baseUrl, c.token, c.uuid("userId"),
                                             c.record<auth::api::UpdateUserRequest>()));
         }},
    };
    return table;
}

// The trust decision of the probe's origin: system trust unless --trust names another.
bool applyTrust(client::tls::persistence::TlsTrustProfileStore& store, const std::string& url,
                const std::optional<std::string>& trust) {
    // No profile is stored in this case, so whatever the store already holds for the origin stays
    // in force, such as an entry of the --connections file.
    if (!trust || *trust == "system") {
        return true;
    }
    // Trust belongs to an origin, so path and query are dropped: a request URL and the base URL of
    // the same server give the same key. The URL has to be absolute, as both its scheme and its
    // authority are used.
    const auto uri = util::UriReference::parse(url);
    const auto origin = client::tls::origin::TlsOrigin::normalize(*uri.scheme + "://" + *uri.authority);
    // rfind with position 0 tests for a prefix. The prefix has five characters and "store=" has
    // six, hence the two offsets: "tofu=ab12" leaves the pin "ab12".
    if (trust->rfind("tofu=", 0) == 0) {
        store.putTlsProfile(client::tls::profile::TlsTrustProfile::tofu(origin, trust->substr(5)));
    } else if (trust->rfind("store=", 0) == 0) {
        store.putTlsProfile(client::tls::profile::TlsTrustProfile::trustStore(origin, trust->substr(6)));
    } else {
        // An unknown form is refused rather than ignored, so that a mistyped option does not run
        // with system trust; main then prints the usage.
        return false;
    }
    return true;
}

// The session mode: the stores under `home` and the real session service.
util::Json runSession(const KeldrowClient& keldrowClient, const std::string& name, const Call& call,
                      const std::filesystem::path& home) {
    const util::Clock& clock = util::Clock::system();
    // The store is opened anew on each run of the probe. What one run enrols, a later run finds
    // again through the same home directory and the same URL and scope.
    cli::session::TokenSessionStore sessions(home / "session.json", clock);
    if (name == "enrol") {
        // The session is saved last, after the verifier key has been fetched and written. If one
        // of the earlier steps throws, no session is stored that lacks its key.
        const auto tokens = keldrowClient.login(call.baseUrl, call.text("username"), call.secret("password"));
        const auto verifier = keldrowClient.fetchJwtVerifierPublicKey(call.baseUrl);
        // The key file is named after the normalised origin under home/keys, the directory that
        // the validator below is given. Changing one without the other would leave the validator
        // without the key.
        const auto keyFile = cli::session::CliJwtVerifierPublicKeyStore::pathFor(
            home / "keys", client::tls::origin::TlsOrigin::normalize(call.baseUrl));
        cli::session::CliJwtVerifierPublicKeyStore().save(keyFile, verifier->publicKeyPem, verifier->issuer,
                                                          verifier->audience);
        sessions.save(call.baseUrl, call.scope(), tokens);
        // The result names where the session is kept, so the tokens themselves do not appear in
        // the output.
        return sessions.sessionPathText(call.baseUrl, call.scope());
    }
    if (name == "clear") {
        // Needs just the URL and the scope; the client is not called, so this works without a
        // server.
        sessions.clear(call.baseUrl, call.scope());
        return nullptr;
    }
    // main looks names up only for the op mode, so an unknown one is found here and thrown, which
    // prints it as a failure and not as the usage. "enrol" and "clear" were handled above and
    // would hide table entries of the same name.
    const auto operation = operations().find(name);
    if (operation == operations().end()) {
        throw std::runtime_error("unknown operation " + name);
    }
    const cli::session::JwtAccessTokenValidator validator(home / "keys", false, clock);
    cli::session::CommandSessionService service(sessions, keldrowClient, validator, clock);
    // The service supplies the access token, and the operation runs inside the callback. A new
    // Call is built on each invocation with the token handed in, replacing the empty one that main
    // passed; the arguments and the body are carried over unchanged. The token is copied into a
    // string because Call owns its text.
    return service.executeWithValidAccessToken(call.baseUrl, call.scope(), [&](std::string_view accessToken) {
        return operation->second(
            Call{keldrowClient, call.baseUrl, std::string(accessToken), call.args, call.body});
    });
}

// Every log line from DEBUG on, to a file of its own.
void logTo(const std::string& file) {
    // The true empties an existing file, so a test reads the lines of this run alone.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    // Level, logger name and text, without a time, so that lines can be compared exactly: "debug
    // [name] text".
    sink->set_pattern("%l [%n] %v");
    // The file is added beside the sinks already there, so they go on receiving lines as well. The
    // cast relies on the process sink being a distributing one and throws std::bad_cast otherwise.
    dynamic_cast<spdlog::sinks::dist_sink_mt&>(util::processSink()).add_sink(sink);
    util::setLogLevel(spdlog::level::debug);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The size is tested first, so the mode, the target and the URL can be read below without
    // further checks. The shortest valid line has three words, such as op, ping and the base URL.
    if (args.size() < 3 || (args[0] != "request" && args[0] != "op" && args[0] != "session")) {
        return usage();
    }
    const bool sessionMode = args[0] == "session";
    // A session call is an operation call too, so opMode covers both and admits --arg and --body.
    // Code meant for the plain op mode has to test for !sessionMode as well.
    const bool opMode = args[0] == "op" || sessionMode;
    const std::string target = args[1];  // the method, or the operation's name
    const std::string url = args[2];     // the request URL, or the base URL
    std::optional<std::string> token, json, form, trust, body, sinkAction, connections, home, logFile;
    std::map<std::string, std::string> named;
    bool asBytes = false;
    long timeoutMs = 60000;
    for (std::size_t i = 3; i < args.size(); ++i) {
        // Steps i on to the option's value, and the loop then steps past it: with --token at 3,
        // the value is read at 4 and the next option at 5. i is captured by reference for this,
        // and is left alone when the value is missing, so the message names the option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                throw std::runtime_error("missing value of " + args[i]);
            }
            return args[++i];
        };
        if (args[i] == "--token") {
            token = value();
        } else if (args[i] == "--trust") {
            trust = value();
        } else if (args[i] == "--connections") {
            connections = value();
        } else if (args[i] == "--sink") {
            sinkAction = value();
        } else if (args[i] == "--timeout-ms") {
            timeoutMs = std::stol(value());
        } else if (!opMode && args[i] == "--json") {
            json = value();
        } else if (!opMode && args[i] == "--form") {
            form = value();
        } else if (!opMode && args[i] == "--bytes") {
            asBytes = true;
        } else if (sessionMode && args[i] == "--home") {
            home = value();
        } else if (sessionMode && args[i] == "--log") {
            logFile = value();
        } else if (sessionMode && args[i] == "--diag") {
            // Takes effect at once and for the whole process, before runSession creates the
            // validator.
            cli::session::JwtAccessTokenValidator::enableDiagnosticsForRun();
        } else if (opMode && args[i] == "--body") {
            body = value();
        } else if (opMode && args[i] == "--arg") {
            const std::string pair = value();
            // Split at the first equals sign, so a value may contain more of them: "reason=a=b"
            // gives the key "reason" and the value "a=b".
            const auto equals = pair.find('=');
            if (equals == std::string::npos) {
                return usage();
            }
            // A key given twice keeps its last value.
            named[pair.substr(0, equals)] = pair.substr(equals + 1);
        } else {
            return usage();
        }
    }
    // Tested after the loop because the options may come in any order.
    if (sessionMode && !home) {
        return usage();
    }
    // Set up before the client and the session service exist, so their first lines are in the file
    // as well.
    if (logFile) {
        logTo(*logFile);
    }
    // The name is resolved before anything is connected. In the other modes the iterator is end()
    // and is not used: a request has no operation, and a session looks its own up.
    const auto operation = opMode && !sessionMode ? operations().find(target) : operations().end();
    if (opMode && !sessionMode && operation == operations().end()) {
        std::cerr << "unknown operation " << target << "\n";
        return usage();
    }

    // Declared outside the try so that success and failure fill the same object and share the one
    // print at the end.
    util::Json out;
    try {
        client::tls::persistence::InMemoryTlsTrustProfileStore memory;
        // Optional because it is created only for --connections. emplace builds it in place,
        // inside the try, so an exception from reading the file becomes a printed failure.
        std::optional<cli::config::CliConnectionStore> connectionFile;
        if (connections) {
            connectionFile.emplace(*connections);
        }
        // The rest works with one store through the common interface. The two stores have
        // different types, so one side needs the cast for the conditional to have a single type.
        client::tls::persistence::TlsTrustProfileStore& store =
            connectionFile ? static_cast<client::tls::persistence::TlsTrustProfileStore&>(*connectionFile)
                           : memory;
        // Done before the client exists, so that the profile is in the store when the first
        // connection needs it. The store is the one chosen above, so with --connections the
        // profile goes to the connection store.
        if (!applyTrust(store, url, trust)) {
            return usage();
        }
        // Store, transport and client are declared in the order in which each is needed by the
        // next. They are destroyed in reverse, so nothing is used after its end.
        client::KeldrowTlsTransport transport(store, client::tls::trust::TlsTrustContextFactory(),
                                              std::chrono::seconds(4));
        const KeldrowClient keldrowClient(transport, std::chrono::milliseconds(timeoutMs));
        if (sessionMode) {
            out = util::Json::object();
            // The token is left empty because the session service supplies it from the stored
            // session.
            out["result"] =
                runSession(keldrowClient, target, Call{keldrowClient, url, "", named, body}, *home);
        } else if (opMode) {
            const Call call{keldrowClient, url, token.value_or(""), named, body};
            out = util::Json::object();
            // The iterator is valid here, as an unknown name has already ended the program.
            out["result"] = operation->second(call);
        } else {
            const std::string& method = target;
            client::HttpRequest request;
            // The first option that applies decides: a form, then a JSON body, then a token alone,
            // then neither. jsonRequest takes the method and the optional token itself, while the
            // last two branches get a finished request and then set its method.
            if (form) {
                request = keldrowClient.formPost(url, *form);
            } else if (json) {
                request = keldrowClient.jsonRequest(method, url, util::parseJson(*json), token);
            } else if (token) {
                request = keldrowClient.authorizedRequest(url, *token);
                request.method = method;
            } else {
                request = keldrowClient.unauthorizedRequest(url);
                request.method = method;
            }
            const auto response =
                keldrowClient.send(request, asBytes ? client::BodyKind::BYTES : client::BodyKind::TEXT);
            // Runs before out is filled, so an answer that it rejects by throwing goes to the
            // handler below and is printed as a failure, not with "status".
            KeldrowClient::ensureSuccessful(request, response);
            out = util::Json::object();
            out["status"] = response.status;
            // Read from the request, not from the answer: it is the id that was sent, which a test
            // can look for on the server's side.
            out["correlationId"] = *request.header("X-Keldrow-Correlation-Id");
            out["body"] = asBytes ? util::toHex(response.body) : response.body;
        }
    } catch (const std::exception& e) {
        // The sink writes to the console itself, so the probe returns without printing its JSON
        // object.
        if (sinkAction) {
            // current_exception has to be taken inside this handler. It hands over the original
            // exception with its own type and causes, which a copy of e as std::exception would
            // lose.
            cli::console::CliUx::failGracefully(*sinkAction, std::current_exception(),
                                                *util::logger("keldrow.tests.ClientProbe"));
            return 0;
        }
        out = describeFailure(e);
    }
    std::cout << out.dump() << "\n";
    // A described failure ends with 0 as well, so a test has to look for the "failure" key and not
    // at the exit status.
    return 0;
}
