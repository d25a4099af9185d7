/*
 * Maps each source to the spelling of its enumerator, as a view of a string literal that stays
 * valid for the whole run.
 */
#include "cli/config/ConfigurationSource.h"

namespace keldrow::cli::config {

std::string_view sourceName(ConfigurationSource source) {
    switch (source) {
        case ConfigurationSource::ARGUMENT:
            return "ARGUMENT";
        case ConfigurationSource::ENVIRONMENT:
            return "ENVIRONMENT";
        case ConfigurationSource::DOTENV_FILE:
            return "DOTENV_FILE";
        case ConfigurationSource::APPLICATION_PROPERTIES:
            return "APPLICATION_PROPERTIES";
        case ConfigurationSource::BUILT_IN:
            return "BUILT_IN";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "UNKNOWN";
}

}  // namespace keldrow::cli::config
