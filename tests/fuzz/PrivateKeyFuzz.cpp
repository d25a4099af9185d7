// Private-key reading, encrypted and plain, and the CA certificate reader of the
// same codec. The first byte picks the passphrase (none or a fixed one), so that
// both the plain and the decrypting paths are reached.

#include "FuzzSupport.h"
#include "cli/service/ca/CaPemCodec.h"
#include "util/Secret.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using keldrow::cli::service::ca::CaPemCodec;
    using keldrow::util::SecretString;
    if (size == 0) {
        return 0;
    }
    const auto input = keldrow::fuzz::text(data + 1, size - 1);
    const SecretString passphrase((data[0] & 1) != 0 ? "fuzz-passphrase" : "");
    keldrow::fuzz::refusing([&] { CaPemCodec::readPrivateKey(input, passphrase); });
    keldrow::fuzz::refusing([&] { CaPemCodec::readCertificate(input); });
    return 0;
}
