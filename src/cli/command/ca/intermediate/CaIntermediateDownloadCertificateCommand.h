/*
 * Declares the certificate download, which adds only a constructor to the shared material command;
 * run() is final there.
 */
#pragma once

#include "cli/command/ca/intermediate/CaIntermediateMaterialCommand.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate download certificate`.
class CaIntermediateDownloadCertificateCommand final : public CaIntermediateMaterialCommand {
  public:
    CaIntermediateDownloadCertificateCommand();
};

}  // namespace keldrow::cli::command::ca::intermediate
