// A test driver of the server client: sends one request through the real
// pipeline and transport and prints what came back, or the failure, as one
// JSON object. The end-to-end tests run it against the test PKI server.
//
//   keldrow_client_probe request METHOD URL [--token T] [--json BODY] [--form BODY]
//                        [--bytes] [--trust system|tofu=PIN|store=PATH] [--timeout-ms N]
//                        [--connections CONFIG_JSON]
//
// With --connections the trust profiles come from that connection file, read
// by the program's own connection store, as a command of the program would.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/config/CliConnectionStore.h"
#include "client/KeldrowClient.h"
#include "client/KeldrowHttpException.h"
#include "client/KeldrowTlsTransport.h"
#include "client/KeldrowUnavailableException.h"
#include "client/tls/persistence/TlsTrustProfileStore.h"
#include "util/Record.h"
#include "util/Text.h"

using namespace keldrow;

namespace {

util::Json describeFailure(const std::exception& e) {
    util::Json out = util::Json::object();
    out["failure"] = util::typeName(e);
    out["message"] = e.what();
    out["chain"] = util::describeChain(e);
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

int usage() {
    std::cerr
        << "usage: keldrow_client_probe request METHOD URL [--token T] [--json BODY] [--form BODY] "
           "[--bytes] [--trust system|tofu=PIN|store=PATH] [--timeout-ms N] [--connections CONFIG_JSON]\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || args[0] != "request") {
        return usage();
    }
    const std::string method = args[1];
    const std::string url = args[2];
    std::optional<std::string> token, json, form, trust, connections;
    bool bytes = false;
    long timeoutMs = 60000;
    for (std::size_t i = 3; i < args.size(); ++i) {
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                throw std::runtime_error("missing value of " + args[i]);
            }
            return args[++i];
        };
        if (args[i] == "--token") {
            token = value();
        } else if (args[i] == "--json") {
            json = value();
        } else if (args[i] == "--form") {
            form = value();
        } else if (args[i] == "--bytes") {
            bytes = true;
        } else if (args[i] == "--trust") {
            trust = value();
        } else if (args[i] == "--connections") {
            connections = value();
        } else if (args[i] == "--timeout-ms") {
            timeoutMs = std::stol(value());
        } else {
            return usage();
        }
    }

    util::Json out;
    try {
        client::tls::persistence::InMemoryTlsTrustProfileStore memory;
        std::optional<cli::config::CliConnectionStore> connectionFile;
        if (connections) {
            connectionFile.emplace(*connections);
        }
        client::tls::persistence::TlsTrustProfileStore& store =
            connectionFile ? static_cast<client::tls::persistence::TlsTrustProfileStore&>(*connectionFile)
                           : memory;
        const auto uri = util::UriReference::parse(url);
        if (trust && *trust != "system") {
            const auto origin =
                client::tls::origin::TlsOrigin::normalize(*uri.scheme + "://" + *uri.authority);
            if (trust->rfind("tofu=", 0) == 0) {
                store.putTlsProfile(client::tls::profile::TlsTrustProfile::tofu(origin, trust->substr(5)));
            } else if (trust->rfind("store=", 0) == 0) {
                store.putTlsProfile(
                    client::tls::profile::TlsTrustProfile::trustStore(origin, trust->substr(6)));
            } else {
                return usage();
            }
        }
        client::KeldrowTlsTransport transport(store, client::tls::trust::TlsTrustContextFactory(),
                                              std::chrono::seconds(4));
        const client::KeldrowClient keldrowClient(transport, std::chrono::milliseconds(timeoutMs));
        client::HttpRequest request;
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
            keldrowClient.send(request, bytes ? client::BodyKind::BYTES : client::BodyKind::TEXT);
        client::KeldrowClient::ensureSuccessful(request, response);
        out = util::Json::object();
        out["status"] = response.status;
        out["correlationId"] = *request.header("X-Keldrow-Correlation-Id");
        out["body"] = bytes ? util::toHex(response.body) : response.body;
    } catch (const std::exception& e) {
        out = describeFailure(e);
    }
    std::cout << out.dump() << "\n";
    return 0;
}
