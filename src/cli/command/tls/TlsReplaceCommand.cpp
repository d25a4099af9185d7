/*
 * Fetches the certificate an origin presents now, prints its digest and hands it, with the
 * operator's fingerprint, to the enrollment service, which replaces the stored profile. Discovery,
 * display and replacement run in that order inside one guard, so an exception at one step skips
 * the later ones, including the success line.
 */
#include "cli/command/tls/TlsReplaceCommand.h"

#include "cli/CliServices.h"
#include "cli/command/tls/TlsEnrollmentGuard.h"
#include "cli/console/CliUx.h"
#include "client/tls/certificate/CertificateFingerprint.h"
#include "client/tls/enrollment/TofuEnrollmentService.h"
#include "client/tls/origin/TlsOrigin.h"
#include "util/PrintedCommand.h"

namespace keldrow::cli::command::tls {

void TlsReplaceCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(origin_, "--origin", "HTTPS origin, including optional port").required();
    declaration.option(fingerprint_, "--fingerprint", "Freshly discovered SHA-256 fingerprint to approve")
        .required();
}

void TlsReplaceCommand::run() {
    const TlsEnrollmentGuard guard{
        "keldrow.cli.command.tls.TlsReplaceCommand", "TLS profile replacement denied",
        "inspect the current state with keldrow tls show; do not weaken TLS trust.",
        "TLS profile replacement failed"};
    guard.run([this] {
        const auto origin = client::tls::origin::TlsOrigin::normalize(origin_);
        auto& enrollment = services().get<client::tls::enrollment::TofuEnrollmentService>();
        const auto discovered = enrollment.discover(origin);
        console::CliUx::info("\U0001F504 Discovered replacement certificate");
        console::CliUx::row("origin", origin.toString());
        // Printed ahead of replace(), so the digest now presented is on screen even when the
        // fingerprint given is refused.
        console::CliUx::row(
            "sha256", client::tls::certificate::CertificateFingerprint::sha256(discovered.leafCertificate()));
        // Takes the object whose digest was just printed; the certificate shown and the one
        // replacing the old pin thus come from a single discovery.
        enrollment.replace(discovered, fingerprint_);
        console::CliUx::success("TOFU trust profile replaced");
        console::CliUx::next(
            util::PrintedCommand("keldrow tls show").option("--origin", origin.toString()).text());
    });
}

}  // namespace keldrow::cli::command::tls
