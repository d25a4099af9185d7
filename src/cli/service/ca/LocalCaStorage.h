#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cert/x509/AsymmetricKey.h"
#include "cert/x509/Certificate.h"
#include "cli/model/ca/LocalCaRecord.h"
#include "cli/service/ca/CaStorageRequest.h"
#include "util/Instant.h"
#include "util/Secret.h"

namespace keldrow::cli::service::ca {

// Where the local CA service keeps root CAs: one implementation per storage id.
// Every record handed out or acted on is checked against the request's origin
// and scope first.
class LocalCaStorage {
  public:
    virtual ~LocalCaStorage() = default;

    // Removes the CA's material and its catalog entry.
    virtual void clear(std::string_view name, const CaStorageRequest& request) const = 0;
    virtual std::optional<model::ca::LocalCaRecord> findByName(std::string_view name,
                                                               const CaStorageRequest& request) const = 0;
    // Whether a remove of the name has something to take away: the CA
    // recorded, or the material of a removal cut short after its record went.
    virtual bool holdsForRemoval(std::string_view name, const CaStorageRequest& request) const = 0;
    virtual std::string implementationId() const = 0;
    // In catalog order.
    virtual std::vector<model::ca::LocalCaRecord> list(const CaStorageRequest& request) const = 0;
    virtual cert::x509::Certificate readCertificate(const model::ca::LocalCaRecord& record,
                                                    const CaStorageRequest& request) const = 0;
    virtual cert::x509::AsymmetricKey readPrivateKey(const model::ca::LocalCaRecord& record,
                                                     const util::SecretString& passphrase,
                                                     const CaStorageRequest& request) const = 0;
    // Writes the certificate, the key encrypted under the passphrase, then the
    // catalog record, and returns the record.
    virtual model::ca::LocalCaRecord store(std::string_view name, std::string_view algorithm,
                                           const cert::x509::Certificate& certificate,
                                           const cert::x509::AsymmetricKey& privateKey,
                                           const util::SecretString& passphrase, util::Instant createdAt,
                                           std::string_view passphraseVerifier,
                                           model::ca::LocalCaProvenance provenance,
                                           const CaStorageRequest& request) const = 0;
};

}  // namespace keldrow::cli::service::ca
