#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cli/session/AccessTokenValidator.h"
#include "cli/session/CliJwtVerifierPublicKeyStore.h"
#include "util/Clock.h"
#include "util/FileOperations.h"
#include "util/OpenSsl.h"

namespace keldrow::cli::session {

// Verifies compact JWS access tokens signed with Ed25519 ("EdDSA") through
// OpenSSL: the signature over the token's own "header.payload" bytes, "exp" and
// "iat" required, 60 seconds of clock skew for "exp" and "nbf", then subject,
// issuer and audience against the server's verifier material. The token never
// reaches the log; denials log their reason code, and with diagnostics on the
// claims that explain a refusal.
class JwtAccessTokenValidator final : public AccessTokenValidator {
  public:
    // Set to "true" (any case) for the rest of a run by `--diag` or a -D
    // argument; it can turn diagnostics on, never off.
    static constexpr std::string_view diagnosticsOverrideProperty =
        "keldrow.cli.jwt.diagnostics.enabled.override";
    static constexpr std::int64_t clockSkewSeconds = 60;

    using PropertyReader = std::function<std::optional<std::string>(std::string_view key)>;

    struct VerifierMaterial {
        util::EvpPkeyPtr publicKey;
        std::optional<std::string> issuer;
        std::set<std::string> audience;
    };

    // `keyDirectory` is the configured verifier key directory; `diagnostics` the
    // configured flag. The override property is read through `properties` at
    // every use (the process's properties by default).
    JwtAccessTokenValidator(std::filesystem::path keyDirectory, bool diagnostics, const util::Clock& clock,
                            const util::FileOperations& files = util::FileOperations::posix(),
                            PropertyReader properties = nullptr);

    using AccessTokenValidator::validate;
    AccessTokenValidationResult validate(std::string_view baseUrl,
                                         std::optional<std::string_view> accessToken) const override;
    AccessTokenValidationResult validate(
        std::string_view baseUrl, std::optional<std::string_view> accessToken,
        const std::optional<client::JwtVerifierPublicKeyResponse>& fetched) const override;

    bool diagnosticsEnabled() const;

    // Sets the override property for the rest of the process's run (`--diag`).
    static void enableDiagnosticsForRun();

    // The Ed25519 key of a "PUBLIC KEY" PEM text. Fails with util::StateError.
    static util::EvpPkeyPtr decodePublicKey(std::optional<std::string_view> pem);

    // The audiences of a comma-separated text, trimmed, blanks dropped.
    static std::set<std::string> audienceSet(std::optional<std::string_view> text);

  private:
    VerifierMaterial loadStoredMaterial(std::string_view baseUrl) const;
    AccessTokenValidationResult check(std::optional<std::string_view> token,
                                      const VerifierMaterial& material) const;

    std::filesystem::path keyDirectory_;
    bool diagnostics_;
    const util::Clock& clock_;
    const util::FileOperations& files_;
    CliJwtVerifierPublicKeyStore keyStore_;
    PropertyReader properties_;
};

}  // namespace keldrow::cli::session
