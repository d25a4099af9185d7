/*
 * Supplies the certificate variant of the public material download: a wording table and a
 * constructor, while the options and the whole run come from the base class.
 */
#include "cli/command/ca/intermediate/CaIntermediateDownloadCertificateCommand.h"

namespace keldrow::cli::command::ca::intermediate {

namespace {

// Filled by position, and all fields after the kind are string views, so two swapped lines would
// still compile and show the wrong text.
const CaIntermediateMaterialCommand::Wording wording{
    service::ca::IntermediateCommandService::PublicMaterialKind::CERTIFICATE,
    "Directory for the public certificate",
    "Replace an existing public certificate after validation",
    "Downloading public Intermediate certificate",
    "Public Intermediate certificate downloaded",
    "Intermediate certificate download failed",
    "keldrow.cli.command.ca.intermediate.CaIntermediateDownloadCertificateCommand",
};

}  // namespace

// The base keeps a reference to the table, which therefore has to be a namespace-scope object and
// not a temporary.
CaIntermediateDownloadCertificateCommand::CaIntermediateDownloadCertificateCommand()
    : CaIntermediateMaterialCommand("certificate", "Download the public active Intermediate certificate",
                                    wording) {}

}  // namespace keldrow::cli::command::ca::intermediate
