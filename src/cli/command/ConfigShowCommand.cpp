#include "cli/command/ConfigShowCommand.h"

#include <filesystem>

#include "cli/CliConsole.h"
#include "cli/CliJwtVerifierPublicKeyStore.h"
#include "cli/CliServices.h"
#include "cli/CliUx.h"
#include "cli/config/CliCommandContext.h"
#include "cli/config/CliConfigurationDefaults.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command {

namespace {

using client::tls::origin::TlsOrigin;

std::string valueOrUnset(const std::optional<std::string>& text) {
    return text && !util::isBlank(*text) ? *text : "<unset>";
}

void blankLine() {
    processConsole().write(CliStream::OUT, "\n");
}

void printJwtValidation(const CliJwtVerifierPublicKeyStore& keys, const std::filesystem::path& keyDirectory,
                        const TlsOrigin& origin) {
    const auto metadata =
        keys.loadValidationMetadata(CliJwtVerifierPublicKeyStore::pathFor(keyDirectory, origin));
    if (!metadata) {
        CliUx::row("jwtValidationStatus", "Not stored");
        return;
    }
    CliUx::row("jwtValidationStatus", "Stored");
    CliUx::row("jwtIssuer", metadata->issuer);
    CliUx::row("jwtAudience", metadata->audience);
}

}  // namespace

void ConfigShowCommand::run() {
    try {
        auto& context = services().get<config::CliCommandContext>();
        const auto& keys = services().get<CliJwtVerifierPublicKeyStore>();
        const std::filesystem::path keyDirectory =
            services().configuration().text(config::keys::jwtPublicKeyDirectory).value_or("");

        CliUx::success("CLI preferences");
        CliUx::row("file", context.preferencesPath());
        blankLine();
        CliUx::section("\U0001F4CC Stored connections");

        const auto connections = context.connections();
        if (connections.empty()) {
            CliUx::row("connections", "<unset>");
        }
        for (const auto& [origin, profile] : connections) {
            CliUx::row("origin", origin.toString());
            CliUx::row("teamCode", valueOrUnset(profile.teamCode()));
            CliUx::row("environment", valueOrUnset(profile.environment()));
            CliUx::row("tlsTrustMode", CliUx::humanStatus(util::enumName(profile.tlsTrustMode())));
            if (profile.pinnedCertificateSha256()) {
                CliUx::row("pinnedCertificateSha256", profile.pinnedCertificateSha256());
            }
            if (profile.trustStorePath()) {
                CliUx::row("trustStorePath", profile.trustStorePath()->string());
            }
            printJwtValidation(keys, keyDirectory, origin);
            blankLine();
        }

        blankLine();
        CliUx::section("\U0001F9ED Effective");
        const auto baseUrl = context.resolveBaseUrl(std::nullopt);
        CliUx::row("origin", baseUrl.value());
        CliUx::row("baseUrlSource", CliUx::humanStatus(util::enumName(baseUrl.source())));
        printJwtValidation(keys, keyDirectory, TlsOrigin::normalize(baseUrl.value()));

        try {
            const auto scope = context.resolveScope(std::nullopt, std::nullopt);
            CliUx::row("teamCode", scope.teamCode);
            CliUx::row("teamCodeSource", CliUx::humanStatus(util::enumName(scope.teamSource)));
            CliUx::row("environment", scope.environment);
            CliUx::row("environmentSource", CliUx::humanStatus(util::enumName(scope.environmentSource)));
        } catch (const config::CliConfigurationException& failure) {
            CliUx::row("scope", "Not configured: " + std::string(failure.what()));
        }
    } catch (...) {
        CliUx::failGracefully("CLI preference read failed", std::current_exception(),
                              *util::logger("keldrow.cli.command.ConfigShowCommand"));
    }
}

}  // namespace keldrow::cli::command
