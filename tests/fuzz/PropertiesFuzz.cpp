// The properties reader over any text; what it reads must survive its own
// escaping of each value.

#include <cstdlib>

#include "FuzzSupport.h"
#include "util/Properties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace keldrow;
    fuzz::refusing([&] {
        for (const auto& [key, value] : util::parseProperties(fuzz::text(data, size))) {
            const auto reread = util::parseProperties("k=" + util::escapePropertyValue(value));
            if (reread.at("k") != value) {
                std::abort();
            }
        }
    });
    return 0;
}
