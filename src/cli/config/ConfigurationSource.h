#pragma once

#include <string_view>

namespace keldrow::cli::config {

// Where a configuration value came from, strongest first.
enum class ConfigurationSource {
    ARGUMENT,                // a -Dkey=value argument
    ENVIRONMENT,             // an environment variable
    DOTENV_FILE,             // ".env" in the working directory
    APPLICATION_PROPERTIES,  // "config/application.properties" under the working directory
    BUILT_IN,                // the table of built-in defaults
};

std::string_view sourceName(ConfigurationSource source);

}  // namespace keldrow::cli::config
