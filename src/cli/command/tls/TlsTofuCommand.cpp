/*
 * Discovers the certificate of an origin and, depending on `--fingerprint`, either stops there or
 * pins it. The first run ends with a ready-made command holding the digest; running that command
 * discovers the certificate again. Nothing is kept between the two runs, so the fingerprint alone
 * links the approval to what was shown earlier.
 */
#include "cli/command/tls/TlsTofuCommand.h"

#include "cli/CliServices.h"
#include "cli/command/tls/TlsEnrollmentGuard.h"
#include "cli/console/CliUx.h"
#include "client/tls/certificate/CertificateFingerprint.h"
#include "client/tls/enrollment/TofuEnrollmentService.h"
#include "client/tls/origin/TlsOrigin.h"
#include "util/PrintedCommand.h"
#include "util/Text.h"

namespace keldrow::cli::command::tls {

void TlsTofuCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(origin_, "--origin", "HTTPS origin, including optional port").required();
    // Left optional on purpose of the flow: its absence selects the run that only discovers.
    declaration.option(fingerprint_, "--fingerprint", "Complete SHA-256 fingerprint to approve");
}

void TlsTofuCommand::run() {
    const TlsEnrollmentGuard guard{
        "keldrow.cli.command.tls.TlsTofuCommand", "TLS TOFU command denied",
        "keldrow tls show, or correct the HTTPS origin and run keldrow tls tofu --origin <https-origin>.",
        "TLS TOFU command failed"};
    guard.run([this] {
        const auto origin = client::tls::origin::TlsOrigin::normalize(origin_);
        auto& enrollment = services().get<client::tls::enrollment::TofuEnrollmentService>();
        const auto discovered = enrollment.discover(origin);
        console::CliUx::success("TLS certificate discovered");
        console::CliUx::row("origin", origin.toString());
        console::CliUx::row("subject", discovered.subject());
        const std::string fingerprint =
            client::tls::certificate::CertificateFingerprint::sha256(discovered.leafCertificate());
        console::CliUx::row("sha256", fingerprint);
        // An empty or blank fingerprint is treated like a missing one, so `--fingerprint ""`
        // returns here and enroll() is not called.
        if (util::isBlank(fingerprint_)) {
            console::CliUx::warn(
                "No trust profile was saved. Re-run with --fingerprint <sha256> to approve this exact "
                "certificate.");
            console::CliUx::next(util::PrintedCommand("keldrow tls tofu")
                                     .option("--origin", origin.toString())
                                     .option("--fingerprint", fingerprint)
                                     .text());
            return;
        }
        // Passes the operator's text, not the digest computed above. Using `fingerprint` here
        // would approve whatever certificate the server happens to present.
        enrollment.enroll(discovered, fingerprint_);
        console::CliUx::success("TOFU trust profile saved");
        console::CliUx::next(
            util::PrintedCommand("keldrow tls show").option("--origin", origin.toString()).text());
    });
}

}  // namespace keldrow::cli::command::tls
