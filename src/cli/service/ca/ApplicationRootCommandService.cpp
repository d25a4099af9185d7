/*
 * Runs each Root request inside the session service's token callback, with a scope built from the
 * same team code and environment that go into the request. The two reads return the client's
 * answer directly. `retire` and `revoke` share `endRoot`, which first calls `expectedVersions` and
 * then the client method it was given. The versions live only inside one callback run and are not
 * stored in the service.
 */
#include "cli/service/ca/ApplicationRootCommandService.h"

#include "client/KeldrowClientException.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {

namespace {

using cert::api::contract::scope::PkiScope;

// Takes the optional by value so that the answer can be moved out rather than copied. An absent
// answer becomes an exception, which leaves callers a plain value.
template <class T>
T requireAnswer(std::optional<T> answer) {
    if (!answer) {
        throw client::KeldrowClientException("Keldrow server returned an invalid response.");
    }
    return std::move(*answer);
}

}  // namespace

ApplicationRootCommandService::ApplicationRootCommandService(session::CommandSessionService& sessions,
                                                             const client::KeldrowClient& client)
    : sessions_(sessions), client_(client) {}

cert::api::contract::root::RootCertificateResponse ApplicationRootCommandService::show(
    const client::BaseUrl& baseUrl, std::string_view teamCode, std::string_view environment) {
    const PkiScope scope(teamCode, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        return requireAnswer(client_.applicationRoot(baseUrl, token, teamCode, environment));
    });
}

std::string ApplicationRootCommandService::downloadCertificate(const client::BaseUrl& baseUrl,
                                                               std::string_view teamCode,
                                                               std::string_view environment) {
    const PkiScope scope(teamCode, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        // The client returns a plain string here, so there is no absent answer to check, and the
        // text is passed on without inspection.
        return client_.downloadApplicationRootCertificate(baseUrl, token, teamCode, environment);
    });
}

std::pair<std::int64_t, std::int64_t> ApplicationRootCommandService::expectedVersions(
    const client::BaseUrl& baseUrl, std::string_view token, const util::Uuid& rootId,
    std::string_view teamCode, std::string_view environment) const {
    const auto root = client_.applicationRoot(baseUrl, token, teamCode, environment);
    // An absent Root gives the same error as a different one, and testing for it first keeps
    // `root->rootId` from reading an empty optional.
    if (!root || root->rootId != rootId) {
        throw util::ArgumentError("server Root ID does not match --root-id");
    }
    // Zero is accepted and only negative values are refused. Versions 3 and 7 come back as {3, 7},
    // the order in which `endRoot` unpacks them.
    if (root->version < 0 || root->familyVersion < 0) {
        throw util::StateError("server Root response did not include valid optimistic-lock versions");
    }
    return {root->version, root->familyVersion};
}

// `Change` is a pointer to a client member function and `Result` the matching result struct, so
// both operations keep the same sequence of steps.
template <class Result, class Change>
Result ApplicationRootCommandService::endRoot(const client::BaseUrl& baseUrl, const util::Uuid& rootId,
                                              std::string_view teamCode, std::string_view environment,
                                              std::optional<std::string_view> reason, Change change) {
    const PkiScope scope(teamCode, environment);
    return sessions_.executeWithValidAccessToken(baseUrl, scope, [&](std::string_view token) {
        const auto [version, familyVersion] = expectedVersions(baseUrl, token, rootId, teamCode, environment);
        auto response = requireAnswer(
            (client_.*change)(baseUrl, token, teamCode, environment, version, familyVersion, reason));
        // Filled in member order, so a `Result` struct must keep response, version, family
        // version. The numbers are those sent with the request, not ones taken from the response.
        return Result{std::move(response), version, familyVersion};
    });
}

ApplicationRootCommandService::RootRetireResult ApplicationRootCommandService::retire(
    const client::BaseUrl& baseUrl, const util::Uuid& rootId, std::string_view teamCode,
    std::string_view environment, std::optional<std::string_view> reason) {
    return endRoot<RootRetireResult>(baseUrl, rootId, teamCode, environment, reason,
                                     &client::KeldrowClient::retireApplicationRoot);
}

ApplicationRootCommandService::RootRevokeResult ApplicationRootCommandService::revoke(
    const client::BaseUrl& baseUrl, const util::Uuid& rootId, std::string_view teamCode,
    std::string_view environment, std::optional<std::string_view> reason) {
    return endRoot<RootRevokeResult>(baseUrl, rootId, teamCode, environment, reason,
                                     &client::KeldrowClient::revokeApplicationRoot);
}

}  // namespace keldrow::cli::service::ca
