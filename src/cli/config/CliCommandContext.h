#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/config/CliConnectionStore.h"
#include "cli/config/CliResolvedSetting.h"
#include "cli/config/CliSettingSource.h"
#include "client/tls/origin/TlsOrigin.h"

namespace keldrow::cli::config {

// Where every command gets its base URL, team code and environment: the
// command's option, then the connection store, then the configured default.
// Values given on the command line are stored, so later runs use them without
// the option. The context asks the store each time; all it keeps is the base
// URL the run works against, once resolved, so that the run's scope belongs to
// that origin whatever a parallel run makes active meanwhile. Failures
// (failure::CliConfigurationException, an origin failure) pass to the caller
// unchanged.
class CliCommandContext {
  public:
    // The scope resolved for one origin. Team code and environment are trimmed
    // and pass the scope rule, not lower-cased: commands build a PkiScope from
    // them.
    struct ResolvedScope {
        client::tls::origin::TlsOrigin origin;
        std::string teamCode;
        std::string environment;
        CliSettingSource teamSource;
        CliSettingSource environmentSource;
        bool operator==(const ResolvedScope&) const = default;
    };

    // `defaultBaseUrl` is the configured `backend.url`; absent or blank means none.
    CliCommandContext(std::optional<std::string> defaultBaseUrl, CliConnectionStore& store);
    // A context that owns its store (a command made outside the service wiring).
    CliCommandContext(std::optional<std::string> defaultBaseUrl, std::unique_ptr<CliConnectionStore> store);
    virtual ~CliCommandContext();
    CliCommandContext(const CliCommandContext&) = delete;
    CliCommandContext& operator=(const CliCommandContext&) = delete;

    // The stored connections as the store loads them.
    virtual CliConnectionStore::Connections connections();

    // The connection file's absolute path.
    virtual std::string preferencesPath();

    // `--base-url`, else the stored active origin (canonical text), else the
    // configured default; validated whatever its source. A command-line value is
    // stored as the active origin (a new one with system trust).
    virtual CliResolvedSetting resolveBaseUrl(std::optional<std::string_view> commandLineBaseUrl);

    // Team code and environment for the origin of the run's base URL (the
    // first one resolved, or the last `--base-url`; else `resolveBaseUrl`
    // without a command-line value): the option, else the origin's stored
    // value, else "default". Values the scope rule refuses fail with its
    // message before anything is stored. When either came from the command
    // line, it is stored for that origin, which becomes active unless another
    // is active by then.
    virtual ResolvedScope resolveScope(std::optional<std::string_view> teamCode,
                                       std::optional<std::string_view> environment);

    // Stores the given values (blank ones count as not given, the stored ones
    // are kept) for the given base URL, else the active origin, else the default,
    // and makes that origin active. Writes the file even when nothing was given.
    // A team code or environment the scope rule refuses fails with its message,
    // and nothing is stored.
    virtual void setPreferences(std::optional<std::string_view> baseUrl,
                                std::optional<std::string_view> teamCode,
                                std::optional<std::string_view> environment);

    const std::optional<std::string>& defaultBaseUrl() const { return defaultBaseUrl_; }

    // Fails with failure::CliConfigurationException, the scope rule's message
    // ("team must match ..."), when the team code or the environment (absent or
    // blank: "default") breaks the rule of a PkiScope.
    static void requireScopeRule(std::optional<std::string_view> teamCode,
                                 std::optional<std::string_view> environment);

    static constexpr std::string_view defaultScopeValue = "default";
    static constexpr std::string_view missingBaseUrlMessage =
        "Backend base URL is required. Set it with 'keldrow config set --base-url <url>' or provide "
        "--base-url.";

  private:
    std::optional<std::string> defaultBaseUrl_;
    std::unique_ptr<CliConnectionStore> ownedStore_;
    CliConnectionStore& store_;
    std::optional<std::string> runBaseUrl_;
};

std::ostream& operator<<(std::ostream& out, const CliCommandContext::ResolvedScope& scope);

}  // namespace keldrow::cli::config
