/*
 * Carries the shared course of the trust commands that take a certificate. The run parses and
 * validates the target, reads the certificate against the confirmed fingerprint, resolves the
 * stores, prints a summary and hands over to the subclass's execute. While working, execute
 * reports each altered store through storeChanged; if an error follows, run uses that record to
 * tell the operator what had already changed.
 */
#include "cli/command/ca/trust/CaTrustOperationCommand.h"

#include "cli/CliServices.h"
#include "cli/console/CliUx.h"
#include "cli/failure/CliConfirmedChangeException.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command::ca::trust {

void CaTrustOperationCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(
        targetOption_, "--target",
        "Optional non-native trust target: auto, java, or firefox (native OS trust is automatic)");
    declaration.flag(javaTrust_, "--java",
                     "Also install, verify, or remove the CA in the Java cacerts trust store");
    declaration.option(certificatePath_, "--certificate", "Path to the CA certificate PEM").required();
    declaration
        .option(confirmationFingerprint_, "--confirm-fingerprint",
                "Exact SHA-256 fingerprint confirmation for the certificate")
        .required();
    declaration.option(profile_, "--profile", "Firefox profile directory; required with --target firefox");
}

// Allows a profile only together with the Firefox target and requires it there. The --java flag
// adds the Java store to the automatic selection, so it is refused beside an explicit java or
// firefox target.
void CaTrustOperationCommand::validateTarget(Target target) const {
    if (target.isNative()) {
        throw util::ArgumentError(
            "Native trust is selected automatically; omit --target or use --target java/firefox");
    }
    if (target == Target::FIREFOX && !profile_)
        throw util::ArgumentError("--profile is required with --target firefox");
    if (target != Target::FIREFOX && profile_)
        throw util::ArgumentError("--profile is valid only with --target firefox");
    if (target == Target::FIREFOX && javaTrust_) {
        throw util::ArgumentError("--java cannot be combined with --target firefox");
    }
    if (target == Target::JAVA && javaTrust_) {
        throw util::ArgumentError("--java is redundant with --target java; omit --java for Java-only trust");
    }
}

void CaTrustOperationCommand::showRemark(const service::trust::TrustStorePresence& presence) {
    // The console makes it safe: it names entries of the store, outside text.
    if (!util::isBlank(presence.remark)) {
        console::CliUx::info(presence.remark);
    }
}

// To be called right after a store was altered and before any step that can throw; otherwise the
// failure report would omit that store. The wording of the latest call is used for all recorded
// stores, so one run should keep to one wording.
void CaTrustOperationCommand::storeChanged(std::string_view change, std::string_view target) {
    change_ = change;
    changedTargets_.emplace_back(target);
}

void CaTrustOperationCommand::run() {
    auto& log = *util::logger(std::string(logCategory()));
    try {
        const Target target = Target::parse(targetOption_);
        validateTarget(target);
        // Copied after validation, so a profile gets this far only with the Firefox target.
        profilePath_ = profile_;
        const auto& service = services().get<Service>();
        // Comes before execute, so a certificate that cannot be read or is refused ends the run
        // with no store altered.
        const auto certificate = service.readCertificate(certificatePath_, confirmationFingerprint_);
        const auto targets = service.resolveTargets(target, javaTrust_);

        std::string ids = "[";
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (i > 0)
                ids += ", ";
            ids += targets[i].id();
        }
        ids += "]";
        console::CliUx::section("\U0001F510 Trust Certificate");
        console::CliUx::row("target", ids);
        console::CliUx::row("certificate", certificate.sourcePath().string());
        console::CliUx::row("subject", certificate.subject());
        console::CliUx::row("fingerprint", certificate.fingerprintSha256());
        execute(service, targets, certificate);
    } catch (...) {
        // Stays empty when no store was recorded, and the error is then passed on without a
        // confirmed change.
        std::optional<failure::CliConfirmedChange> changed;
        if (!changedTargets_.empty()) {
            std::string stores;
            for (std::size_t i = 0; i < changedTargets_.size(); ++i) {
                // Joins the names as a sentence would: one gives "a", two give "a and b", three
                // give "a, b and c". The plural "stores" follows from the second name on.
                stores += (i == 0                            ? ""
                           : i + 1 == changedTargets_.size() ? " and "
                                                             : ", ") +
                          changedTargets_[i];
            }
            changed = failure::CliConfirmedChange{
                "The CA was " + change_ + " the " + stores + " trust store" +
                    (changedTargets_.size() > 1 ? "s" : ""),
                "the run did not finish",
                "Run `keldrow ca trust verify` with the same options to see what each store holds now."};
        }
        console::CliUx::failGracefully(
            "CA trust " + std::string(operation()) + " failed",
            failure::CliConfirmedChangeException::against(changed, std::current_exception()), log);
    }
}

}  // namespace keldrow::cli::command::ca::trust
