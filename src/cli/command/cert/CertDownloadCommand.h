/*
 * Declares a group command and its two sub-commands, which share one base class and differ in
 * their texts and in the content they fetch.
 */
#pragma once

#include <string>

#include "cli/CliCommand.h"
#include "cli/command/cert/LeafPublicDownloadCommand.h"
#include "client/BaseUrl.h"

namespace keldrow::cli::command::cert {

// `keldrow cert download`: the group of the public leaf material downloads.
class CertDownloadCommand final : public CliCommand {
  public:
    CertDownloadCommand() : CliCommand("download", "Download public leaf certificate material") {}

    void declare(CliCommandDeclaration& declaration) override;
    void run() override;
};

// `keldrow cert download certificate`.
class CertDownloadCertificateCommand final : public LeafPublicDownloadCommand {
  public:
    // Takes no arguments because the group registers the class by type alone; the texts are filled
    // in by the constructor's definition.
    CertDownloadCertificateCommand();

  protected:
    // The step in which the two downloads differ: it returns the fetched content as a string and
    // leaves the rest to the base class.
    std::string download(service::leaf::LeafCommandService& leaves, const client::BaseUrl& baseUrl,
                         const util::Uuid& issuanceId) override;
};

// `keldrow cert download chain`.
class CertDownloadChainCommand final : public LeafPublicDownloadCommand {
  public:
    CertDownloadChainCommand();

  protected:
    std::string download(service::leaf::LeafCommandService& leaves, const client::BaseUrl& baseUrl,
                         const util::Uuid& issuanceId) override;
};

}  // namespace keldrow::cli::command::cert
