// The Intermediate signing manifest file; a manifest that reads must write a
// file text that reads back to the same fields.

#include <cstdlib>

#include "FuzzSupport.h"
#include "cli/service/ca/IntermediateSigningManifest.h"
#include "util/FileOperations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using keldrow::cli::service::ca::IntermediateSigningManifest;
    const auto& files = keldrow::util::FileOperations::posix();
    const auto path = keldrow::fuzz::scratch() / "manifest" / "signing-manifest.json";
    keldrow::fuzz::writeFile(path, keldrow::fuzz::text(data, size));
    keldrow::fuzz::refusing([&] {
        const auto manifest = IntermediateSigningManifest::read(path, files);
        keldrow::fuzz::writeFile(path, manifest.toFileText());
        const auto reread = IntermediateSigningManifest::read(path, files);
        if (reread.requestId != manifest.requestId || reread.csrPem != manifest.csrPem) {
            std::abort();
        }
    });
    return 0;
}
