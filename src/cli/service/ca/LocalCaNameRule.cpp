#include "cli/service/ca/LocalCaNameRule.h"

#include <algorithm>

#include "cli/service/ca/LocalCaCatalogStore.h"
#include "util/AtomicFileWriter.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

std::string LocalCaNameRule::requireName(const std::optional<std::string>& name) {
    if (!name || util::isBlank(*name)) {
        throw util::ArgumentError("CA name is required");
    }
    return normalize(*name);
}

std::string LocalCaNameRule::normalize(std::string_view name) {
    std::string normalized = util::toLowerCase(util::trim(name));
    const bool matches =
        normalized.size() >= 3 && normalized.size() <= 64 &&
        std::all_of(normalized.begin(), normalized.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        });
    if (!matches) {
        throw util::ArgumentError("CA name must match " + std::string(pattern));
    }
    // A CA's directory stands beside the catalog, its lock and the staging of
    // both: a name that could take one of their places is not a CA's.
    const std::string catalog(LocalCaCatalogStore::fileName);
    if (normalized.front() == '.' || normalized == catalog ||
        normalized == util::AtomicFileWriter::legacyTemporaryFor(catalog).string()) {
        throw util::ArgumentError("CA name " + normalized + " is reserved for the CA catalog's own files");
    }
    return normalized;
}

}  // namespace keldrow::cli::service::ca
