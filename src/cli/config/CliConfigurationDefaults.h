#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldrow::cli::config {

// The keys the program reads. Every key it reads is in the built-in table below,
// so a key written here is the one place to learn its default.
namespace keys {
inline constexpr std::string_view backendUrl = "backend.url";
inline constexpr std::string_view requestTimeout = "keldrow.client.request-timeout";
inline constexpr std::string_view cliHome = "keldrow.cli.home";
inline constexpr std::string_view preferencesPath = "keldrow.cli.preferences.path";
inline constexpr std::string_view sessionPath = "keldrow.cli.session.path";
inline constexpr std::string_view caHome = "keldrow.cli.ca.home";
inline constexpr std::string_view jwtPublicKeyDirectory = "keldrow.cli.jwt.publickey.directory";
inline constexpr std::string_view jwtDiagnosticsEnabled = "keldrow.cli.jwt.diagnostics.enabled";
inline constexpr std::string_view certificateIdentityUuid = "keldrow.certificate.identity.uuid";
inline constexpr std::string_view applicationVersion = "keldrow.application.version";
// The host names every log line shows (short, then qualified).
inline constexpr std::string_view logHostName = "keldrow.log.host-name";
inline constexpr std::string_view logQualifiedHostName = "keldrow.log.qualified-host-name";
// The level of the program's log categories: TRACE, DEBUG, INFO, WARN or ERROR.
inline constexpr std::string_view logLevel = "keldrow.log.level";
// Where the process runs: the user's home directory and the working directory.
inline constexpr std::string_view userHome = "user.home";
inline constexpr std::string_view userDir = "user.dir";
}  // namespace keys

// The server base URL when nothing else names one.
inline constexpr std::string_view builtInBackendUrl = "https://localhost:15080";

struct BuiltInSetting {
    std::string_view key;
    std::string value;
};

// The canonical text of the product identity UUID that CA certificates carry.
std::string productIdentityUuidText();

// The built-in defaults, the weakest configuration source. Values may reference
// other keys as ${name:default}. `user.home` and `user.dir` are not in the table:
// the configuration takes them from the process.
std::vector<BuiltInSetting> builtInDefaults();

}  // namespace keldrow::cli::config
