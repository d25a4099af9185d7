/*
 * Prints two views of the preferences: first each stored connection with its token-verification
 * metadata, then the base URL and scope that resolve when no override is given. Both views use the
 * same key directory and the same metadata helper, so an origin that appears in both is looked up
 * in the same way. A scope that cannot be resolved is shown as a row of the report, while other
 * failures end it.
 */
#include "cli/command/ConfigShowCommand.h"

#include <filesystem>

#include "cli/CliServices.h"
#include "cli/config/CliCommandContext.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "cli/session/CliJwtVerifierPublicKeyStore.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command {

namespace {

using client::tls::origin::TlsOrigin;

// Absent and blank text look the same to the reader: both print as `<unset>`.
std::string valueOrUnset(const std::optional<std::string>& text) {
    return text && !util::isBlank(*text) ? *text : "<unset>";
}

void blankLine() {
    console::processConsole().write(console::CliStream::OUT, "\n");
}

// Finds the metadata by a path derived from the key directory and the origin. Without metadata
// only the status row is printed; issuer and audience follow only when there is something to read
// them from.
void printJwtValidation(const session::CliJwtVerifierPublicKeyStore& keys,
                        const std::filesystem::path& keyDirectory, const TlsOrigin& origin) {
    const auto metadata =
        keys.loadValidationMetadata(session::CliJwtVerifierPublicKeyStore::pathFor(keyDirectory, origin));
    if (!metadata) {
        console::CliUx::row("jwtValidationStatus", "Not stored");
        return;
    }
    console::CliUx::row("jwtValidationStatus", "Stored");
    console::CliUx::row("jwtIssuer", metadata->issuer);
    console::CliUx::row("jwtAudience", metadata->audience);
}

}  // namespace

void ConfigShowCommand::run() {
    try {
        auto& context = services().get<config::CliCommandContext>();
        const auto& keys = services().get<session::CliJwtVerifierPublicKeyStore>();
        const std::filesystem::path keyDirectory =
            services().configuration().text(config::keys::jwtPublicKeyDirectory).value_or("");

        console::CliUx::success("CLI preferences");
        console::CliUx::row("file", context.preferencesPath());
        blankLine();
        console::CliUx::section("\U0001F4CC Stored connections");

        const auto connections = context.connections();
        // The loop below prints nothing for an empty collection, so this row keeps the section
        // from looking cut off.
        if (connections.empty()) {
            console::CliUx::row("connections", "<unset>");
        }
        for (const auto& [origin, profile] : connections) {
            console::CliUx::row("origin", origin.toString());
            console::CliUx::row("teamCode", valueOrUnset(profile.teamCode()));
            console::CliUx::row("environment", valueOrUnset(profile.environment()));
            console::CliUx::row("tlsTrustMode",
                                console::CliUx::humanStatus(util::enumName(profile.tlsTrustMode())));
            // The pin and the trust store path are printed only when set, unlike team and
            // environment, which always get a row.
            if (profile.pinnedCertificateSha256()) {
                console::CliUx::row("pinnedCertificateSha256", profile.pinnedCertificateSha256());
            }
            if (profile.trustStorePath()) {
                console::CliUx::row("trustStorePath", profile.trustStorePath()->string());
            }
            printJwtValidation(keys, keyDirectory, origin);
            blankLine();
        }

        blankLine();
        console::CliUx::section("\U0001F9ED Effective");
        // No override is passed, so the value and its source are those a command gets without
        // `--base-url`.
        const auto baseUrl = context.resolveBaseUrl(std::nullopt);
        console::CliUx::row("origin", baseUrl.value());
        console::CliUx::row("baseUrlSource", console::CliUx::humanStatus(util::enumName(baseUrl.source())));
        // The metadata path is built from an origin, so the base URL text has to be normalized
        // into one first.
        printJwtValidation(keys, keyDirectory, TlsOrigin::normalize(baseUrl.value()));

        // A separate try, because a missing scope is a state worth showing: the origin rows above
        // stay valid and the command still ends normally. Other exception types go on to the outer
        // handler.
        try {
            const auto scope = context.resolveScope(std::nullopt, std::nullopt);
            console::CliUx::row("teamCode", scope.teamCode);
            console::CliUx::row("teamCodeSource",
                                console::CliUx::humanStatus(util::enumName(scope.teamSource)));
            console::CliUx::row("environment", scope.environment);
            console::CliUx::row("environmentSource",
                                console::CliUx::humanStatus(util::enumName(scope.environmentSource)));
        } catch (const failure::CliConfigurationException& failure) {
            console::CliUx::row("scope", "Not configured: " + std::string(failure.what()));
        }
    } catch (...) {
        console::CliUx::failGracefully("CLI preference read failed", std::current_exception(),
                                       *util::logger("keldrow.cli.command.ConfigShowCommand"));
    }
}

}  // namespace keldrow::cli::command
