// Drives one trust-store installer the way the trust commands will, so the
// end-to-end suite can run it against a sandboxed system store:
//   keldrow_trust_probe linux|firefox install|verify|remove CERTIFICATE [PROFILE]
//   keldrow_trust_probe linux|firefox list [PROFILE]
// verify prints "present" or "absent"; list prints "alias|fingerprint|store" per
// certificate. A failure prints its chain on standard error and ends with 3.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/service/trust/ExecutableLocator.h"
#include "cli/service/trust/ExternalProcessRunner.h"
#include "cli/service/trust/FirefoxNssTrustInstaller.h"
#include "cli/service/trust/LinuxSystemTrustInstaller.h"
#include "cli/service/trust/StagedTrustCertificate.h"
#include "cli/service/trust/TrustCertificateValidator.h"
#include "util/Errors.h"

// Ends with 0 when the operation ran, 2 when the command line is unusable and 3 when an exception
// derived from std::exception reached the handler at the bottom. The count is checked first
// because argv[1] and argv[2] are read without any further test.
int main(int argc, char** argv) {
    using namespace keldrow::cli::service::trust;
    if (argc < 3) {
        std::fprintf(stderr, "usage: keldrow_trust_probe linux|firefox OPERATION [ARGUMENTS]\n");
        return 2;
    }
    const std::string kind = argv[1];
    const std::string operation = argv[2];
    try {
        // Locals are destroyed in reverse order, so the runner and the locator outlive the
        // installer built from them; keep them declared first.
        const ExternalProcessRunner runner(std::chrono::seconds(20));
        const ExecutableLocator locator;
        std::unique_ptr<PlatformTrustInstaller> installer;
        if (kind == "linux") {
            installer = std::make_unique<LinuxSystemTrustInstaller>(runner);
        } else {
            installer = std::make_unique<FirefoxNssTrustInstaller>(runner, locator);
        }
        if (operation == "list") {
            // A list takes no certificate, so its profile is argv[3] here and argv[4] for the
            // other operations.
            const PlatformTrustInstaller::ProfilePath profile =
                argc > 3 ? PlatformTrustInstaller::ProfilePath(argv[3]) : std::nullopt;
            for (const TrustStoreEntry& entry : installer->listCertificates(profile)) {
                std::printf("%s|%s|%s\n", entry.alias().c_str(), entry.fingerprintSha256().c_str(),
                            entry.store().c_str());
            }
            return 0;
        }
        // Checked after list has returned, as list is the one operation that runs without a
        // certificate.
        if (argc < 4) {
            std::fprintf(stderr, "a certificate is required\n");
            return 2;
        }
        // Read before the operation is told apart, so a certificate whose reading throws ends with
        // 3 even when the operation is unknown too.
        const TrustCertificate certificate =
            TrustCertificateValidator().readCa(std::filesystem::path(argv[3]));
        const PlatformTrustInstaller::ProfilePath profile =
            argc > 4 ? PlatformTrustInstaller::ProfilePath(argv[4]) : std::nullopt;
        if (operation == "install") {
            // The named local keeps the staged certificate alive until install has returned;
            // remove and verify work from the certificate as read.
            const StagedTrustCertificate staged(certificate, keldrow::util::FileOperations::posix());
            installer->install(staged.certificate(), profile);
        } else if (operation == "remove") {
            installer->uninstall(certificate, profile);
        } else if (operation == "verify") {
            // Absent is an answer and not a failure: both outcomes end with 0, so a caller has to
            // read the output.
            std::printf("%s\n",
                        installer->containsMatchingCertificate(certificate, profile) ? "present" : "absent");
        } else {
            std::fprintf(stderr, "unknown operation %s\n", operation.c_str());
            return 2;
        }
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", keldrow::util::describeChain(failure).c_str());
        return 3;
    }
}
