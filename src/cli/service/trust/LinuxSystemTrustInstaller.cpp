#include "cli/service/trust/LinuxSystemTrustInstaller.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/PemBlock.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/trust/TrustCommandText.h"
#include "cli/service/trust/TrustStoreCertificateParser.h"
#include "cli/service/trust/TrustTarget.h"
#include "util/Errors.h"
#include "util/FileOperations.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

using cert::x509::CertificateCodec;

namespace {

// Whether the PEM text holds the DER certificate, compared block by block by
// DER bytes, so that the text's other content never has to parse as X.509.
bool pemTextHolds(std::string_view text, std::string_view der) {
    for (auto block = cert::x509::PemBlock::first(text); block;
         block = cert::x509::PemBlock::first(text, block->end)) {
        if (block->label == "CERTIFICATE" && block->content.reveal() == der) {
            return true;
        }
    }
    return false;
}

// Whether anything is at the path, a dangling link included.
bool present(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

// Files or words for a message, in order, with the separator between them.
template <typename Item>
std::string joined(const std::vector<Item>& items, std::string_view separator = ", ") {
    std::string text;
    for (std::size_t index = 0; index < items.size(); ++index) {
        text += (index == 0 ? "" : std::string(separator)) + std::filesystem::path(items[index]).string();
    }
    return text;
}

// A removal that leaves the refreshed bundle holding the CA: what keldrow
// removed, if anything, and what still holds the CA, where it can be found.
failure::CliUserMessageException heldElsewhere(const LinuxSystemTrustInstaller::TrustLayout& layout,
                                               const std::vector<std::filesystem::path>& others,
                                               const std::optional<std::filesystem::path>& removed) {
    const std::string bundle = layout.bundle.string();
    const std::string refresh = "'" + joined(layout.refreshCommand, " ") + "'";
    const std::string start = removed ? "keldrow's anchor file " + removed->string() +
                                            " was removed, but the system CA bundle " + bundle +
                                            " still holds the CA"
                                      : "The system CA bundle " + bundle + " holds the CA";
    if (others.empty()) {
        return failure::CliUserMessageException(
            start + " from a source other than the anchor files of " + layout.directory.string() +
                ", which keldrow did not add, so the system still trusts it.",
            failure::CliFailureReason::CONFLICT,
            "Find where the system takes the CA from and remove it there as the superuser, then run " +
                refresh + ", if this system should no longer trust the CA.");
    }
    return failure::CliUserMessageException(
        start + " through " + joined(others) + ", which keldrow did not add, so it was left in place.",
        failure::CliFailureReason::CONFLICT,
        "Delete " + joined(others) + " as the superuser and run " + refresh +
            " if this system should no longer trust the CA.");
}

// The next step after a change whose refresh did not take: a refresh the
// runner ended at its time-out is named as such, since it may have been at
// work still.
std::string refreshAgain(const LinuxSystemTrustInstaller::TrustLayout& layout, const std::exception_ptr& failure,
                         std::chrono::nanoseconds timeout) {
    const std::string refresh = "'" + joined(layout.refreshCommand, " ") + "'";
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const ProcessTimeoutError&) {
        return refresh + " did not finish within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
               " seconds and was ended; run it as the superuser and let it finish, then run the command again.";
    } catch (...) {
    }
    return "Check that " + refresh + " runs as the superuser, then run the command again.";
}

// The command that installs or removes `certificate` from `file`.
std::string trustCommand(std::string_view verb, const std::filesystem::path& file,
                         const TrustCertificate& certificate) {
    return trustCommandText(verb, TrustTarget::LINUX_SYSTEM, std::nullopt, file, certificate);
}

}  // namespace

std::vector<LinuxSystemTrustInstaller::TrustLayout> LinuxSystemTrustInstaller::TrustLayout::known(
    const std::filesystem::path& root) {
    return {
        {root / "etc/pki/ca-trust/source/anchors",
         {"update-ca-trust", "extract"},
         ".pem",
         root / "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
        {root / "usr/local/share/ca-certificates",
         {"update-ca-certificates"},
         ".crt",
         root / "etc/ssl/certs/ca-certificates.crt"},
        {root / "etc/ca-certificates/trust-source/anchors",
         {"trust", "extract-compat"},
         ".crt",
         root / "etc/ca-certificates/extracted/tls-ca-bundle.pem"},
        {root / "usr/share/pki/trust/anchors",
         {"update-ca-certificates"},
         ".pem",
         root / "var/lib/ca-certificates/ca-bundle.pem"},
    };
}

std::optional<LinuxSystemTrustInstaller::TrustLayout> LinuxSystemTrustInstaller::TrustLayout::detect(
    const std::filesystem::path& root) {
    for (TrustLayout& layout : known(root)) {
        std::error_code ignored;
        if (std::filesystem::is_directory(layout.directory, ignored)) {
            return std::move(layout);
        }
    }
    return std::nullopt;
}

std::filesystem::path LinuxSystemTrustInstaller::TrustLayout::certificatePath(
    const TrustCertificate& certificate) const {
    return directory / ("keldrow-" + certificate.fingerprintSha256() + suffix);
}

LinuxSystemTrustInstaller::LinuxSystemTrustInstaller(const ExternalProcessRunner& runner,
                                                     OperatingSystemName operatingSystemName,
                                                     std::filesystem::path root)
    : runner_(runner), operatingSystemName_(std::move(operatingSystemName)), root_(std::move(root)) {}

std::string LinuxSystemTrustInstaller::target() const {
    return std::string(TrustTarget::LINUX_SYSTEM.id());
}

void LinuxSystemTrustInstaller::requireLinux() const {
    if (!operatingSystemNameContains(operatingSystemName_(), "linux")) {
        throw util::StateError("The Linux system trust target is supported only on Linux");
    }
}

// Every command here changes the store: it runs to its end even if this
// program is killed meanwhile.
void LinuxSystemTrustInstaller::runChecked(const std::vector<std::string>& arguments) const {
    runner_.runChange(arguments).requireSuccess(arguments);
}

// The later commands carry -n and never prompt: they use the credentials this
// step leaves cached, so a password is asked for at most once, on the terminal.
void LinuxSystemTrustInstaller::authorize() const {
    const std::vector<std::string> arguments{"sudo", "-v"};
    runner_.runInteractive(arguments).requireSuccess(arguments);
}

void LinuxSystemTrustInstaller::refresh(const TrustLayout& layout) const {
    std::vector<std::string> arguments{"sudo", "-n"};
    arguments.insert(arguments.end(), layout.refreshCommand.begin(), layout.refreshCommand.end());
    runChecked(arguments);
}

// Every keldrow run that changes the store takes turns on the anchor
// directory, which it may read but not write: a lock file of its own could not
// be made there, and one anywhere else would not be the same for every user.
util::FileLock LinuxSystemTrustInstaller::lockStore(const TrustLayout& layout) {
    try {
        return util::FileOperations::posix().lockDirectoryExclusive(layout.directory);
    } catch (const std::filesystem::filesystem_error&) {
        throw failure::CliUserMessageException(
            "Unable to lock the Linux trust store " + layout.directory.string() + " for the change.",
            failure::CliFailureReason::CONFIGURATION,
            "Check that the directory is readable, then run the command again.", std::current_exception());
    }
}

// The store after a change: what keldrow's anchor and the system CA bundle
// hold, read under the lock.
LinuxSystemTrustInstaller::StoreState LinuxSystemTrustInstaller::stateOf(
    const TrustLayout& layout, const TrustCertificate& certificate) {
    StoreState state;
    try {
        state.anchored = anchorHolds(layout.certificatePath(certificate), certificate);
    } catch (const util::StateError&) {
        state.anchored = true;  // something is there: never called gone
    }
    try {
        state.trusted = bundleHolds(layout.bundle, certificate);
    } catch (const util::StateError&) {
    }
    return state;
}

// What the cleanup of an interrupt that came in during the change says once it
// is over: what the store holds now, and the command that takes it where the
// user wants it. Empty when the store is as it was before the run.
std::string LinuxSystemTrustInstaller::interruptedChangeNotice(const TrustLayout& layout,
                                                               const TrustCertificate& certificate,
                                                               const StoreState& state, bool installing) {
    const std::filesystem::path anchor = layout.certificatePath(certificate);
    const std::string bundle = layout.bundle.string();
    if (state.anchored && state.trusted) {
        return installing
                   ? "The CA was installed in linux-system before the interrupt took effect: keldrow's "
                     "anchor file " +
                         anchor.string() + " holds it and the system CA bundle " + bundle +
                         " trusts it. To take it out again: " + trustCommand("remove", anchor, certificate)
                   : "";
    }
    if (state.anchored) {
        return "keldrow's anchor file " + anchor.string() + " holds the CA, but the system CA bundle " +
               bundle + " does not: the next refresh of the system trust would take it in. To take it out: " +
               trustCommand("remove", anchor, certificate);
    }
    if (state.trusted) {
        const std::string finish = installing
                                       ? "run '" + joined(layout.refreshCommand, " ") + "' as the superuser"
                                       : trustCommand("remove", certificate.sourcePath(), certificate);
        return "The system CA bundle " + bundle + " holds the CA, but keldrow's anchor file " +
               anchor.string() +
               " is gone: the next refresh of the system trust drops it. To drop it now: " + finish;
    }
    return installing
               ? ""
               : "The CA was removed from linux-system before the interrupt took effect: neither "
                 "keldrow's anchor file " +
                     anchor.string() + " nor the system CA bundle " + bundle + " holds it. To put it back: " +
                     trustCommand("install", certificate.sourcePath(), certificate);
}

// The anchor change, the refresh, the check and any undo are one step for an
// interrupt: the tool that rebuilds the bundle is never cut short, so that the
// anchors and the bundle agree afterwards, and an interrupt that came in acts
// once the change is over, saying what the store holds.
template <class Change>
void LinuxSystemTrustInstaller::changeStore(const TrustLayout& layout, const TrustCertificate& certificate,
                                            bool installing, Change&& change) const {
    const util::FileLock lock = lockStore(layout);
    changes_.change(change, [&] {
        return interruptedChangeNotice(layout, certificate, stateOf(layout, certificate), installing);
    });
}

void LinuxSystemTrustInstaller::install(const TrustCertificate& certificate, const ProfilePath&) const {
    requireLinux();
    const std::optional<TrustLayout> layout = TrustLayout::detect(root_);
    if (!layout) {
        throw util::StateError(
            "Unsupported Linux trust-store layout. Install manually or use a distribution-specific "
            "trust-store "
            "configuration.");
    }
    authorize();
    const std::filesystem::path anchor = layout->certificatePath(certificate);
    changeStore(*layout, certificate, true, [&] {
        const bool anchoredBefore = stateOf(*layout, certificate).anchored;
        std::exception_ptr refused;
        std::string what;
        try {
            // The source path is absolute, so install never reads it as an option.
            runChecked(
                {"sudo", "-n", "install", "-m", "0644", certificate.sourcePath().string(), anchor.string()});
        } catch (const util::StateError&) {
            if (anchoredBefore || !present(anchor)) {
                throw;
            }
            refused = std::current_exception();
            what = "The copy of the CA to keldrow's anchor file failed";
        }
        if (!refused) {
            try {
                refresh(*layout);
            } catch (const util::StateError&) {
                refused = std::current_exception();
                what = "The refresh of the system trust failed";
            }
        }
        if (!refused) {
            if (bundleHolds(layout->bundle, certificate)) {
                return;
            }
            what =
                "The system CA bundle " + layout->bundle.string() + " does not hold the CA after the refresh";
        }
        const std::string retry = refreshAgain(*layout, refused, runner_.timeout());
        if (anchoredBefore) {
            // Not this run's: it was there before, as a failed refresh left it.
            throw failure::CliUserMessageException(what + "; keldrow's anchor file " + anchor.string() +
                                                       " was there before this run and stays as it was.",
                                                   failure::CliFailureReason::CONFIGURATION, retry, refused);
        }
        // A failed install leaves no anchor that the next refresh of the system
        // would take in.
        try {
            runChecked({"sudo", "-n", "rm", "-f", anchor.string()});
        } catch (const util::StateError&) {
            throw failure::CliUserMessageException(
                what + ", and keldrow's anchor file " + anchor.string() +
                    " could not be removed again: the next refresh of the system trust would take the CA in.",
                failure::CliFailureReason::CONFIGURATION, trustCommand("remove", anchor, certificate),
                std::current_exception());
        }
        if (bundleHolds(layout->bundle, certificate) && otherAnchors(*layout, certificate).empty()) {
            try {
                refresh(*layout);  // the failed refresh took the anchor in after all
            } catch (const util::StateError&) {
            }
        }
        const std::string removed =
            what + ", so keldrow's anchor file " + anchor.string() + " was removed again";
        throw failure::CliUserMessageException(
            bundleHolds(layout->bundle, certificate)
                ? removed + ", but the system CA bundle " + layout->bundle.string() + " still holds the CA."
                : removed + ": the system does not trust the CA.",
            failure::CliFailureReason::CONFIGURATION, retry, refused);
    });
}

// The CA held through other anchor files alone: nothing of keldrow's to remove,
// nothing is run.
void LinuxSystemTrustInstaller::refuseWhenHeldElsewhereOnly(const TrustLayout& layout,
                                                            const TrustCertificate& certificate) {
    if (!present(layout.certificatePath(certificate)) && bundleHolds(layout.bundle, certificate)) {
        if (const auto others = otherAnchors(layout, certificate); !others.empty()) {
            throw heldElsewhere(layout, others, std::nullopt);
        }
    }
}

// keldrow's own anchor goes whatever the bundle holds, and the refresh runs even
// when there is none (a bundle left from a failed refresh is rebuilt). Only
// when the CA is held through other anchor files alone is nothing run: decided
// before sudo is asked, and again under the lock.
void LinuxSystemTrustInstaller::uninstall(const TrustCertificate& certificate, const ProfilePath&) const {
    requireLinux();
    const std::optional<TrustLayout> layout = TrustLayout::detect(root_);
    if (!layout) {
        throw util::StateError(
            "Unsupported Linux trust-store layout; unable to locate the installed CA file.");
    }
    refuseWhenHeldElsewhereOnly(*layout, certificate);
    authorize();
    const std::filesystem::path anchor = layout->certificatePath(certificate);
    changeStore(*layout, certificate, false, [&] {
        refuseWhenHeldElsewhereOnly(*layout, certificate);
        const bool anchored = present(anchor);
        runChecked({"sudo", "-n", "rm", "-f", anchor.string()});
        try {
            refresh(*layout);
        } catch (const util::StateError&) {
            if (!anchored || !bundleHolds(layout->bundle, certificate)) {
                throw;
            }
            throw failure::CliUserMessageException(
                "keldrow's anchor file " + anchor.string() +
                    " was removed, but the refresh of the system trust failed, so the system CA bundle " +
                    layout->bundle.string() + " still holds the CA until the next refresh.",
                failure::CliFailureReason::CONFIGURATION,
                refreshAgain(*layout, std::current_exception(), runner_.timeout()), std::current_exception());
        }
        if (bundleHolds(layout->bundle, certificate)) {
            throw heldElsewhere(*layout, otherAnchors(*layout, certificate),
                                anchored ? std::optional(anchor) : std::nullopt);
        }
    });
}

bool LinuxSystemTrustInstaller::anchorHolds(const std::filesystem::path& anchor,
                                            const TrustCertificate& certificate) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(anchor, ignored)) {
        return false;
    }
    try {
        return CertificateCodec::fingerprintSha256(CertificateCodec::read(anchor)) ==
               certificate.fingerprintSha256();
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to read the installed Linux CA certificate",
                                     std::current_exception());
    }
}

// The refresh tools take PEM anchors only and skip what they cannot read, so an
// anchor file alone does not make the system trust a CA: the bundle they write
// must hold it.
bool LinuxSystemTrustInstaller::bundleHolds(const std::filesystem::path& bundle,
                                            const TrustCertificate& certificate) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(bundle, ignored)) {
        return false;
    }
    try {
        return pemTextHolds(util::FileOperations::posix().readFile(bundle), certificate.certificate().der());
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to read the system CA bundle " + bundle.string() +
                                         ". Check that it is readable, then run the command again.",
                                     std::current_exception());
    }
}

// Only keldrow's anchor taken into the bundle counts as installed: trust through
// another file could go without keldrow, and a bundle may still hold what a
// failed refresh should have dropped. Either way remove has something to act on.
TrustStorePresence LinuxSystemTrustInstaller::containsMatchingCertificate(const TrustCertificate& certificate,
                                                                          const ProfilePath&) const {
    requireLinux();
    const std::optional<TrustLayout> layout = TrustLayout::detect(root_);
    if (!layout) {
        return {false};
    }
    const std::filesystem::path anchor = layout->certificatePath(certificate);
    const bool anchored = anchorHolds(anchor, certificate);
    const bool trusted = bundleHolds(layout->bundle, certificate);
    if (anchored && !trusted) {
        return {false,
                "keldrow's anchor file " + anchor.string() + " holds it, but the system CA bundle " +
                    layout->bundle.string() +
                    " does not: the last refresh of the system trust did not take it.",
                true};
    }
    if (!trusted) {
        return {false};
    }
    const std::vector<std::filesystem::path> others = otherAnchors(*layout, certificate);
    if (anchored) {
        if (others.empty()) {
            return {true};
        }
        return {true,
                "It is also held in " + joined(others) + ", which keldrow did not add and does not remove."};
    }
    if (others.empty()) {
        return {false,
                "The system CA bundle " + layout->bundle.string() + " holds it, but no anchor file in " +
                    layout->directory.string() + " does.",
                true};
    }
    return {false, "The system trusts it through " + joined(others) + ", which keldrow did not add.", true};
}

std::vector<std::filesystem::path> LinuxSystemTrustInstaller::otherAnchors(
    const TrustLayout& layout, const TrustCertificate& certificate) {
    const std::filesystem::path own = layout.certificatePath(certificate);
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (auto item = std::filesystem::recursive_directory_iterator(
             layout.directory, std::filesystem::directory_options::skip_permission_denied, error);
         !error && item != std::filesystem::recursive_directory_iterator(); item.increment(error)) {
        const std::filesystem::path& file = item->path();
        std::error_code ignored;
        if (file == own || !file.filename().string().ends_with(layout.suffix) ||
            !std::filesystem::is_regular_file(file, ignored)) {
            continue;
        }
        try {
            if (pemTextHolds(util::FileOperations::posix().readFile(file), certificate.certificate().der())) {
                found.push_back(file);
            }
        } catch (const std::exception&) {
            // Unreadable or damaged: the refresh tools skip it too.
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<TrustStoreEntry> LinuxSystemTrustInstaller::listCertificates(const ProfilePath&) const {
    requireLinux();
    const std::optional<TrustLayout> layout = TrustLayout::detect(root_);
    if (!layout) {
        return {};
    }
    const std::string store = layout->directory.string();
    try {
        std::vector<TrustStoreEntry> entries;
        for (const auto& item : std::filesystem::directory_iterator(layout->directory)) {
            const std::filesystem::path& file = item.path();
            const std::string name = file.filename().string();
            std::error_code ignored;
            if (!std::filesystem::is_regular_file(file, ignored) || !name.ends_with(layout->suffix)) {
                continue;
            }
            try {
                const std::string text = util::toValidUtf8(util::FileOperations::posix().readFile(file));
                for (TrustStoreEntry& entry :
                     TrustStoreCertificateParser::parsePem(target(), store, name, text)) {
                    entries.push_back(std::move(entry));
                }
            } catch (const std::exception&) {
                throw util::CausedStateError("Unable to read Linux trust-store certificate " + file.string(),
                                             std::current_exception());
            }
        }
        return entries;
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to enumerate Linux trust store " + store,
                                     std::current_exception());
    }
}

}  // namespace keldrow::cli::service::trust
