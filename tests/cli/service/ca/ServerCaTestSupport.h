#pragma once

// A server client and a session service for the tests of the server CA
// services: the client answers from fields and writes every call it gets into
// one journal; the session service runs the operation like the real one, once
// more after a 401.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "cli/session/CommandSessionService.h"
#include "cli/session/JwtAccessTokenValidator.h"
#include "cli/session/TokenSessionStore.h"
#include "client/KeldrowClient.h"
#include "client/KeldrowHttpException.h"
#include "support/FakeClock.h"
#include "support/ScriptedTransport.h"

namespace keldrow::cli::service::ca::testing {

namespace contract = cert::api::contract;

inline client::KeldrowHttpException httpRefusal(int status, std::optional<std::string> code = std::nullopt) {
    return client::KeldrowHttpException("GET", "https://pki.example/x", status,
                                        "corr-" + std::to_string(status), std::move(code), std::nullopt);
}

class JournalClient : public client::KeldrowClient {
  public:
    explicit JournalClient(client::KeldrowHttpTransport& transport)
        : KeldrowClient(transport, std::chrono::seconds(10)) {}

    // Failures served, in order, to the next calls of the named operation.
    void failNext(const std::string& operation, std::exception_ptr failure) {
        failures.emplace_back(operation, failure);
    }

    std::optional<contract::intermediate::IntermediateCurrentResponse> currentIntermediate(
        const client::BaseUrl&, std::string_view token, std::string_view team,
        std::string_view environment) const override {
        call("current", token, team, environment);
        if (!currents.empty()) {
            current = currents.front();
            currents.pop_front();
        }
        return current;
    }
    std::optional<contract::intermediate::IntermediateHistoryResponse> intermediateHistory(
        const client::BaseUrl&, std::string_view token, std::string_view team,
        std::string_view environment) const override {
        call("history", token, team, environment);
        return history;
    }
    std::optional<contract::intermediate::IntermediatePendingRequestsResponse> pendingIntermediateRequests(
        const client::BaseUrl&, std::string_view token, std::string_view team, std::string_view environment,
        std::optional<std::string_view> name) const override {
        call("pending", token, team, environment, name ? "name=" + std::string(*name) : "");
        return pending;
    }
    std::optional<contract::intermediate::IntermediateProvisioningResponse> createIntermediateRequest(
        const client::BaseUrl&, std::string_view token,
        const contract::intermediate::IntermediateProvisioningRequest& request) const override {
        call("create", token, request.teamCode.value_or(""), request.environment.value_or(""),
             request.name.value_or(""));
        return contract::intermediate::IntermediateProvisioningResponse{};
    }
    std::string downloadIntermediateCertificate(const client::BaseUrl&, std::string_view token,
                                                std::string_view team,
                                                std::string_view environment) const override {
        call("certificate", token, team, environment);
        return "CERT";
    }
    std::string downloadIntermediateChain(const client::BaseUrl&, std::string_view token,
                                          std::string_view team,
                                          std::string_view environment) const override {
        call("chain", token, team, environment);
        return "CHAIN";
    }
    std::optional<contract::intermediate::IntermediateRetireResponse> retireIntermediate(
        const client::BaseUrl&, std::string_view token, std::string_view team, std::string_view environment,
        const util::Uuid& id, std::int64_t version, std::int64_t familyVersion,
        std::optional<std::string_view>) const override {
        call("retire", token, team, environment, id.toString() + " " + versions(version, familyVersion));
        return contract::intermediate::IntermediateRetireResponse{id, std::nullopt, std::nullopt, 9, 10};
    }
    std::optional<contract::intermediate::IntermediateRevokeResponse> revokeIntermediate(
        const client::BaseUrl&, std::string_view token, std::string_view team, std::string_view environment,
        const util::Uuid& id, std::int64_t version, std::int64_t familyVersion,
        std::optional<std::string_view>) const override {
        call("revoke", token, team, environment, id.toString() + " " + versions(version, familyVersion));
        return contract::intermediate::IntermediateRevokeResponse{id, std::nullopt, std::nullopt, 9, 10};
    }
    std::optional<contract::intermediate::IntermediateSignedImportResponse> importSignedIntermediate(
        const client::BaseUrl&, std::string_view token, std::string_view requestId,
        const contract::intermediate::IntermediateSignedImportRequest& request) const override {
        call("import", token, "", "", std::string(requestId));
        imports.push_back(request);
        return contract::intermediate::IntermediateSignedImportResponse{};
    }
    std::optional<contract::intermediate::IntermediateSignedImportResponse> importSignedIntermediateByName(
        const client::BaseUrl&, std::string_view token, std::string_view team, std::string_view environment,
        std::string_view name,
        const contract::intermediate::IntermediateSignedImportRequest& request) const override {
        call("importByName", token, team, environment, std::string(name));
        imports.push_back(request);
        return contract::intermediate::IntermediateSignedImportResponse{};
    }
    std::optional<contract::root::RootCertificateResponse> applicationRoot(
        const client::BaseUrl&, std::string_view token, std::string_view team,
        std::string_view environment) const override {
        call("root", token, team, environment);
        return root;
    }
    std::string downloadApplicationRootCertificate(const client::BaseUrl&, std::string_view token,
                                                   std::string_view team,
                                                   std::string_view environment) const override {
        call("rootCertificate", token, team, environment);
        return "ROOT";
    }
    std::optional<contract::root::RootRetireResponse> retireApplicationRoot(
        const client::BaseUrl&, std::string_view token, std::string_view team, std::string_view environment,
        std::int64_t version, std::int64_t familyVersion, std::optional<std::string_view>) const override {
        call("retireRoot", token, team, environment, versions(version, familyVersion));
        return contract::root::RootRetireResponse{};
    }
    std::optional<contract::root::RootRevokeResponse> revokeApplicationRoot(
        const client::BaseUrl&, std::string_view token, std::string_view team, std::string_view environment,
        std::int64_t version, std::int64_t familyVersion, std::optional<std::string_view>) const override {
        call("revokeRoot", token, team, environment, versions(version, familyVersion));
        return contract::root::RootRevokeResponse{};
    }
    std::optional<client::ApplicationCaStatusResponse> applicationCaStatus(
        const client::BaseUrl&, std::string_view token,
        const contract::scope::PkiScope& scope) const override {
        call("status", token, scope.team(), scope.environment());
        return status;
    }

    mutable std::optional<contract::intermediate::IntermediateCurrentResponse> current;
    // Answers of the next current reads, before `current` serves the rest.
    mutable std::deque<contract::intermediate::IntermediateCurrentResponse> currents;
    std::optional<contract::intermediate::IntermediateHistoryResponse> history;
    std::optional<contract::intermediate::IntermediatePendingRequestsResponse> pending;
    std::optional<contract::root::RootCertificateResponse> root;
    std::optional<client::ApplicationCaStatusResponse> status;
    // "operation token team/environment detail" per call, in order.
    mutable std::vector<std::string> journal;
    mutable std::vector<contract::intermediate::IntermediateSignedImportRequest> imports;

  private:
    static std::string versions(std::int64_t version, std::int64_t familyVersion) {
        return "v=" + std::to_string(version) + " fv=" + std::to_string(familyVersion);
    }
    void call(const std::string& operation, std::string_view token, std::string_view team,
              std::string_view environment, const std::string& detail = "") const {
        std::string line =
            operation + " " + std::string(token) + " " + std::string(team) + "/" + std::string(environment);
        if (!detail.empty()) {
            line += " " + detail;
        }
        journal.push_back(line);
        for (auto it = failures.begin(); it != failures.end(); ++it) {
            if (it->first == operation) {
                const auto failure = it->second;
                failures.erase(it);
                std::rethrow_exception(failure);
            }
        }
    }

    mutable std::deque<std::pair<std::string, std::exception_ptr>> failures;
};

// Hands the operation "token-1", and "token-2" on the one retry after a 401.
class RetryingSessions : public session::CommandSessionService {
  public:
    RetryingSessions(session::TokenSessionStore& store, const client::KeldrowClient& client,
                     const session::AccessTokenValidator& validator, const util::Clock& clock)
        : CommandSessionService(store, client, validator, clock) {}

    void runWithValidSession(const client::BaseUrl&, const std::optional<Scope>& scope,
                             const SessionOperation& operation) override {
        scopes.push_back(scope ? scope->team() + "/" + scope->environment() : "none");
        try {
            operation(session("token-1"));
        } catch (const client::KeldrowHttpException& refusal) {
            if (refusal.statusCode() != 401) {
                throw;
            }
            operation(session("token-2"));
        }
    }

    std::vector<std::string> scopes;

  private:
    static model::StoredTokenSession session(std::string token) {
        return model::StoredTokenSession(util::SecretString(std::move(token)), util::SecretString("refresh"),
                                         "Bearer", 900, 3600, false, 1'800'000'000);
    }
};

// The client and the session service, wired.
struct ServerCaFixture {
    keldrow::testing::ScriptedTransport transport;
    keldrow::testing::FakeClock clock;
    session::TokenSessionStore store{"/nonexistent/session.json", clock};
    session::JwtAccessTokenValidator validator{"/nonexistent/keys", false, clock};
    JournalClient client{transport};
    RetryingSessions sessions{store, client, validator, clock};
};

}  // namespace keldrow::cli::service::ca::testing
