#pragma once

#include <exception>
#include <optional>
#include <vector>

#include "cert/api/contract/root/RootCertificateResponse.h"
#include "cert/api/contract/scope/PkiScope.h"
#include "cli/command/CliCommandSupport.h"
#include "cli/command/ca/CaStorageOptions.h"
#include "cli/model/ca/LocalCaRecord.h"

namespace keldrow::cli::command::ca::root {

// `keldrow ca root list`: the server Root, which is the authority, next to the
// local Root custody of the scope, each local Root labelled as matching it or
// not, and one next action. Either side may fail to load; both sections are
// printed all the same.
class CaRootListCommand final : public command::CliCommandSupport {
  public:
    CaRootListCommand() : CliCommandSupport("list", "List server Root authority and local Root custody") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    using Root = cert::api::contract::root::RootCertificateResponse;
    using Record = model::ca::LocalCaRecord;

    static void printServerRoot(const std::optional<Root>& root, std::exception_ptr failure);
    static void printLocalRoots(const std::vector<Record>& records, const std::optional<Root>& root,
                                std::exception_ptr failure);
    // The `show` command it names carries the storage options of the run.
    void printNextAction(const cert::api::contract::scope::PkiScope& scope, const std::optional<Root>& root,
                         const std::vector<Record>& records, std::exception_ptr localFailure) const;

    CaStorageOptions storageOptions_;
};

}  // namespace keldrow::cli::command::ca::root
