#include "cli/command/tls/TlsShowCommand.h"

#include "cli/CliConsole.h"
#include "cli/CliServices.h"
#include "cli/CliUx.h"
#include "cli/config/CliConnectionStore.h"
#include "client/tls/origin/TlsOrigin.h"
#include "client/tls/profile/TlsTrustProfile.h"
#include "util/Log.h"
#include "util/Record.h"
#include "util/Text.h"

namespace keldrow::cli::command::tls {

namespace {

void showProfile(const client::tls::profile::TlsTrustProfile& profile) {
    CliUx::row("origin", profile.origin().toString());
    CliUx::row("mode", CliUx::humanStatus(util::enumName(profile.mode())));
    if (profile.pinnedCertificateSha256()) {
        CliUx::row("sha256", *profile.pinnedCertificateSha256());
    }
    if (profile.trustStorePath()) {
        CliUx::row("trustStorePath", profile.trustStorePath()->string());
    }
    processConsole().write(CliStream::OUT, "\n");
}

}  // namespace

void TlsShowCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(origin_, "--origin", "Show only this HTTPS origin");
}

void TlsShowCommand::run() {
    try {
        CliUx::success("TLS trust profiles");
        auto& profileStore = services().get<config::CliConnectionStore>();
        if (util::isBlank(origin_)) {
            const auto profiles = profileStore.listTlsProfiles();
            if (profiles.empty()) {
                CliUx::warn("No persisted CLI connections");
                CliUx::next("keldrow tls tofu --origin <https-origin>");
                return;
            }
            for (const auto& profile : profiles) {
                showProfile(profile);
            }
            return;
        }
        const auto origin = client::tls::origin::TlsOrigin::normalize(origin_);
        if (const auto profile = profileStore.findTlsProfile(origin)) {
            showProfile(*profile);
            return;
        }
        CliUx::row("origin", origin.toString());
        CliUx::row("mode", "<unset>");
        CliUx::next("keldrow tls tofu --origin " + origin.toString());
    } catch (const std::exception&) {
        CliUx::failGracefully("TLS profile read failed", std::current_exception(),
                              *util::logger("keldrow.cli.command.tls.TlsShowCommand"));
    }
}

}  // namespace keldrow::cli::command::tls
