/*
 * Prints trust profiles from the connection store as rows: all of them, or the one filed under the
 * normalized `--origin`. The server itself is not contacted. An origin without a profile is an
 * ordinary result, shown as mode `<unset>` with the command that would enroll it, while exceptions
 * go to the failure sink.
 */
#include "cli/command/tls/TlsShowCommand.h"

#include "cli/CliServices.h"
#include "cli/config/CliConnectionStore.h"
#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/profile/TlsTrustProfile.h"
#include "util/Log.h"
#include "util/PrintedCommand.h"
#include "util/Record.h"
#include "util/Text.h"

namespace keldrow::cli::command::tls {

namespace {

void showProfile(const client::tls::profile::TlsTrustProfile& profile) {
    console::CliUx::row("origin", profile.origin().toString());
    console::CliUx::row("mode", console::CliUx::humanStatus(util::enumName(profile.mode())));
    // The pin and the store path are each tested for presence instead of being inferred from the
    // mode, so neither empty optional is dereferenced.
    if (profile.pinnedCertificateSha256()) {
        console::CliUx::row("sha256", *profile.pinnedCertificateSha256());
    }
    if (profile.trustStorePath()) {
        console::CliUx::row("trustStorePath", profile.trustStorePath()->string());
    }
    console::processConsole().write(console::CliStream::OUT, "\n");
}

}  // namespace

void TlsShowCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(origin_, "--origin", "Show only this HTTPS origin");
}

void TlsShowCommand::run() {
    try {
        console::CliUx::success("TLS trust profiles");
        auto& profileStore = services().get<config::CliConnectionStore>();
        // A blank value counts as no filter: `--origin " "` lists every profile and never reaches
        // normalize().
        if (util::isBlank(origin_)) {
            const auto profiles = profileStore.listTlsProfiles();
            if (profiles.empty()) {
                console::CliUx::warn("No persisted CLI connections");
                console::CliUx::next("keldrow tls tofu --origin <https-origin>");
                return;
            }
            for (const auto& profile : profiles) {
                showProfile(profile);
            }
            return;
        }
        // The lookup needs the normalized form, because the trust-store command builds the
        // profiles it saves from a normalized origin too.
        const auto origin = client::tls::origin::TlsOrigin::normalize(origin_);
        if (const auto profile = profileStore.findTlsProfile(origin)) {
            showProfile(*profile);
            return;
        }
        console::CliUx::row("origin", origin.toString());
        console::CliUx::row("mode", "<unset>");
        console::CliUx::next(
            util::PrintedCommand("keldrow tls tofu").option("--origin", origin.toString()).text());
    } catch (const std::exception&) {
        console::CliUx::failGracefully("TLS profile read failed", std::current_exception(),
                                       *util::logger("keldrow.cli.command.tls.TlsShowCommand"));
    }
}

}  // namespace keldrow::cli::command::tls
