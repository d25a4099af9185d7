/*
 * Checks a backend base URL step by step, from syntax through scheme and host to the loopback
 * rule, and throws at the first step that fails.
 */
#include "cli/config/CliBaseUrlPolicy.h"

#include "cli/failure/CliConfigurationException.h"
#include "client/tls/origin/TlsOrigin.h"
#include "util/Text.h"
#include "util/UriReference.h"

namespace keldrow::cli::config {

std::string CliBaseUrlPolicy::requireValid(std::optional<std::string_view> baseUrl) {
    // An absent URL is treated as empty text, which cannot pass because it has no scheme.
    const std::string trimmed = util::trim(baseUrl.value_or(""));
    util::UriReference uri;
    try {
        uri = util::UriReference::parse(trimmed);
    } catch (const util::UriSyntaxError&) {
        throw failure::CliConfigurationException("Invalid backend base URL", std::current_exception());
    }
    // Lower-cased for the comparisons only, so "HTTPS" is accepted.
    const std::string scheme = util::toLowerCase(uri.scheme.value_or(""));
    if (scheme != "https" && scheme != "http") {
        throw failure::CliConfigurationException("Backend base URL must use http or https");
    }
    if (!uri.host || uri.host->empty() || uri.userInfo || uri.fragment) {
        throw failure::CliConfigurationException(
            "Backend base URL must contain a host and no user information or fragment");
    }
    // Must come after the host check, because it dereferences uri.host.
    if (scheme == "http" && !client::tls::origin::TlsOrigin::isLoopbackHost(*uri.host)) {
        throw failure::CliConfigurationException(
            "Plain HTTP is only allowed for localhost/loopback backend URLs");
    }
    return trimmed;
}

}  // namespace keldrow::cli::config
