#include "cli/service/trust/LinuxSystemTrustInstaller.h"

#include <algorithm>
#include <system_error>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/PemBlock.h"
#include "cli/failure/CliUserMessageException.h"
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

void LinuxSystemTrustInstaller::runChecked(const std::vector<std::string>& arguments) const {
    runner_.run(arguments).requireSuccess(arguments);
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
    // The source path is absolute, so install never reads it as an option.
    runChecked({"sudo", "-n", "install", "-m", "0644", certificate.sourcePath().string(),
                layout->certificatePath(certificate).string()});
    refresh(*layout);
}

// keldrow's own anchor goes whatever the bundle holds, and the refresh runs even
// when there is none (a bundle left from a failed refresh is rebuilt). Only
// when the CA is held through other anchor files alone is nothing run.
void LinuxSystemTrustInstaller::uninstall(const TrustCertificate& certificate, const ProfilePath&) const {
    requireLinux();
    const std::optional<TrustLayout> layout = TrustLayout::detect(root_);
    if (!layout) {
        throw util::StateError(
            "Unsupported Linux trust-store layout; unable to locate the installed CA file.");
    }
    const std::filesystem::path anchor = layout->certificatePath(certificate);
    std::error_code ignored;
    const bool anchored =
        std::filesystem::symlink_status(anchor, ignored).type() != std::filesystem::file_type::not_found;
    if (!anchored && bundleHolds(layout->bundle, certificate)) {
        if (const auto others = otherAnchors(*layout, certificate); !others.empty()) {
            throw heldElsewhere(*layout, others, std::nullopt);
        }
    }
    authorize();
    runChecked({"sudo", "-n", "rm", "-f", anchor.string()});
    refresh(*layout);
    if (bundleHolds(layout->bundle, certificate)) {
        throw heldElsewhere(*layout, otherAnchors(*layout, certificate),
                            anchored ? std::optional(anchor) : std::nullopt);
    }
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
