/*
 * Normalises a server's public key PEM, issuer and audience, stores them as two neighbouring files
 * and reads the issuer and audience back. Callers pass only the key file's path, from which the
 * metadata path is derived. The full route is save, which normalises, locks, defers interrupts and
 * then writes both files; saveKey and saveValidationMetadata do none of that themselves. Loading
 * uses the same normalisers as saving, so a damaged file is refused like a bad response.
 */
#include "cli/session/CliJwtVerifierPublicKeyStore.h"

#include <chrono>
#include <ctime>
#include <system_error>

#include "util/Errors.h"
#include "util/InterruptCleanup.h"
#include "util/Paths.h"
#include "util/Platform.h"
#include "util/Properties.h"
#include "util/Text.h"

namespace keldrow::cli::session {

namespace {

// Line breaks are looked for before trimming, so a value that merely ends in a line feed is
// refused, while one with blanks around it is accepted and trimmed. Missing, blank and multi-line
// values share the one message.
std::string normalizeLine(std::optional<std::string_view> text, const char* message) {
    if (!text || util::isBlank(*text) || text->find_first_of("\r\n") != std::string_view::npos) {
        throw util::StateError(message);
    }
    return util::trim(*text);
}

// The result depends only on the directory, so two key files in one directory would share one
// metadata file.
std::filesystem::path metadataFileFor(const std::filesystem::path& keyFile) {
    return keyFile.parent_path() / CliJwtVerifierPublicKeyStore::metadataFileName;
}

// "Sun Dec 20 01:17:54 UTC 2026": informational only, readers skip the line.
std::string writtenAt(const util::Clock& clock) {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock.now().toTimePoint());
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    // strftime returns 0 when the text does not fit, which gives an empty string here instead of
    // an undefined buffer.
    const std::size_t size = std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Z %Y", &local);
    return std::string(text, size);
}

}  // namespace

std::filesystem::path CliJwtVerifierPublicKeyStore::pathFor(
    const std::filesystem::path& keyDirectory, const std::optional<client::tls::origin::TlsOrigin>& origin) {
    if (keyDirectory.empty() || !origin) {
        throw util::ArgumentError("JWT key directory and origin are required");
    }
    // Both file names are fixed, so the storage key's directory is what keeps the pairs of two
    // origins apart.
    return util::absoluteNormalized(keyDirectory) / origin->storageKey() / keyFileName;
}

std::string CliJwtVerifierPublicKeyStore::normalizePem(std::optional<std::string_view> text) {
    if (!text) {
        throw util::StateError("JWT verifier public key is missing");
    }
    std::string pem;
    for (std::size_t i = 0; i < text->size(); ++i) {
        // Only a backslash followed by n is replaced; the extra increment skips the n. The four
        // characters A, backslash, n, B become A, line feed, B. A backslash at the very end is
        // copied, as the bounds check keeps the next index inside the text.
        if ((*text)[i] == '\\' && i + 1 < text->size() && (*text)[i + 1] == 'n') {
            pem.push_back('\n');
            ++i;
        } else {
            pem.push_back((*text)[i]);
        }
    }
    // Trimming comes after the replacement so that escaped line feeds at the ends go too.
    pem = util::trim(pem);
    // Blocks of another kind, such as BEGIN CERTIFICATE or BEGIN RSA PUBLIC KEY, hold neither
    // marker and are refused.
    if (pem.find("BEGIN PUBLIC KEY") == std::string::npos ||
        pem.find("END PUBLIC KEY") == std::string::npos) {
        throw util::StateError("JWT verifier public key payload is not a valid PEM public key block");
    }
    return pem;
}

std::string CliJwtVerifierPublicKeyStore::normalizeIssuer(std::optional<std::string_view> text) {
    return normalizeLine(text, "JWT issuer is missing from verifier-key response");
}

std::string CliJwtVerifierPublicKeyStore::normalizeAudience(std::optional<std::string_view> text) {
    return normalizeLine(text, "JWT audience is missing from verifier-key response");
}

void CliJwtVerifierPublicKeyStore::save(const std::filesystem::path& keyFile,
                                        std::optional<std::string_view> pem,
                                        std::optional<std::string_view> issuer,
                                        std::optional<std::string_view> audience) const {
    // All three values are normalised before the lock is taken, so an unacceptable one leaves both
    // files as they were. The ASCII check of the PEM follows in saveKey, still ahead of the first
    // write.
    const std::string normalizedIssuer = normalizeIssuer(issuer);
    const std::string normalizedAudience = normalizeAudience(audience);
    const std::string normalizedPem = normalizePem(pem);
    // Declared outside the try block so that the lock lasts until the method returns and covers
    // both writes.
    std::optional<util::FileLock> lock;
    try {
        // Every write of the pair stages under this lock, which also sweeps
        // the key file's leftovers; the metadata's are swept here.
        lock.emplace(writer_.lockForUpdate(keyFile));
        writer_.sweepStaging(metadataFileFor(keyFile));
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to persist JWT verifier public key", std::current_exception());
    }
    // One step for an interrupt, which waits for both: a signal never leaves
    // the new key beside the metadata of the one before.
    const auto pair = util::InterruptCleanup::defer();
    // The key goes first: if this throws, the metadata write is skipped and the previous metadata
    // is not replaced.
    saveKey(keyFile, normalizedPem);
    saveValidationMetadata(keyFile, normalizedIssuer, normalizedAudience);
}

void CliJwtVerifierPublicKeyStore::saveKey(const std::filesystem::path& keyFile,
                                           std::string_view normalizedPem) const {
    // normalizePem trimmed the end, so the closing line separator is put back here.
    const std::string content = std::string(normalizedPem) + std::string(util::lineSeparator);
    try {
        for (const char c : content) {
            // The cast matters where char is signed: byte 0xC3 would be -61 there and pass the
            // comparison, but as unsigned it is 195 and is refused. The exception thrown is a
            // system_error, so the handler below reports it like a failed write.
            if (static_cast<unsigned char>(c) > 0x7F) {
                throw std::filesystem::filesystem_error(
                    "the public key PEM is not US-ASCII", keyFile,
                    std::make_error_code(std::errc::illegal_byte_sequence));
            }
        }
        writer_.write(keyFile, content);
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to persist JWT verifier public key", std::current_exception());
    }
}

void CliJwtVerifierPublicKeyStore::saveValidationMetadata(const std::filesystem::path& keyFile,
                                                          std::string_view issuer,
                                                          std::string_view audience) const {
    const std::string nl(util::lineSeparator);
    // Keys in ascending order, as every properties writer of the program lays them out.
    const std::string content = "#Origin-scoped JWT validation metadata" + nl + "#" + writtenAt(clock_) + nl +
                                "audience=" + util::escapePropertyValue(audience) + nl +
                                "issuer=" + util::escapePropertyValue(issuer) + nl;
    try {
        writer_.write(metadataFileFor(keyFile), content);
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to persist JWT validation metadata", std::current_exception());
    }
}

std::optional<CliJwtVerifierPublicKeyStore::ValidationMetadata>
CliJwtVerifierPublicKeyStore::loadValidationMetadata(const std::filesystem::path& keyFile) const {
    const std::filesystem::path metadataFile = metadataFileFor(keyFile);
    std::string text;
    try {
        // Only a missing file counts as absent. A file that exists but cannot be read, is too
        // large or is not UTF-8 ends in StateError.
        if (files_.status(metadataFile).type() == std::filesystem::file_type::not_found) {
            return std::nullopt;
        }
        text = files_.readRegularFile(metadataFile, maximumFileSize);
        if (!util::isValidUtf8(text)) {
            throw std::filesystem::filesystem_error("the validation metadata is not UTF-8", metadataFile,
                                                    std::make_error_code(std::errc::illegal_byte_sequence));
        }
    } catch (const std::system_error&) {
        throw util::CausedStateError("Unable to read JWT validation metadata", std::current_exception());
    }
    const auto entries = util::parseProperties(text);
    // The returned view points into entries, which must stay alive until the normalisers have made
    // their copies.
    const auto value = [&](const std::string& key) -> std::optional<std::string_view> {
        const auto found = entries.find(key);
        return found == entries.end() ? std::nullopt : std::optional<std::string_view>(found->second);
    };
    // An entry that is missing, blank or spread over lines throws here, with the same wording as
    // for a server response. Metadata is therefore returned with both values or not at all.
    std::string issuer = normalizeIssuer(value("issuer"));
    return ValidationMetadata{std::move(issuer), normalizeAudience(value("audience"))};
}

}  // namespace keldrow::cli::session
