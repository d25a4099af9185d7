/*
 * Supplies the weakest layer of settings as unexpanded text, so references such as `${user.home}`
 * stay in the values for the configuration to resolve.
 */
#include "cli/config/CliConfigurationDefaults.h"

#include "cert/api/identity/KeldrowCertificateIdentity.h"

namespace keldrow::cli::config {

std::string productIdentityUuidText() {
    return std::string(cert::api::identity::KeldrowCertificateIdentity::productUuidText);
}

std::vector<BuiltInSetting> builtInDefaults() {
    // The preferences, session, CA and key paths follow `keldrow.cli.home`: with `user.home` as
    // /home/a, the session path resolves to /home/a/.keldrow-cli/session.json.
    return {
        {keys::backendUrl, "${KELDROW_BACKEND_URL:" + std::string(builtInBackendUrl) + "}"},
        {keys::requestTimeout, "60s"},
        {keys::cliHome, "${user.home}/.keldrow-cli"},
        {keys::preferencesPath, "${keldrow.cli.home}/config.json"},
        {keys::sessionPath, "${keldrow.cli.home}/session.json"},
        {keys::caHome, "${keldrow.cli.home}/ca"},
        {keys::jwtPublicKeyDirectory, "${KELDROW_CLI_JWT_PUBLIC_KEY_DIRECTORY:${keldrow.cli.home}/keys}"},
        {keys::jwtDiagnosticsEnabled, "false"},
        {keys::certificateIdentityUuid, productIdentityUuidText()},
        {keys::applicationVersion, "1.0.0-57"},
        {keys::logLevel, "INFO"},
    };
}

}  // namespace keldrow::cli::config
