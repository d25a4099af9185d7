// Times the local verification of one access token as the command session
// service runs it before a server call: the verifier key and metadata files
// read from disk, the Ed25519 signature checked, the claims checked. Prints one
// JSON object per case with the median and 90th percentile per call in
// microseconds. Run through bench/token_verification.py.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/session/CliJwtVerifierPublicKeyStore.h"
#include "cli/session/JwtAccessTokenValidator.h"
#include "support/TempDirectory.h"
#include "support/TestTokens.h"
#include "util/Clock.h"

using namespace keldrow;

namespace {

// Calls work untimed first, then times it runs times one call at a time, and sorts the samples so
// that a quantile can be read by index. The result of work is dropped, so the caller must know
// beforehand that it does what the case name says.
template <class Work>
void measure(const std::string& name, int runs, Work work) {
    // A tenth of the runs plus one: 201 calls for 2000 runs, and still one when runs is below 10.
    for (int i = 0; i < runs / 10 + 1; ++i) {
        work();  // warm-up
    }
    std::vector<double> micros;
    // Reserved up front so that the vector does not reallocate between samples.
    micros.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const auto started = std::chrono::steady_clock::now();
        work();
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
    std::sort(micros.begin(), micros.end());
    // The index is cut down to a whole number, without interpolation: for 2000 samples the median
    // is element 999 (from 999.5) and the 90th percentile element 1799 (from 1799.1). An empty
    // vector would make size() - 1 wrap around, so runs must be at least 1.
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::cout << util::Json{{"case", name}, {"runs", runs}, {"medianMicros", at(0.5)}, {"p90Micros", at(0.9)}}
                     .dump()
              << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, which the floor lifts to 10, as it does a count
    // such as 5.
    const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const std::string baseUrl = "https://pki.example";
    const std::string issuer = "https://pki.example/issuer";
    testing::TempDirectory keys;
    const testing::TokenSigner signer;
    const auto keyFile = cli::session::CliJwtVerifierPublicKeyStore::pathFor(
        keys.path(), client::tls::origin::TlsOrigin::normalize(baseUrl));
    cli::session::CliJwtVerifierPublicKeyStore().save(keyFile, signer.publicKeyPem(), issuer, "keldrow-cli");
    const std::int64_t now = util::Clock::system().now().epochSecond();
    const std::string token = signer.mint({{"iss", issuer},
                                           {"sub", "4b7c2d3e-0f41-4a53-9a8e-1f2e3d4c5b6a"},
                                           {"aud", "keldrow-cli"},
                                           {"iat", now},
                                           {"exp", now + 900},
                                           {"preferred_username", "admin"},
                                           {"roles", {"role_admin"}}});
    const cli::session::JwtAccessTokenValidator validator(keys.path(), false, util::Clock::system(),
                                                          util::FileOperations::posix(),
                                                          [](std::string_view) { return std::nullopt; });
    // Checked once before timing, because measure ignores results and would otherwise time a
    // refusal under the name of a valid token.
    if (!validator.validate(baseUrl, std::optional<std::string_view>(token)).valid) {
        std::cerr << "the benchmark token does not verify\n";
        return 1;
    }
    // Carries the same key, issuer and audience as the saved file, so the first two cases differ
    // in where the material comes from.
    const client::JwtVerifierPublicKeyResponse fetched{"EdDSA", signer.publicKeyPem(), issuer, "keldrow-cli"};
    // Signed by a second TokenSigner while the stored key is that of the first; the bad-signature
    // case depends on their keys being different.
    const std::string forged =
        testing::TokenSigner().mint({{"iss", issuer}, {"sub", "x"}, {"iat", now}, {"exp", now + 9}});

    measure("stored material, valid token", runs,
            [&] { validator.validate(baseUrl, std::optional<std::string_view>(token)); });
    measure("fetched material, valid token", runs,
            [&] { validator.validate(baseUrl, std::optional<std::string_view>(token), fetched); });
    measure("stored material, bad signature", runs,
            [&] { validator.validate(baseUrl, std::optional<std::string_view>(forged)); });
    return 0;
}
