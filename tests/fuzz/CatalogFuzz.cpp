// catalog.json of the local CA store; what it decodes must render and decode to
// the same catalog.

#include <cstdlib>

#include "FuzzSupport.h"
#include "cli/service/ca/LocalCaCatalogStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using keldrow::cli::service::ca::LocalCaCatalogStore;
    keldrow::fuzz::refusing([&] {
        const auto catalog = LocalCaCatalogStore::decode(keldrow::fuzz::text(data, size));
        const auto rendered = LocalCaCatalogStore::render(catalog);
        if (LocalCaCatalogStore::render(LocalCaCatalogStore::decode(rendered)) != rendered) {
            std::abort();
        }
    });
    return 0;
}
