// The Root CA backup decoder over any file: an OpenPGP message, armoured or
// binary, opened with a fixed passphrase.

#include "FuzzSupport.h"
#include "cli/service/ca/RootCaBackupDecoder.h"
#include "util/FileOperations.h"
#include "util/Secret.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using keldrow::cli::service::ca::RootCaBackupDecoder;
    const auto path = keldrow::fuzz::scratch() / "backup" / "root-ca-backup.asc";
    keldrow::fuzz::writeFile(path, keldrow::fuzz::text(data, size));
    const RootCaBackupDecoder decoder(keldrow::util::FileOperations::posix());
    const keldrow::util::SecretString passphrase(std::string("fuzz-backup-passphrase"));
    keldrow::fuzz::refusing([&] { decoder.decrypt(path, passphrase); });
    return 0;
}
