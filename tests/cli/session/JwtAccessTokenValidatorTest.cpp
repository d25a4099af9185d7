/*
 * Checks which reason code, subject and log lines the validator produces for good and crafted
 * tokens, with the public key either stored on disk or passed in as fetched material. The fixture
 * enrols a fresh signer's key under the normalised origin, and tests mint tokens from a valid
 * claim set with one or more things changed. Claims and validator read the same fake clock, so a
 * token ages only when a test moves it. The diagnostics switch is a fixture field that the
 * validator's property lookup reads, so a test can turn it on between two calls.
 */
#include "cli/session/JwtAccessTokenValidator.h"

#include <gtest/gtest.h>

#include <functional>

#include "cli/session/CliJwtVerifierPublicKeyStore.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDirectory.h"
#include "support/TestTokens.h"
#include "util/Properties.h"

namespace keldrow::cli::session {
namespace {

using client::JwtVerifierPublicKeyResponse;
using client::tls::origin::TlsOrigin;
using keldrow::testing::FakeClock;
using keldrow::testing::LogCapture;
using keldrow::testing::TempDirectory;
using keldrow::testing::TokenSigner;
using util::Json;

// Log lines are captured by this name, so it has to match the category the validator logs under;
// otherwise the captured text stays empty and the searches in it fail.
const std::string category = "keldrow.cli.session.JwtAccessTokenValidator";
const std::string baseUrl = "https://pki.example";
// The issuer is compared as plain text, so the explicit port, the letter case and the absence of a
// final slash all matter. The base URL above is normalised instead, which is why it can leave the
// port out.
const std::string issuer = "https://pki.example:443/auth";

class JwtAccessTokenValidatorTest : public ::testing::Test {
  protected:
    // Two expected audiences are enrolled, with a space after the comma, so the tests can show
    // that one match is enough and that names are trimmed.
    void SetUp() override { enrol(signer.publicKeyPem(), issuer, "keldrow-cli, second"); }

    // Enrolling again for the same origin replaces key, issuer and audience, which lets a test
    // swap the stored material under an existing validator.
    void enrol(const std::string& pem, const std::string& iss, const std::string& audience) const {
        CliJwtVerifierPublicKeyStore().save(keyFile(), pem, iss, audience);
    }
    // The path is built from the normalised origin, so an upper-case host with port 443 spelled
    // out leads to the same key file as the base URL.
    std::filesystem::path keyFile() const {
        return CliJwtVerifierPublicKeyStore::pathFor(keys.path(), TlsOrigin::normalize(baseUrl));
    }
    std::int64_t now() const { return clock.now().epochSecond(); }

    // Times are read from the fake clock on each call: issued 10 seconds ago, expiring in 900. A
    // token that is meant to age has to be minted before the clock moves, because claims built
    // afterwards are fresh again.
    Json claims() const {
        return {{"iss", issuer},
                {"sub", "alice"},
                {"aud", "keldrow-cli"},
                {"iat", now() - 10},
                {"exp", now() + 900}};
    }
    // Replaces a claim or adds one the base set lacks, such as pad. The other claims stay valid,
    // so a refusal can be put down to this one.
    Json claimsWith(const std::string& name, const Json& value) const {
        Json c = claims();
        c[name] = value;
        return c;
    }
    Json claimsWithout(const std::string& name) const {
        Json c = claims();
        c.erase(name);
        return c;
    }

    // Goes through the stored key for the default base URL. Refusals come back as codes and not as
    // exceptions, so accepted and refused tokens can be compared in the same way.
    std::string code(std::optional<std::string_view> token) const {
        return validator.validate(baseUrl, token).reasonCode;
    }

    TempDirectory keys;
    FakeClock clock;
    TokenSigner signer;
    std::optional<std::string> overrideProperty;
    bool configuredDiagnostics = false;
    // Members are initialised in declaration order and this one is built from the key directory
    // and the clock, so it has to stay below them. Its lookup captures the fixture and returns the
    // current overrideProperty, so a value set later in a test still takes effect.
    JwtAccessTokenValidator validator{keys.path(), false, clock, util::FileOperations::posix(),
                                      [this](std::string_view) { return overrideProperty; }};
};

TEST_F(JwtAccessTokenValidatorTest, AcceptsTheServersTokenAndNamesItsSubject) {
    const auto result = validator.validate(baseUrl, std::optional<std::string_view>(signer.mint(claims())));
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(result, (AccessTokenValidator::AccessTokenValidationResult{true, "VALID", "alice"}));
    // Held as a secret, through the other way in.
    const std::optional<util::SecretString> held(util::SecretString(signer.mint(claims())));
    // The upper-case host, the explicit port and the final slash normalise to the origin the key
    // was enrolled under, so the same stored key is found.
    EXPECT_TRUE(validator.validate("https://PKI.example:443/", held).valid);
}

// The cases run from presence and segment count through the header algorithm to signature and
// claim types, and then to the subject, issuer and audience values. A token with more than one
// fault gets the code of an earlier check: alg none with the signature x is refused for its
// algorithm, not its signature.
TEST_F(JwtAccessTokenValidatorTest, CraftedTokensGetTheirReasonCodes) {
    const TokenSigner stranger;
    const std::string good = signer.mint(claims());
    // The good token is cut at its first and last dot, so header and signature are genuine and can
    // be joined to a payload they were not made for.
    const std::string header = good.substr(0, good.find('.'));
    const std::string otherPayload = TokenSigner::segment(claimsWith("sub", "mallory"));
    const std::string signature = good.substr(good.rfind('.') + 1);
    // Signs any payload bytes with the enrolled key, so the signature holds and the refusal has to
    // come from the payload itself.
    const auto signedRaw = [&](const std::string& payloadBytes) {
        const std::string input = header + "." + util::encodeBase64Url(payloadBytes);
        return input + "." + signer.sign(input);
    };
    // Trailing empty segments do not count: a.b. has two segments and is malformed, while a good
    // token with one more dot passes the count and is refused later. An absent claim and one of
    // the wrong type can differ too: no iss gives TOKEN_ISSUER_MISMATCH, an object as iss gives
    // TOKEN_SIGNATURE_OR_CLAIMS_INVALID.
    const struct {
        std::string name;
        std::optional<std::string> token;
        std::string code;
    } cases[] = {
        {"absent", std::nullopt, "TOKEN_MISSING"},
        {"blank", " \t ", "TOKEN_MISSING"},
        {"two segments", "a.b", "TOKEN_MALFORMED"},
        {"two segments and a trailing dot", "a.b.", "TOKEN_MALFORMED"},
        {"only dots", "...", "TOKEN_MALFORMED"},
        {"four segments", good + ".d", "TOKEN_MALFORMED"},
        {"empty middle segment", "x..y", "TOKEN_ALG_NOT_ALLOWED"},
        {"alg in lower case", signer.mint(claims(), {{"alg", "eddsa"}}), "TOKEN_ALG_NOT_ALLOWED"},
        {"alg none", TokenSigner::segment({{"alg", "none"}}) + "." + TokenSigner::segment(claims()) + ".x",
         "TOKEN_ALG_NOT_ALLOWED"},
        {"alg not a string", signer.mint(claims(), {{"alg", 5}}), "TOKEN_ALG_NOT_ALLOWED"},
        {"header not JSON", util::encodeBase64Url("{alg") + "." + TokenSigner::segment(claims()) + ".x",
         "TOKEN_ALG_NOT_ALLOWED"},
        {"signed by another key", stranger.mint(claims()), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"payload swapped under the signature", header + "." + otherPayload + "." + signature,
         "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"signature not base64url", header + "." + otherPayload + ".***",
         "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"trailing dot after the signature", good + ".", "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"critical header", signer.mint(claims(), {{"alg", "EdDSA"}, {"crit", {"exp"}}}),
         "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"no iat", signer.mint(claimsWithout("iat")), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"no exp", signer.mint(claimsWithout("exp")), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"exp before iat", signer.mint(claimsWith("iat", now() + 1000)), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"exp as text", signer.mint(claimsWith("exp", std::to_string(now() + 900))),
         "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"payload not an object", signedRaw("[1,2]"), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"payload not UTF-8", signedRaw("{\"sub\":\"\xff\xfe\",\"exp\":1}"),
         "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"sub not a string", signer.mint(claimsWith("sub", 42)), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"iss not a string", signer.mint(claimsWith("iss", Json::object())),
         "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"aud not text", signer.mint(claimsWith("aud", Json::array({"keldrow-cli", 7}))),
         "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"},
        {"no sub", signer.mint(claimsWithout("sub")), "TOKEN_SUBJECT_MISSING"},
        {"blank sub", signer.mint(claimsWith("sub", "  ")), "TOKEN_SUBJECT_MISSING"},
        {"no iss", signer.mint(claimsWithout("iss")), "TOKEN_ISSUER_MISMATCH"},
        {"iss with a trailing slash", signer.mint(claimsWith("iss", issuer + "/")), "TOKEN_ISSUER_MISMATCH"},
        {"iss in upper case", signer.mint(claimsWith("iss", "HTTPS://PKI.EXAMPLE:443/AUTH")),
         "TOKEN_ISSUER_MISMATCH"},
        {"no aud", signer.mint(claimsWithout("aud")), "TOKEN_AUDIENCE_MISSING"},
        {"empty aud list", signer.mint(claimsWith("aud", Json::array())), "TOKEN_AUDIENCE_MISSING"},
        {"other aud", signer.mint(claimsWith("aud", "elsewhere")), "TOKEN_AUDIENCE_MISMATCH"},
        {"aud list with one expected name", signer.mint(claimsWith("aud", {"third", "second"})), "VALID"},
        {"huge claim", signer.mint(claimsWith("pad", std::string(1 << 20, 'p'))), "VALID"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code(c.token), c.code) << c.name;
    }
}

// The two limits are not symmetric. A token is refused once the clock reaches exp + 60, so exp = t
// - 59 passes and t - 60 does not. An nbf may lie up to and including 60 seconds ahead, so t + 60
// passes and t + 61 does not.
TEST_F(JwtAccessTokenValidatorTest, TimeClaimsAllowSixtySecondsOfSkew) {
    const auto withTimes = [&](std::int64_t iat, std::int64_t exp, std::optional<std::int64_t> nbf = {}) {
        Json c = claims();
        c["iat"] = iat;
        c["exp"] = exp;
        // Without an nbf argument the claim is left out, so the exp limit is tested on its own.
        if (nbf) {
            c["nbf"] = *nbf;
        }
        return code(signer.mint(c));
    };
    const std::int64_t t = now();
    EXPECT_EQ(withTimes(t - 900, t - 30), "VALID");
    EXPECT_EQ(withTimes(t - 900, t - 59), "VALID");
    EXPECT_EQ(withTimes(t - 900, t - 60), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID");
    EXPECT_EQ(withTimes(t - 900, t - 61), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID");
    EXPECT_EQ(withTimes(t, t + 900, t + 60), "VALID");
    EXPECT_EQ(withTimes(t, t + 900, t + 61), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID");
    // The clock seam decides: the same token is refused once the clock moves on.
    const std::string token = signer.mint(claims());
    // The token expires 900 seconds after minting, so 959 seconds later it is 59 seconds past exp
    // and still inside the allowance. One more second makes 60, which is refused.
    clock.advance(std::chrono::seconds(900 + 59));
    EXPECT_EQ(code(token), "VALID");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(code(token), "TOKEN_SIGNATURE_OR_CLAIMS_INVALID");
}

TEST_F(JwtAccessTokenValidatorTest, StoredMaterialThatIsMissingOrUnusable) {
    const std::string token = signer.mint(claims());
    // Only the metadata goes at first, while the key stays, so the two losses can be told apart:
    // without metadata the issuer is unavailable, without the key file the key is.
    std::filesystem::remove(keyFile().parent_path() / CliJwtVerifierPublicKeyStore::metadataFileName);
    EXPECT_EQ(code(token), "TOKEN_ISSUER_UNAVAILABLE");

    std::filesystem::remove(keyFile());
    EXPECT_EQ(code(token), "TOKEN_VERIFIER_KEY_UNAVAILABLE");
    EXPECT_EQ(code(""), "TOKEN_VERIFIER_KEY_UNAVAILABLE");  // the material is loaded first
    // A base URL with a scheme the origin rules refuse ends in the same code as a missing key
    // file, so the caller gets a result here too.
    EXPECT_EQ(validator.validate("ftp://pki.example", std::optional<std::string_view>(token)).reasonCode,
              "TOKEN_VERIFIER_KEY_UNAVAILABLE");

    // A key of another type, and a key file that is not US-ASCII.
    const util::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    // Starting from null makes EVP_PKEY_keygen allocate the key, which the caller then has to
    // free; owned takes that over. An X25519 key serves key agreement and cannot verify
    // signatures, although its PEM text has the same frame as a usable key.
    EVP_PKEY* x25519 = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
    ASSERT_EQ(EVP_PKEY_keygen(context.get(), &x25519), 1);
    const util::EvpPkeyPtr owned(x25519);
    const util::BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(out.get(), x25519);
    char* data = nullptr;
    const std::string pem(data, static_cast<std::size_t>(BIO_get_mem_data(out.get(), &data)));
    // Enrolling also writes the metadata file removed above again, so issuer and audience are
    // present and only the key can be at fault, here and in the next case.
    enrol(pem, issuer, "keldrow-cli");
    EXPECT_EQ(code(token), "TOKEN_VERIFIER_KEY_UNAVAILABLE");
    keldrow::testing::writeFile(keyFile(),
                                "-----BEGIN PUBLIC KEY-----\n\xc3\xa9\n-----END PUBLIC KEY-----\n");
    EXPECT_EQ(code(token), "TOKEN_VERIFIER_KEY_UNAVAILABLE");

    // The key as the server may send it: escaped line breaks, blank lines around.
    std::string escaped = "\n\n" + signer.publicKeyPem();
    // The search starts at 2 to keep the two real line breaks in front. Each later one grows from
    // one character to two, so the search resumes two further on: the first is found at index 28,
    // after the 26 characters of the BEGIN line, and the next search starts at 30.
    for (std::size_t at = escaped.find('\n', 2); at != std::string::npos; at = escaped.find('\n', at + 2)) {
        escaped.replace(at, 1, "\\n");
    }
    enrol(escaped, issuer, "keldrow-cli");
    EXPECT_EQ(code(token), "VALID");
    // The metadata file without its audience line.
    keldrow::testing::writeFile(keyFile().parent_path() / CliJwtVerifierPublicKeyStore::metadataFileName,
                                "issuer=" + util::escapePropertyValue(issuer) + "\n");
    EXPECT_EQ(code(token), "TOKEN_VERIFIER_KEY_UNAVAILABLE");
}

TEST_F(JwtAccessTokenValidatorTest, FetchedMaterialIsUsedAsReceived) {
    const std::string token = signer.mint(claims());
    const auto fetched = [&](std::optional<std::string> pem, std::optional<std::string> iss,
                             std::optional<std::string> audience) {
        return std::optional<JwtVerifierPublicKeyResponse>(
            JwtVerifierPublicKeyResponse{"Ed25519", std::move(pem), std::move(iss), std::move(audience)});
    };
    const auto codeWith = [&](const std::optional<JwtVerifierPublicKeyResponse>& material) {
        // The base URL cannot be parsed, yet tokens are still accepted, so with fetched material
        // it plays no part in the result.
        return validator.validate("not a url at all", std::optional<std::string_view>(token), material)
            .reasonCode;
    };
    std::filesystem::remove_all(keys.path() / "x");  // nothing stored is consulted
    EXPECT_EQ(codeWith(fetched(signer.publicKeyPem(), issuer, "second ,keldrow-cli")), "VALID");
    // Audience names are trimmed but the issuer is not: with a space on each side it no longer
    // equals the token's iss.
    EXPECT_EQ(codeWith(fetched(signer.publicKeyPem(), " " + issuer + " ", "keldrow-cli")),
              "TOKEN_ISSUER_MISMATCH");
    EXPECT_EQ(codeWith(fetched(signer.publicKeyPem(), std::nullopt, "keldrow-cli")),
              "TOKEN_ISSUER_UNAVAILABLE");
    // A list of only blanks and commas comes to an empty set, which is reported as unavailable
    // material and not as a mismatch of the token.
    EXPECT_EQ(codeWith(fetched(signer.publicKeyPem(), issuer, " , ")), "TOKEN_AUDIENCE_UNAVAILABLE");
    EXPECT_EQ(codeWith(fetched(TokenSigner().publicKeyPem(), issuer, "keldrow-cli")),
              "TOKEN_SIGNATURE_OR_CLAIMS_INVALID");
    // Without a usable key the fetched answer itself is blamed. A missing PEM, a PEM whose body is
    // a single zero byte and no answer at all share this code, where stored material gives
    // TOKEN_VERIFIER_KEY_UNAVAILABLE.
    EXPECT_EQ(codeWith(fetched(std::nullopt, issuer, "keldrow-cli")), "JWT_VERIFIER_METADATA_INVALID");
    EXPECT_EQ(codeWith(fetched("-----BEGIN PUBLIC KEY-----\nAA==\n-----END PUBLIC KEY-----", issuer, "a")),
              "JWT_VERIFIER_METADATA_INVALID");
    EXPECT_EQ(codeWith(std::nullopt), "JWT_VERIFIER_METADATA_INVALID");
}

TEST_F(JwtAccessTokenValidatorTest, DenialsLogReasonAndClaimNamesButNeverTheToken) {
    LogCapture log(category);
    const std::string mismatch = signer.mint(claimsWith("iss", "https://evil.example"));
    const std::string signedElsewhere = TokenSigner().mint(claims());
    code(mismatch);
    code("a.b.");
    code(signer.mint(claims(), {{"alg", "HS256"}}));
    code(signer.mint(claimsWith("aud", {"x1", "x2"})));
    // Diagnostics are on for the last two calls, so the search for token parts at the end covers
    // the more detailed logging as well.
    overrideProperty = "true";
    code(signedElsewhere);
    code(signer.mint(claims()));
    const std::string text = log.text();
    EXPECT_NE(text.find("info cli jwt validation denied: reason=TOKEN_ISSUER_MISMATCH expectedIssuer=" +
                        issuer + " actualIssuer=https://evil.example\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("info cli jwt validation denied: reason=TOKEN_MALFORMED segmentCount=2\n"),
              std::string::npos);
    EXPECT_NE(text.find("info cli jwt validation denied: reason=TOKEN_ALG_NOT_ALLOWED alg=HS256\n"),
              std::string::npos);
    EXPECT_NE(text.find("info cli jwt validation denied: reason=TOKEN_AUDIENCE_MISMATCH "
                        "expectedAudience=[keldrow-cli, second] actualAudience=[x1, x2]\n"),
              std::string::npos);
    EXPECT_NE(text.find("debug Local JWT validation failed\n"), std::string::npos);
    // The accepted line shows the audience the token carries, not the two names that were
    // expected.
    EXPECT_NE(text.find("debug cli jwt validation accepted: subject=alice issuer=" + issuer +
                        " audience=[keldrow-cli]\n"),
              std::string::npos);
    // Header, start of the payload and signature are searched for one by one, so a log line that
    // quotes only one of these parts is caught too. One token is refused after its signature was
    // accepted, the other because of its signature.
    for (const std::string& token : {mismatch, signedElsewhere}) {
        for (const auto& part : {token.substr(0, token.find('.')), token.substr(token.find('.') + 1, 20),
                                 token.substr(token.rfind('.') + 1)}) {
            EXPECT_EQ(text.find(part), std::string::npos) << part;
        }
    }
}

TEST_F(JwtAccessTokenValidatorTest, DiagnosticsExplainARefusedTokenInTheLogOnly) {
    LogCapture log(category);
    // An exp 61 seconds back is beyond the allowance, so the token is refused. An nbf 5 seconds
    // ahead would pass validation, yet the diagnostics below list it, because they compare it with
    // the clock without the 60 seconds.
    Json c = claimsWith("exp", now() - 61);
    c["iat"] = now() - 900;
    c["nbf"] = now() + 5;
    c["aud"] = "elsewhere";
    c.erase("sub");
    const std::string expired = signer.mint(c);
    code(expired);
    EXPECT_FALSE(log.contains("cli jwt diagnostics"));

    overrideProperty = "TRUE";
    code(expired);
    const std::string t = std::to_string(now());
    // The first entry stops before the end of its line, as more text may follow the parser's
    // message. The others end in a line break, so nothing may follow what they spell out.
    for (const std::string& line : std::vector<std::string>{
             "info cli jwt diagnostics: parserException=InvalidJwtException parserMessage=The JWT is no "
             "longer valid",
             "info cli jwt diagnostics claims: iss=" + issuer +
                 " sub=null aud=[elsewhere] iat=" + std::to_string(now() - 900) +
                 " nbf=" + std::to_string(now() + 5) + " exp=" + std::to_string(now() - 61) + " now=" + t +
                 " expectedAudience=[keldrow-cli, second]\n",
             std::string("info cli jwt diagnostics: claim_failure=sub missing_or_blank\n"),
             "info cli jwt diagnostics: claim_failure=aud mismatch expectedAny=[keldrow-cli, second] "
             "actual=[elsewhere]\n",
             "info cli jwt diagnostics: claim_failure=exp expired exp=" + std::to_string(now() - 61) +
                 " now=" + t + "\n",
             "info cli jwt diagnostics: claim_failure=nbf not_before_in_future nbf=" +
                 std::to_string(now() + 5) + " now=" + t + "\n",
         }) {
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    }
    // The iat lies 900 seconds in the past and is in order, so it must not be listed among the
    // failures.
    EXPECT_FALSE(log.contains("claim_failure=iat"));

    // Cleared so that only lines of the next call count. Its header names an allowed algorithm, so
    // the token gets as far as the payload, which is not JSON.
    log.clear();
    code(TokenSigner::segment({{"alg", "EdDSA"}}) + "." + util::encodeBase64Url("not json") + ".sig");
    EXPECT_TRUE(log.contains("info cli jwt diagnostics: payload decode failed\n")) << log.text();
}

TEST_F(JwtAccessTokenValidatorTest, DiagnosticsSwitchCanOnlyBeTurnedOnByTheProperty) {
    // The switch is on if either the configured flag or the property says so, and the property is
    // read without regard to case. A property of false over a configured true therefore stays on,
    // and yes counts as not set.
    const struct {
        std::optional<std::string> property;
        bool configured;
        bool enabled;
    } cases[] = {
        {std::nullopt, false, false}, {"true", false, true}, {"TRUE", false, true},
        {"True", false, true},        {"yes", false, false}, {"false", true, true},
        {std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        // The configured flag is a constructor argument, so each case needs its own validator. The
        // lookup also checks that it is asked for the right property name.
        const JwtAccessTokenValidator v(
            keys.path(), c.configured, clock, util::FileOperations::posix(), [&](std::string_view key) {
                EXPECT_EQ(key, JwtAccessTokenValidator::diagnosticsOverrideProperty);
                return c.property;
            });
        EXPECT_EQ(v.diagnosticsEnabled(), c.enabled) << c.property.value_or("<unset>") << " " << c.configured;
    }
}

TEST(JwtAccessTokenValidatorAudienceTest, AudienceTextBecomesASet) {
    using Set = std::set<std::string>;
    EXPECT_EQ(JwtAccessTokenValidator::audienceSet(std::nullopt), Set{});
    EXPECT_EQ(JwtAccessTokenValidator::audienceSet("  "), Set{});
    // The text splits into a, b, an empty piece, a again and a blank. Blank pieces are dropped and
    // the repeated name collapses, which leaves two.
    EXPECT_EQ(JwtAccessTokenValidator::audienceSet("a, b ,,a, "), (Set{"a", "b"}));
}

}  // namespace
}  // namespace keldrow::cli::session
