/*
 * Provides the two downloads of public leaf material, the certificate and its chain, and the group
 * command above them. Both downloads hand a table of texts to their shared base class and override
 * a single step, the service call that fetches the content. A change to the common flow therefore
 * belongs in the base class, not here.
 */
#include "cli/command/cert/CertDownloadCommand.h"

#include "cli/console/CliUx.h"
#include "cli/service/leaf/LeafCommandService.h"

namespace keldrow::cli::command::cert {

void CertDownloadCommand::declare(CliCommandDeclaration& declaration) {
    declaration.subcommand<CertDownloadCertificateCommand>();
    declaration.subcommand<CertDownloadChainCommand>();
}

void CertDownloadCommand::run() {
    // The names before the option repeat those set in the two constructors below and have to
    // follow them by hand.
    console::CliUx::info("Use: keldrow cert download certificate|chain --issuance-id <issuance-id>");
}

// Designated initializers must keep the order in which the fields are declared, so a new field
// goes in at its declared place. The log category spells out namespace and class name as text, so
// renaming the class does not change it.
CertDownloadCertificateCommand::CertDownloadCertificateCommand()
    : LeafPublicDownloadCommand({
          .name = "certificate",
          .description = "Download a public leaf certificate",
          .outDirDescription = "Directory for the public certificate",
          .forceDescription = "Replace an existing public certificate after validation",
          .spinner = "Downloading public leaf certificate",
          .suffix = ".crt.pem",
          .success = "Public leaf certificate downloaded",
          .failureAction = "Leaf certificate download failed",
          .logCategory = "keldrow.cli.command.cert.CertDownloadCertificateCommand",
      }) {}

std::string CertDownloadCertificateCommand::download(service::leaf::LeafCommandService& leaves,
                                                     const client::BaseUrl& baseUrl,
                                                     const util::Uuid& issuanceId) {
    return leaves.downloadCertificate(baseUrl, issuanceId);
}

// Same table as for the certificate, with its own name, suffix and log category. The suffix
// ".chain.pem" tells the chain apart from the certificate's ".crt.pem".
CertDownloadChainCommand::CertDownloadChainCommand()
    : LeafPublicDownloadCommand({
          .name = "chain",
          .description = "Download a public leaf certificate chain",
          .outDirDescription = "Directory for the public chain",
          .forceDescription = "Replace an existing public chain after validation",
          .spinner = "Downloading public leaf chain",
          .suffix = ".chain.pem",
          .success = "Public leaf chain downloaded",
          .failureAction = "Leaf chain download failed",
          .logCategory = "keldrow.cli.command.cert.CertDownloadChainCommand",
      }) {}

std::string CertDownloadChainCommand::download(service::leaf::LeafCommandService& leaves,
                                               const client::BaseUrl& baseUrl, const util::Uuid& issuanceId) {
    return leaves.downloadChain(baseUrl, issuanceId);
}

}  // namespace keldrow::cli::command::cert
