#include "cli/service/trust/LinuxSystemTrustInstaller.h"

#include <system_error>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/PemBlock.h"
#include "cli/service/trust/TrustStoreCertificateParser.h"
#include "cli/service/trust/TrustTarget.h"
#include "util/Errors.h"
#include "util/FileOperations.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

using cert::x509::CertificateCodec;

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

void LinuxSystemTrustInstaller::uninstall(const TrustCertificate& certificate, const ProfilePath&) const {
    requireLinux();
    const std::optional<TrustLayout> layout = TrustLayout::detect(root_);
    if (!layout) {
        throw util::StateError(
            "Unsupported Linux trust-store layout; unable to locate the installed CA file.");
    }
    authorize();
    runChecked({"sudo", "-n", "rm", "-f", layout->certificatePath(certificate).string()});
    refresh(*layout);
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
// must hold it. Compared by DER bytes, block by block, so that a bundle's other
// content never has to parse as X.509.
bool LinuxSystemTrustInstaller::bundleHolds(const std::filesystem::path& bundle,
                                            const TrustCertificate& certificate) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(bundle, ignored)) {
        return false;
    }
    try {
        const std::string text = util::FileOperations::posix().readFile(bundle);
        const std::string_view der = certificate.certificate().der();
        for (auto block = cert::x509::PemBlock::first(text); block;
             block = cert::x509::PemBlock::first(text, block->end)) {
            if (block->label == "CERTIFICATE" && block->content.reveal() == der) {
                return true;
            }
        }
        return false;
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to read the system CA bundle " + bundle.string() +
                                         ". Check that it is readable, then run the command again.",
                                     std::current_exception());
    }
}

TrustStorePresence LinuxSystemTrustInstaller::containsMatchingCertificate(const TrustCertificate& certificate,
                                                                          const ProfilePath&) const {
    requireLinux();
    const std::optional<TrustLayout> layout = TrustLayout::detect(root_);
    if (!layout) {
        return {false};
    }
    return {anchorHolds(layout->certificatePath(certificate), certificate) &&
            bundleHolds(layout->bundle, certificate)};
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
