/*
 * Supplies the chain variant of the public material download; the kind in its table is what makes
 * the shared run() ask the service for the chain.
 */
#include "cli/command/ca/intermediate/CaIntermediateDownloadChainCommand.h"

namespace keldrow::cli::command::ca::intermediate {

namespace {

// The order must follow the fields of Wording, since nothing here names them.
const CaIntermediateMaterialCommand::Wording wording{
    service::ca::IntermediateCommandService::PublicMaterialKind::CHAIN,
    "Directory for the public chain",
    "Replace an existing public chain after validation",
    "Downloading public Intermediate chain",
    "Public Intermediate chain downloaded",
    "Intermediate chain download failed",
    "keldrow.cli.command.ca.intermediate.CaIntermediateDownloadChainCommand",
};

}  // namespace

// Stored by reference in the base, so the table must outlive the command.
CaIntermediateDownloadChainCommand::CaIntermediateDownloadChainCommand()
    : CaIntermediateMaterialCommand("chain", "Download the public active Intermediate chain", wording) {}

}  // namespace keldrow::cli::command::ca::intermediate
