// The JKS and PKCS#12 key-store codec. The first byte picks the format and
// whether the password is the usual "changeit" or empty; a store that loads must
// list its entries and store again.

#include <vector>

#include "FuzzSupport.h"
#include "cli/service/trust/JavaKeyStore.h"
#include "util/Secret.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using keldrow::cli::service::trust::JavaKeyStore;
    if (size == 0) {
        return 0;
    }
    const auto type = (data[0] & 1) != 0 ? JavaKeyStore::Type::PKCS12 : JavaKeyStore::Type::JKS;
    const keldrow::util::SecretString password((data[0] & 2) != 0 ? "" : "changeit");
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    keldrow::fuzz::refusing([&] {
        auto store = JavaKeyStore::load(type, bytes, password);
        for (const auto& entry : store.entries()) {
            (void)entry.alias.size();
        }
        (void)store.store(password);
    });
    return 0;
}
