// The access-token validator. With the first byte even the rest is the token as
// received; with it odd the rest is the claims text, signed here with the
// enrolled key, so that the checks after the signature are reached too. A
// validator answers every token with a result; it never throws.

#include "FuzzSupport.h"
#include "cli/session/CliJwtVerifierPublicKeyStore.h"
#include "cli/session/JwtAccessTokenValidator.h"
#include "client/tls/origin/TlsOrigin.h"
#include "support/FakeClock.h"
#include "support/TestTokens.h"
#include "util/Base64.h"

namespace {

using namespace keldrow;

const std::string baseUrl = "https://pki.example";

struct Fixture {
    testing::FakeClock clock;
    testing::TokenSigner signer;
    std::filesystem::path keys = fuzz::scratch() / "keys";
    cli::session::JwtAccessTokenValidator validator{keys, false, clock};

    Fixture() {
        std::filesystem::create_directories(keys);
        cli::session::CliJwtVerifierPublicKeyStore().save(
            cli::session::CliJwtVerifierPublicKeyStore::pathFor(
                keys, client::tls::origin::TlsOrigin::normalize(baseUrl)),
            signer.publicKeyPem(), "https://pki.example:443/auth", "keldrow-cli");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    if (size == 0) {
        return 0;
    }
    const auto rest = fuzz::text(data + 1, size - 1);
    std::string token;
    if ((data[0] & 1) != 0) {
        const std::string input =
            util::encodeBase64Url(R"({"alg":"EdDSA","typ":"JWT"})") + "." + util::encodeBase64Url(rest);
        token = input + "." + fixture.signer.sign(input);
    } else {
        token = rest;
    }
    fixture.validator.validate(baseUrl, std::string_view(token));
    return 0;
}
