#pragma once

#include <vector>

#include "cli/command/CliCommandSupport.h"
#include "cli/command/ca/CaStorageOptions.h"
#include "cli/model/ca/LocalCaRecord.h"
#include "cli/service/ca/IntermediateCommandService.h"
#include "client/ApplicationCaStatusResponse.h"
#include "client/BaseUrl.h"

namespace keldrow::cli::command::ca {

// `keldrow ca status`: one overview of the scope's CAs, the server's family,
// current Intermediate and pending requests next to the local root CAs, all
// loaded before the first line. A scope whose PKI family the server does not
// know yet still gets its overview, with an empty Intermediate state.
class CaStatusCommand final : public command::CliCommandSupport {
  public:
    CaStatusCommand() : CliCommandSupport("status", "Show root and intermediate CA status overview") {}

    struct CaSnapshot {
        std::vector<model::ca::LocalCaRecord> roots;
        service::ca::IntermediateCommandService::CurrentResponse current;
        service::ca::IntermediateCommandService::PendingResponse pendingResponse;
        client::ApplicationCaStatusResponse applicationCaStatus;
        bool familyNotConfigured = false;
    };

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    CaSnapshot loadSnapshot(const client::BaseUrl& baseUrl, const CaStorageOptions::ResolvedStorage& storage);
    static void print(const CaSnapshot& snapshot);

    CaStorageOptions storageOptions_;
};

}  // namespace keldrow::cli::command::ca
