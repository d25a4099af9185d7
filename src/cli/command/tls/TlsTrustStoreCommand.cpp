/*
 * Builds a trust-store profile in memory, makes a TLS context from it, tries that context against
 * the origin and then saves the profile. The order carries the guarantee: an exception while
 * building or validating leaves the store call unreached, so an existing profile stays as it was.
 */
#include "cli/command/tls/TlsTrustStoreCommand.h"

#include <filesystem>

#include "cli/CliServices.h"
#include "cli/config/CliConnectionStore.h"
#include "cli/console/CliUx.h"
#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/profile/TlsTrustProfile.h"
#include "client/tls/trust/TlsTrustContextFactory.h"
#include "client/tls/validation/TlsServerValidator.h"
#include "util/Log.h"
#include "util/PrintedCommand.h"

namespace keldrow::cli::command::tls {

void TlsTrustStoreCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(origin_, "--origin", "HTTPS origin, including optional port").required();
    declaration.option(path_, "--path", "Public X.509 PEM trust-store path").required();
}

void TlsTrustStoreCommand::run() {
    try {
        // Normalized once and used for the profile, the validation and the printed rows, so all of
        // them speak of the same origin.
        const auto origin = client::tls::origin::TlsOrigin::normalize(origin_);
        // The profile makes the path absolute and normalised; that is the form stored.
        const client::tls::profile::TlsTrustProfile profile(origin,
                                                            client::tls::profile::TlsTrustMode::TRUST_STORE,
                                                            std::nullopt, std::filesystem::path(path_));
        // The context comes from the same const profile that is stored below, so the settings
        // tested and the settings saved cannot drift apart.
        const auto context = services().get<client::tls::trust::TlsTrustContextFactory>().create(profile);
        // Nothing is stored unless the server passes this very trust decision.
        services().get<client::tls::validation::TlsServerValidator>().validate(origin, context);
        services().get<config::CliConnectionStore>().putTlsProfile(profile);
        console::CliUx::success("Public PEM trust-store profile saved");
        console::CliUx::row("origin", origin.toString());
        // Dereferenced without a test because the profile was constructed with a path above. A
        // relative `--path` therefore shows up here in its absolute form.
        console::CliUx::row("path", profile.trustStorePath()->string());
        console::CliUx::next(
            util::PrintedCommand("keldrow tls show").option("--origin", origin.toString()).text());
    } catch (const std::exception&) {
        console::CliUx::failGracefully("TLS trust-store update failed", std::current_exception(),
                                       *util::logger("keldrow.cli.command.tls.TlsTrustStoreCommand"));
    }
}

}  // namespace keldrow::cli::command::tls
