#include "cli/config/CliCommandContext.h"

#include <ostream>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/config/CliBaseUrlPolicy.h"
#include "cli/config/CliSettingChain.h"
#include "cli/failure/CliConfigurationException.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::config {

using client::tls::origin::TlsOrigin;

namespace {

std::shared_ptr<spdlog::logger> contextLogger() {
    return util::logger("keldrow.cli.config.CliCommandContext");
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

// A stored value the rule refuses would fail every later scoped command, so
// none is stored; the user sees the rule's own message.
void CliCommandContext::requireScopeRule(std::optional<std::string_view> teamCode,
                                         std::optional<std::string_view> environment) {
    try {
        cert::api::contract::scope::PkiScope(teamCode, environment);
    } catch (const util::ArgumentError& e) {
        throw failure::CliConfigurationException(e.what());
    }
}

CliCommandContext::CliCommandContext(std::optional<std::string> defaultBaseUrl, CliConnectionStore& store)
    : defaultBaseUrl_(std::move(defaultBaseUrl)), store_(store) {}

CliCommandContext::CliCommandContext(std::optional<std::string> defaultBaseUrl,
                                     std::unique_ptr<CliConnectionStore> store)
    : defaultBaseUrl_(std::move(defaultBaseUrl)), ownedStore_(std::move(store)), store_(*ownedStore_) {}

CliCommandContext::~CliCommandContext() = default;

CliConnectionStore::Connections CliCommandContext::connections() {
    return store_.load();
}

std::string CliCommandContext::preferencesPath() {
    return store_.path().string();
}

CliResolvedSetting CliCommandContext::resolveBaseUrl(std::optional<std::string_view> commandLineBaseUrl) {
    const auto chain = CliSettingChain::of({
        CliSettingChain::commandLine(owned(commandLineBaseUrl)),
        CliSettingChain::preference([this]() -> std::optional<std::string> {
            const auto active = store_.activeOrigin();
            return active ? std::optional(active->toString()) : std::nullopt;
        }),
        CliSettingChain::applicationDefault(defaultBaseUrl_),
    });
    const auto located = chain.locate();
    if (!located) {
        throw failure::CliConfigurationException(std::string(missingBaseUrlMessage));
    }
    std::string validated = CliBaseUrlPolicy::requireValid(located->value());
    if (located->source() == CliSettingSource::COMMAND_LINE) {
        // Rewritten on every such call, also when nothing changed; the stored
        // scope is kept as it is at the write, whatever a parallel run stored.
        store_.putScope(TlsOrigin::normalize(validated), std::nullopt, std::nullopt,
                        CliConnectionStore::Activation::ALWAYS);
    }
    if (located->source() == CliSettingSource::COMMAND_LINE || !runBaseUrl_) {
        runBaseUrl_ = validated;
    }
    contextLogger()->debug("cli base URL resolved: source={}", util::enumName(located->source()));
    return CliResolvedSetting(std::move(validated), located->source());
}

CliCommandContext::ResolvedScope CliCommandContext::resolveScope(
    std::optional<std::string_view> teamCode, std::optional<std::string_view> environment) {
    // The origin this run works against, once it has resolved one: a parallel
    // run that makes another origin active meanwhile must not get this run's
    // scope. A --base-url resolved after the scope does not count for it.
    const TlsOrigin origin =
        TlsOrigin::normalize(runBaseUrl_ ? *runBaseUrl_ : resolveBaseUrl(std::nullopt).value());
    const CliConnectionProfile stored = store_.find(origin).value_or(CliConnectionProfile::empty());

    const auto resolve = [](std::optional<std::string_view> given, const std::optional<std::string>& kept) {
        return *CliSettingChain::of(
                    {
                        CliSettingChain::commandLine(owned(given)),
                        CliSettingChain::preference([&kept] { return CliSettingChain::present(kept); }),
                        CliSettingChain::applicationDefault(std::string(defaultScopeValue)),
                    })
                    .locate();
    };
    const CliResolvedSetting team = resolve(teamCode, stored.teamCode());
    const CliResolvedSetting env = resolve(environment, stored.environment());
    requireScopeRule(team.value(), env.value());

    if (team.source() == CliSettingSource::COMMAND_LINE || env.source() == CliSettingSource::COMMAND_LINE) {
        // Only what was given is stored as given: the other value stays as
        // stored at the write, whatever a parallel run stored, and is
        // "default" only where none is stored then. The origin becomes active
        // unless a parallel run made another one active meanwhile.
        const auto given = [](const CliResolvedSetting& setting) {
            return setting.source() == CliSettingSource::COMMAND_LINE ? std::optional(setting.value())
                                                                      : std::nullopt;
        };
        store_.putScope(origin, given(team), given(env), CliConnectionStore::Activation::WHEN_NONE_ACTIVE,
                        std::string(defaultScopeValue));
    }
    contextLogger()->debug("cli scope resolved: teamSource={} environmentSource={}",
                           util::enumName(team.source()), util::enumName(env.source()));
    return ResolvedScope{origin, team.value(), env.value(), team.source(), env.source()};
}

void CliCommandContext::setPreferences(std::optional<std::string_view> baseUrl,
                                       std::optional<std::string_view> teamCode,
                                       std::optional<std::string_view> environment) {
    std::optional<std::string> givenBaseUrl;
    if (baseUrl && !util::isBlank(*baseUrl)) {
        givenBaseUrl = CliBaseUrlPolicy::requireValid(baseUrl);
    }
    const auto givenTeam = CliSettingChain::present(teamCode);
    const auto givenEnvironment = CliSettingChain::present(environment);
    requireScopeRule(givenTeam, givenEnvironment);

    // The origin is chosen under the store's lock: without a base URL, the one
    // active at the write, not one read before, so a parallel `config set
    // --base-url` is never undone. What was not given stays as stored then.
    store_.update([&](CliConnectionStore::State& state) {
        const TlsOrigin origin =
            givenBaseUrl ? TlsOrigin::normalize(*givenBaseUrl)
            : state.activeOrigin
                ? *state.activeOrigin
                : TlsOrigin::normalize(CliBaseUrlPolicy::requireValid(defaultBaseUrl_.value_or("")));
        CliConnectionStore::setScope(state, origin, givenTeam, givenEnvironment);
        state.activeOrigin = origin;
        return true;
    });
}

std::ostream& operator<<(std::ostream& out, const CliCommandContext::ResolvedScope& scope) {
    return out << "ResolvedScope[origin=" << scope.origin << ", teamCode=" << scope.teamCode
               << ", environment=" << scope.environment << ", teamSource=" << util::enumName(scope.teamSource)
               << ", environmentSource=" << util::enumName(scope.environmentSource) << "]";
}

}  // namespace keldrow::cli::config
