#include "cli/config/CliConfigurationDefaults.h"

namespace keldrow::cli::config {

std::string productIdentityUuidText() {
    return "3f1c9a4e-7b2d-4e86-9c55-0d8a6f2b71e4";
}

std::vector<BuiltInSetting> builtInDefaults() {
    return {
        {keys::backendUrl, "${KELDROW_BACKEND_URL:https://localhost:8443}"},
        {keys::requestTimeout, "60s"},
        {keys::cliHome, "${user.home}/.keldrow-cli"},
        {keys::preferencesPath, "${keldrow.cli.home}/config.json"},
        {keys::sessionPath, "${keldrow.cli.home}/session.json"},
        {keys::caHome, "${keldrow.cli.home}/ca"},
        {keys::jwtPublicKeyDirectory, "${keldrow.cli.home}/keys"},
        {keys::jwtDiagnosticsEnabled, "false"},
        {keys::certificateIdentityUuid, productIdentityUuidText()},
        {keys::applicationVersion, "1.0.0-57"},
        {keys::logLevel, "INFO"},
    };
}

}  // namespace keldrow::cli::config
