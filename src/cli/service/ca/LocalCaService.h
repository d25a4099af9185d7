#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/model/ca/LocalCaRecord.h"
#include "cli/service/ca/LocalCaCommands.h"
#include "cli/service/ca/LocalCaDetails.h"
#include "cli/service/ca/LocalCaStorage.h"
#include "util/Clock.h"

namespace keldrow::cli::service::ca {

class CaCertificateGenerator;
class PassphraseVerifier;

// Keeps local root CAs per origin and scope, offline: creates a self-signed root,
// imports one from PEM files, describes one, lists and removes them. Private keys
// pass from the generator or the PEM reader straight to the storage, always
// encrypted under the CA's passphrase there.
//
// Refusals are ArgumentErrors and StateErrors with the user's sentence; failures
// of the storage, the codec and the generator pass unchanged. Nothing is written
// before the storage's `store`, and nothing it wrote is undone.
class LocalCaService {
  public:
    LocalCaService(std::vector<std::reference_wrapper<const LocalCaStorage>> storages,
                   const CaCertificateGenerator& generator, const PassphraseVerifier& verifier,
                   const util::Clock& clock);

    model::ca::LocalCaRecord create(const CreateLocalCaCommand& command) const;
    model::ca::LocalCaRecord importFromFiles(const ImportLocalCaCommand& command) const;
    LocalCaDetails describe(const DescribeLocalCaCommand& command) const;
    std::vector<model::ca::LocalCaRecord> list(const CaStorageRequest& request) const;
    void clear(const ClearLocalCaCommand& command) const;
    // Whether the storage holds something of the command's name for `clear` to
    // take away (checked as `clear` checks it) for the request's origin and
    // scope: the CA, or what a removal of it cut short left.
    bool holds(const ClearLocalCaCommand& command) const;

    static constexpr std::size_t minimumPassphraseLength = 8;
    static constexpr int validityYears = 10;

  private:
    const LocalCaStorage& resolveStorage(const CaStorageRequest& request) const;
    void refuseTakenName(const LocalCaStorage& storage, const std::string& name,
                         const CaStorageRequest& request) const;
    void validateImportedRoot(const cert::x509::Certificate& certificate) const;

    std::vector<std::reference_wrapper<const LocalCaStorage>> storages_;
    const CaCertificateGenerator& generator_;
    const PassphraseVerifier& verifier_;
    const util::Clock& clock_;
};

}  // namespace keldrow::cli::service::ca
