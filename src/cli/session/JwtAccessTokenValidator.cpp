/*
 * Decides locally whether an access token can be accepted for a server. Both `validate` overloads
 * build a `VerifierMaterial`, one from the key file stored for the server's origin and the other
 * from a fetched response, and hand it to `check`. That tests shape and algorithm, then signature
 * and times, then subject, issuer and audience; the first test that fails sets the reason code.
 * Standard exceptions raised on the way become a denied result. The validator keeps references to
 * the clock and the file operations, so both must outlive it.
 */
#include "cli/session/JwtAccessTokenValidator.h"

#include <openssl/x509.h>

#include <cmath>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

#include "client/tls/origin/TlsOrigin.h"
#include "util/Base64.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/ProcessProperties.h"
#include "util/Record.h"
#include "util/Text.h"

namespace keldrow::cli::session {

namespace {

using Result = AccessTokenValidator::AccessTokenValidationResult;

constexpr std::string_view allowedAlgorithm = "EdDSA";
// Outside text in a log line is kept to one short line.
constexpr std::size_t logValueLimit = 256;

std::shared_ptr<spdlog::logger> validatorLog() {
    return util::logger("keldrow.cli.session.JwtAccessTokenValidator");
}

// The refusal of the signature and claims verification.
class InvalidJwtException : public util::StateError {
  public:
    using util::StateError::StateError;
};

Result denied(std::string code) {
    return Result{false, std::move(code), std::nullopt};
}

// A claim or header value as a log line may show it: valid UTF-8, control
// characters folded, short.
std::string logSafe(std::string_view text) {
    const std::string utf8 = util::isValidUtf8(text) ? std::string(text) : util::toUsAscii(text);
    const auto isControl = [](char c) {
        // Where plain char is signed, the UTF-8 byte 0xC3 would be -61 and count as below 0x20;
        // the cast keeps non-ASCII text from being folded away as control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    };
    return util::cutToUtf16(util::collapseRuns(utf8, isControl), logValueLimit, "\u2026");
}

std::string orNull(const std::optional<std::string>& text) {
    return text ? logSafe(*text) : "null";
}

std::string setText(const std::set<std::string>& values) {
    std::string text = "[";
    for (const auto& value : values) {
        // A size above 1 means something follows the opening bracket, so the values "a" and "b"
        // give "[a, b]" and an empty set gives "[]".
        text += (text.size() > 1 ? ", " : "") + logSafe(value);
    }
    return text + "]";
}

std::string numberOrNull(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "null";
}

// Split at every "."; with `keepTrailing` false the empty segments at the end
// are dropped (those at the start and in the middle count).
std::vector<std::string_view> segmentsOf(std::string_view token, bool keepTrailing) {
    // The segments are views into `token`, which must outlive them. "a.b.c." yields four segments
    // with `keepTrailing` and three without; "a.b." yields three or two, and an empty token one or
    // none.
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = token.find('.', start);
        segments.push_back(
            token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    while (!keepTrailing && !segments.empty() && segments.back().empty()) {
        segments.pop_back();
    }
    return segments;
}

// A base64url segment read as UTF-8 JSON; nothing when it is neither.
std::optional<util::Json> decodeSegment(std::string_view segment) {
    try {
        // Just `ArgumentError` is turned into an empty result; another kind of exception passes on
        // to the caller.
        return util::parseJson(util::decodeBase64Url(segment));
    } catch (const util::ArgumentError&) {
        return std::nullopt;
    }
}

// The header's "alg": its text, the text form of another JSON value, or empty.
std::string headerAlgorithm(std::string_view segment) {
    const auto header = decodeSegment(segment);
    if (!header || !header->is_object()) {
        return "";
    }
    const auto alg = header->find("alg");
    if (alg == header->end()) {
        return "";
    }
    // A string is returned bare, since its dump would carry quotes and could not match the allowed
    // name. Other values are dumped, so a numeric 5 becomes "5" and can be shown in the denial.
    // The replace handler keeps the dump from throwing on invalid UTF-8.
    return alg->is_string() ? alg->get<std::string>()
                            : alg->dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

// A JSON null counts as an absent claim, so `check` denies a null "sub" with the same code as a
// missing one.
std::optional<std::string> textClaim(const util::Json& claims, const char* name) {
    const auto found = claims.find(name);
    if (found == claims.end() || found->is_null()) {
        return std::nullopt;
    }
    return found->is_string() ? found->get<std::string>()
                              : found->dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

// Accepts both forms of "aud", one string or an array, and passes over elements that are not
// strings. `verifySignatureAndClaims` has already refused such elements by the time `check` calls
// this; the leniency matters for `writeDiagnostics`, which reads claims that may have failed
// verification.
std::set<std::string> audienceClaim(const util::Json& claims) {
    std::set<std::string> audience;
    const auto found = claims.find("aud");
    if (found == claims.end()) {
        return audience;
    }
    if (found->is_string()) {
        audience.insert(found->get<std::string>());
    } else if (found->is_array()) {
        for (const auto& element : *found) {
            if (element.is_string()) {
                audience.insert(element.get<std::string>());
            }
        }
    }
    return audience;
}

// A NumericDate as whole seconds, clamped to 64 bits; nothing when the claim is
// not a JSON number.
std::optional<std::int64_t> numericClaim(const util::Json& claims, const char* name) {
    const auto found = claims.find(name);
    if (found == claims.end()) {
        return std::nullopt;
    }
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // This test has to precede `is_number_integer`, which is true for unsigned values too: a
    // number above the signed maximum would otherwise wrap to a negative date instead of being
    // clamped.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(value);
    }
    if (found->is_number_integer()) {
        return found->get<std::int64_t>();
    }
    if (found->is_number_float()) {
        const double value = std::floor(found->get<double>());
        // 9.2e18 lies just under 2^63 (about 9.223e18), so a value that reaches the cast below
        // fits in 64 bits; an out-of-range cast would be undefined. The negated form sends a NaN
        // to the maximum as well. In the ordinary case 1000.9 has been floored to 1000.
        if (!(value < 9.2e18)) {
            return max;
        }
        return value > -9.2e18 ? static_cast<std::int64_t>(value) : min;
    }
    return std::nullopt;
}

std::int64_t requiredDate(const util::Json& claims, const char* name, const char* label) {
    const auto found = claims.find(name);
    if (found == claims.end() || found->is_null()) {
        throw InvalidJwtException(std::string("No ") + label + " claim is present");
    }
    const auto value = numericClaim(claims, name);
    if (!value) {
        throw InvalidJwtException(std::string("The ") + label + " claim is not a numeric date");
    }
    return *value;
}

// What the client relies on from a JWS library: compact form of three parts,
// "EdDSA" only, no critical header it does not know, the Ed25519 signature over
// the token's own "header.payload" bytes, "exp" and "iat" present and ordered,
// and the time window with 60 seconds of skew. The registered text claims must
// be text. Returns the verified claims.
util::Json verifySignatureAndClaims(std::string_view token, EVP_PKEY* key, std::int64_t now) {
    // Trailing empty parts are kept here, unlike in `check`: "a.b.c." passes the count there as
    // three segments but is refused here as four parts.
    const auto parts = segmentsOf(token, true);
    if (parts.size() != 3) {
        throw InvalidJwtException("A compact JWS has 3 parts, this one has " + std::to_string(parts.size()));
    }
    const auto header = decodeSegment(parts[0]);
    if (!header || !header->is_object()) {
        throw InvalidJwtException("The JWS header is not a base64url JSON object");
    }
    const auto alg = header->find("alg");
    // Stricter than the comparison in `check`, which works on a text form: here "alg" must itself
    // be a JSON string.
    if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != allowedAlgorithm) {
        throw InvalidJwtException("The JWS algorithm is not permitted");
    }
    // The presence of "crit" is enough for a refusal, whatever its value, because no extension is
    // implemented that it could name.
    if (header->contains("crit")) {
        throw InvalidJwtException("The JWS header names critical parameters that are not understood");
    }
    std::string signatureBytes;
    try {
        signatureBytes = util::decodeBase64Url(parts[2]);
    } catch (const util::ArgumentError&) {
        throw InvalidJwtException("The JWS signature is not base64url");
    }
    // The signature covers the encoded text as received, so the bytes are cut from the token
    // instead of being encoded again from the parsed JSON. With a header of 20 characters and a
    // payload of 100, this is the first 121 characters, the dot included.
    const std::string_view signingInput = token.substr(0, parts[0].size() + 1 + parts[1].size());
    const util::EvpMdCtxPtr context(EVP_MD_CTX_new());
    // Ed25519 signs the message itself: no digest is named.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) {
        util::clearOpenSslErrors();
        throw InvalidJwtException("The JWS signature could not be checked with this key");
    }
    const int verified = EVP_DigestVerify(
        context.get(), reinterpret_cast<const unsigned char*>(signatureBytes.data()), signatureBytes.size(),
        reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
    // OpenSSL queues errors per thread; entries left behind by a failed check could be taken for
    // the cause of a later, unrelated failure.
    util::clearOpenSslErrors();
    // The call returns 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors, so a plain test for non-zero would accept an error as a valid signature.
    if (verified != 1) {
        throw InvalidJwtException("The JWS signature is not valid");
    }
    // The payload is parsed after the signature has matched, so the claim checks below work on
    // content the key holder signed.
    auto claims = decodeSegment(parts[1]);
    if (!claims || !claims->is_object()) {
        throw InvalidJwtException("The JWT claims are not a base64url JSON object");
    }
    const std::int64_t expires = requiredDate(*claims, "exp", "Expiration Time (exp)");
    const std::int64_t issued = requiredDate(*claims, "iat", "Issued At (iat)");
    if (expires < issued) {
        throw InvalidJwtException("The Expiration Time (exp) lies before the Issued At (iat) time");
    }
    // With "exp" at 1000 the token passes up to 1059 and is refused from 1060. The skew is taken
    // from `now` and not added to `expires`, because `numericClaim` may have clamped that to the
    // 64-bit maximum, where an addition would overflow.
    if (now - JwtAccessTokenValidator::clockSkewSeconds >= expires) {
        throw InvalidJwtException("The JWT is no longer valid: it expired at " + std::to_string(expires) +
                                  ", now is " + std::to_string(now));
    }
    // An absent "nbf" is skipped, but a null one is contained in the object and is refused by
    // `requiredDate`. With "nbf" at 1000 the token is accepted from 940 on.
    if (claims->contains("nbf")) {
        const std::int64_t notBefore = requiredDate(*claims, "nbf", "Not Before (nbf)");
        if (now + JwtAccessTokenValidator::clockSkewSeconds < notBefore) {
            throw InvalidJwtException("The JWT is not yet valid: not before " + std::to_string(notBefore) +
                                      ", now is " + std::to_string(now));
        }
    }
    // Null passes this type test; `check` then denies it as a missing subject or a mismatched
    // issuer.
    for (const char* name : {"iss", "sub"}) {
        const auto found = claims->find(name);
        if (found != claims->end() && !found->is_null() && !found->is_string()) {
            throw InvalidJwtException(std::string("The ") + name + " claim is not a string");
        }
    }
    if (const auto aud = claims->find("aud"); aud != claims->end() && !aud->is_null()) {
        bool text = aud->is_string();
        if (aud->is_array()) {
            // An empty array stays true and passes as well formed; `check` later denies it with
            // TOKEN_AUDIENCE_MISSING.
            text = true;
            for (const auto& element : *aud) {
                text = text && element.is_string();
            }
        }
        if (!text) {
            throw InvalidJwtException("The aud claim is neither a string nor an array of strings");
        }
    }
    return std::move(*claims);
}

bool anyIn(const std::set<std::string>& values, const std::set<std::string>& expected) {
    for (const auto& value : values) {
        if (expected.contains(value)) {
            return true;
        }
    }
    return false;
}

// The claims behind a refusal, read without verifying anything; log only.
void writeDiagnostics(std::string_view token, const std::exception& failure,
                      const std::set<std::string>& expectedAudience, std::int64_t now) {
    const auto log = validatorLog();
    std::string type = util::typeName(failure);
    if (const auto colon = type.rfind("::"); colon != std::string::npos) {
        type = type.substr(colon + 2);
    }
    log->info("cli jwt diagnostics: parserException={} parserMessage={}", type, logSafe(failure.what()));
    const auto segments = segmentsOf(token, false);
    if (segments.size() != 3) {
        log->info("cli jwt diagnostics: malformed token segmentCount={}", segments.size());
        return;
    }
    const auto payload = decodeSegment(segments[1]);
    if (!payload) {
        log->info("cli jwt diagnostics: payload decode failed");
        return;
    }
    // A payload that is valid JSON but not an object is replaced by an empty object, so the
    // lookups below find nothing and the claims are logged as null.
    const util::Json claims = payload->is_object() ? *payload : util::Json::object();
    const auto iss = textClaim(claims, "iss");
    const auto sub = textClaim(claims, "sub");
    const auto aud = audienceClaim(claims);
    const auto iat = numericClaim(claims, "iat");
    const auto nbf = numericClaim(claims, "nbf");
    const auto exp = numericClaim(claims, "exp");
    log->info(
        "cli jwt diagnostics claims: iss={} sub={} aud={} iat={} nbf={} exp={} now={} expectedAudience={}",
        orNull(iss), orNull(sub), setText(aud), numberOrNull(iat), numberOrNull(nbf), numberOrNull(exp), now,
        setText(expectedAudience));
    // From here on the tests are independent of each other, so one refusal can log several claim
    // failures.
    if (!sub || util::isBlank(*sub)) {
        log->info("cli jwt diagnostics: claim_failure=sub missing_or_blank");
    }
    if (!expectedAudience.empty() && !anyIn(aud, expectedAudience)) {
        log->info("cli jwt diagnostics: claim_failure=aud mismatch expectedAny={} actual={}",
                  setText(expectedAudience), setText(aud));
    }
    // Compared without the skew: a token refused for another cause with "exp" 1000 is also listed
    // here at 1030, although verification allows that time.
    if (exp && now >= *exp) {
        log->info("cli jwt diagnostics: claim_failure=exp expired exp={} now={}", *exp, now);
    }
    if (nbf && now < *nbf) {
        log->info("cli jwt diagnostics: claim_failure=nbf not_before_in_future nbf={} now={}", *nbf, now);
    }
    if (iat && now + JwtAccessTokenValidator::clockSkewSeconds < *iat) {
        log->info("cli jwt diagnostics: claim_failure=iat issued_in_future iat={} now={}", *iat, now);
    }
}

std::optional<std::string> readProcessProperty(std::string_view key) {
    return util::processProperty(key);
}

}  // namespace

// An empty `properties` falls back to the process properties; a reader passed in replaces them for
// this validator.
JwtAccessTokenValidator::JwtAccessTokenValidator(std::filesystem::path keyDirectory, bool diagnostics,
                                                 const util::Clock& clock, const util::FileOperations& files,
                                                 PropertyReader properties)
    : keyDirectory_(std::move(keyDirectory)),
      diagnostics_(diagnostics),
      clock_(clock),
      files_(files),
      keyStore_(files),
      properties_(properties ? std::move(properties) : PropertyReader(readProcessProperty)) {}

// The property is read on each call, so with the default reader `enableDiagnosticsForRun` also
// takes effect on validators built before it ran. A value other than "true" leaves the configured
// flag in charge.
bool JwtAccessTokenValidator::diagnosticsEnabled() const {
    const auto value = properties_(diagnosticsOverrideProperty);
    return (value && util::toLowerCase(*value) == "true") || diagnostics_;
}

void JwtAccessTokenValidator::enableDiagnosticsForRun() {
    util::setProcessProperty(diagnosticsOverrideProperty, "true");
}

util::EvpPkeyPtr JwtAccessTokenValidator::decodePublicKey(std::optional<std::string_view> pem) {
    if (!pem) {
        throw util::StateError("The verifier public key is missing");
    }
    std::string body(*pem);
    for (const std::string_view line : {"-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----"}) {
        // The search resumes at the same position because the erase has moved the following text
        // there.
        for (std::size_t at = body.find(line); at != std::string::npos; at = body.find(line, at)) {
            body.erase(at, line.size());
        }
    }
    // Removing line breaks of either style, along with other white space, joins the wrapped Base64
    // into one run for the decoder.
    std::erase_if(body, [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    });
    std::string derBytes;
    try {
        derBytes = util::decodeBase64(body);
    } catch (const util::ArgumentError&) {
        throw util::StateError("The verifier public key is not Base64");
    }
    const auto* cursor = reinterpret_cast<const unsigned char*>(derBytes.data());
    // `d2i_PUBKEY` moves `cursor` past the bytes it consumed. A cursor short of the end means
    // extra data follows the key, which is refused like a key that does not parse.
    util::EvpPkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(derBytes.size())));
    const bool whole =
        key && cursor == reinterpret_cast<const unsigned char*>(derBytes.data()) + derBytes.size();
    // The null test comes first so that the key type is not read from a missing key. Requiring
    // Ed25519 here ties the key to the one permitted algorithm, whatever the token's header says.
    if (!key || !whole || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        util::clearOpenSslErrors();
        throw util::StateError("The verifier public key is not an Ed25519 SubjectPublicKeyInfo");
    }
    return key;
}

// "a, b,,a" gives the set {a, b}: parts are trimmed, the empty one is dropped and the duplicate
// merges. Missing or blank text gives an empty set, which `check` reports as
// TOKEN_AUDIENCE_UNAVAILABLE.
std::set<std::string> JwtAccessTokenValidator::audienceSet(std::optional<std::string_view> text) {
    std::set<std::string> audience;
    if (!text || util::isBlank(*text)) {
        return audience;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text->find(',', start);
        const std::string part = util::trim(
            text->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!util::isBlank(part)) {
            audience.insert(part);
        }
        if (comma == std::string_view::npos) {
            return audience;
        }
        start = comma + 1;
    }
}

JwtAccessTokenValidator::VerifierMaterial JwtAccessTokenValidator::loadStoredMaterial(
    std::string_view baseUrl) const {
    // The key file is looked up by normalized origin and not by the URL as typed, and the read is
    // bounded by the store's maximum file size.
    const auto origin = client::tls::origin::TlsOrigin::normalize(baseUrl);
    const std::filesystem::path keyFile = CliJwtVerifierPublicKeyStore::pathFor(keyDirectory_, origin);
    const std::string pem = files_.readRegularFile(keyFile, CliJwtVerifierPublicKeyStore::maximumFileSize);
    for (const char c : pem) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            throw std::filesystem::filesystem_error("the verifier key file is not US-ASCII", keyFile,
                                                    std::make_error_code(std::errc::illegal_byte_sequence));
        }
    }
    // Without metadata the issuer and audience stay empty. The load still succeeds, but `check`
    // cannot accept a token with such material and ends at TOKEN_ISSUER_UNAVAILABLE at the latest.
    VerifierMaterial material{decodePublicKey(pem), std::nullopt, {}};
    if (const auto metadata = keyStore_.loadValidationMetadata(keyFile)) {
        material.issuer = metadata->issuer;
        material.audience = audienceSet(metadata->audience);
    }
    return material;
}

AccessTokenValidator::AccessTokenValidationResult JwtAccessTokenValidator::validate(
    std::string_view baseUrl, std::optional<std::string_view> accessToken) const {
    try {
        const VerifierMaterial material = loadStoredMaterial(baseUrl);
        // The check runs while `material` is alive, as it borrows the raw key pointer from it.
        return check(accessToken, material);
    } catch (const std::exception&) {
        const auto log = validatorLog();
        log->info("cli jwt validation denied: reason=TOKEN_VERIFIER_KEY_UNAVAILABLE");
        util::logFailure(*log, spdlog::level::debug, "Unable to load origin-scoped JWT verifier public key",
                         std::current_exception());
        return denied("TOKEN_VERIFIER_KEY_UNAVAILABLE");
    }
}

// The base URL takes no part in this overload, so the caller has to pass material that was fetched
// from the server the token belongs to. Nothing is read from the key directory.
AccessTokenValidator::AccessTokenValidationResult JwtAccessTokenValidator::validate(
    std::string_view /*baseUrl*/, std::optional<std::string_view> accessToken,
    const std::optional<client::JwtVerifierPublicKeyResponse>& fetched) const {
    try {
        if (!fetched) {
            throw util::StateError("No verifier material was fetched");
        }
        const VerifierMaterial material{decodePublicKey(fetched->publicKeyPem), fetched->issuer,
                                        audienceSet(fetched->audience)};
        return check(accessToken, material);
    } catch (const std::exception&) {
        const auto log = validatorLog();
        log->info("cli jwt validation denied: reason=JWT_VERIFIER_METADATA_INVALID");
        util::logFailure(*log, spdlog::level::debug,
                         "Unable to validate token with fetched JWT verifier metadata",
                         std::current_exception());
        return denied("JWT_VERIFIER_METADATA_INVALID");
    }
}

AccessTokenValidator::AccessTokenValidationResult JwtAccessTokenValidator::check(
    std::optional<std::string_view> token, const VerifierMaterial& material) const {
    const auto log = validatorLog();
    if (!token || util::isBlank(*token)) {
        log->info("cli jwt validation denied: reason=TOKEN_MISSING");
        return denied("TOKEN_MISSING");
    }
    // "a.b." has an empty signature, counts as two segments here and is denied as malformed before
    // its header is decoded.
    const auto segments = segmentsOf(*token, false);
    if (segments.size() != 3) {
        log->info("cli jwt validation denied: reason=TOKEN_MALFORMED segmentCount={}", segments.size());
        return denied("TOKEN_MALFORMED");
    }
    // A header that cannot be decoded or has no "alg" gives an empty text, so it is denied for its
    // algorithm and not as malformed.
    const std::string algorithm = headerAlgorithm(segments[0]);
    if (algorithm != allowedAlgorithm) {
        log->info("cli jwt validation denied: reason=TOKEN_ALG_NOT_ALLOWED alg={}", logSafe(algorithm));
        return denied("TOKEN_ALG_NOT_ALLOWED");
    }
    // The clock is read once, so the diagnostics explain a refusal with the same time that caused
    // it.
    const std::int64_t now = clock_.now().epochSecond();
    util::Json claims;
    try {
        claims = verifySignatureAndClaims(*token, material.publicKey.get(), now);
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the token, so it is not recorded as a bad
        // signature or claim.
        throw;
    } catch (const std::exception& e) {
        log->info("cli jwt validation denied: reason=TOKEN_SIGNATURE_OR_CLAIMS_INVALID");
        if (diagnosticsEnabled()) {
            writeDiagnostics(*token, e, material.audience, now);
        }
        util::logFailure(*log, spdlog::level::debug, "Local JWT validation failed", std::current_exception());
        return denied("TOKEN_SIGNATURE_OR_CLAIMS_INVALID");
    }
    const auto subject = textClaim(claims, "sub");
    if (!subject || util::isBlank(*subject)) {
        log->info("cli jwt validation denied: reason=TOKEN_SUBJECT_MISSING");
        return denied("TOKEN_SUBJECT_MISSING");
    }
    // A missing expected issuer is told apart from a wrong one in the token. This test also has to
    // come before the mismatch branch, which dereferences `material.issuer`.
    if (!material.issuer || util::isBlank(*material.issuer)) {
        log->info("cli jwt validation denied: reason=TOKEN_ISSUER_UNAVAILABLE");
        return denied("TOKEN_ISSUER_UNAVAILABLE");
    }
    const auto issuer = textClaim(claims, "iss");
    // An absent "iss" compares unequal to the expected text and so ends as a mismatch. The
    // comparison is exact: case and surrounding spaces count.
    if (issuer != material.issuer) {
        log->info("cli jwt validation denied: reason=TOKEN_ISSUER_MISMATCH expectedIssuer={} actualIssuer={}",
                  logSafe(*material.issuer), orNull(issuer));
        return denied("TOKEN_ISSUER_MISMATCH");
    }
    if (material.audience.empty()) {
        log->info("cli jwt validation denied: reason=TOKEN_AUDIENCE_UNAVAILABLE");
        return denied("TOKEN_AUDIENCE_UNAVAILABLE");
    }
    const auto audience = audienceClaim(claims);
    if (audience.empty()) {
        log->info("cli jwt validation denied: reason=TOKEN_AUDIENCE_MISSING expectedAudience={}",
                  setText(material.audience));
        return denied("TOKEN_AUDIENCE_MISSING");
    }
    // One shared value is enough: a token for {a, b} passes against an expected {b, c}.
    if (!anyIn(audience, material.audience)) {
        log->info(
            "cli jwt validation denied: reason=TOKEN_AUDIENCE_MISMATCH expectedAudience={} actualAudience={}",
            setText(material.audience), setText(audience));
        return denied("TOKEN_AUDIENCE_MISMATCH");
    }
    log->debug("cli jwt validation accepted: subject={} issuer={} audience={}", logSafe(*subject),
               orNull(issuer), setText(audience));
    // The subject is handed out on this path alone; each denial leaves it empty.
    return Result{true, "VALID", *subject};
}

}  // namespace keldrow::cli::session
