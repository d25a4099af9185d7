// config.json of the connection store: loading, the active origin and the TLS
// profiles, over whatever the file holds.

#include "FuzzSupport.h"
#include "cli/config/CliConnectionStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using keldrow::cli::config::CliConnectionStore;
    const auto path = keldrow::fuzz::scratch() / "config" / "config.json";
    keldrow::fuzz::writeFile(path, keldrow::fuzz::text(data, size));
    CliConnectionStore store(path);
    keldrow::fuzz::refusing([&] { store.load(); });
    keldrow::fuzz::refusing([&] { store.activeOrigin(); });
    keldrow::fuzz::refusing([&] { store.listTlsProfiles(); });
    return 0;
}
