#pragma once

#include <optional>
#include <string>

#include "cli/service/ca/CaStorageRequest.h"
#include "util/Secret.h"

// What to do with one named local root CA. The records carry their fields as
// given; the local CA service checks every field it uses. Passphrases are
// secrets: no record is ever printed or logged.
namespace keldrow::cli::service::ca {

struct ClearLocalCaCommand {
    std::optional<std::string> name;
    CaStorageRequest storageRequest;
};

struct CreateLocalCaCommand {
    std::optional<std::string> name;
    // A key-algorithm code; absent or blank means the default.
    std::optional<std::string> algorithm;
    CaStorageRequest storageRequest;
    util::SecretString passphrase;
};

struct DescribeLocalCaCommand {
    std::optional<std::string> name;
    CaStorageRequest storageRequest;
    // Absent or empty: the key is not checked.
    std::optional<util::SecretString> passphrase;
};

struct ImportLocalCaCommand {
    std::optional<std::string> name;
    std::optional<std::string> rootCertificatePath;
    std::optional<std::string> rootPrivateKeyPath;
    CaStorageRequest storageRequest;
    util::SecretString passphrase;
};

}  // namespace keldrow::cli::service::ca
