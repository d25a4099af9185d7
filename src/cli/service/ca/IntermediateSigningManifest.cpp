/*
 * Turns one certificate request into a small JSON file and back. A manifest is built unchecked by
 * forRequest or by the JSON mapping in read, and validate is the gate in both directions: writeNew
 * runs it before it touches the disk, and a value returned by read has passed it. The checks work
 * on trimmed copies, while the fields keep the text they were given. Low-level failures are
 * rewrapped so that the caller gets one message, with the original error kept as the cause.
 */
#include "cli/service/ca/IntermediateSigningManifest.h"

#include <system_error>

#include "util/AtomicFileWriter.h"
#include "util/Errors.h"
#include "util/Platform.h"
#include "util/Text.h"
#include "util/Uuid.h"

namespace keldrow::cli::service::ca {

namespace {

constexpr std::string_view csrBegin = "-----BEGIN CERTIFICATE REQUEST-----";
constexpr std::string_view csrEnd = "-----END CERTIFICATE REQUEST-----";

// An absent value becomes the bare word null. Present text is quoted and escaped by the JSON
// library, so the line breaks of a PEM block end up as escapes inside a single line.
std::string jsonString(const std::optional<std::string>& text) {
    return text ? util::Json(*text).dump() : "null";
}

}  // namespace

IntermediateSigningManifest IntermediateSigningManifest::forRequest(std::optional<std::string> requestId,
                                                                    std::optional<std::string> csrPem) {
    return IntermediateSigningManifest{std::string(formatName), currentFormatVersion, std::move(requestId),
                                       std::move(csrPem)};
}

bool IntermediateSigningManifest::blank(const std::optional<std::string>& text) {
    return !text || util::isBlank(*text);
}

std::string IntermediateSigningManifest::required(const std::optional<std::string>& text,
                                                  std::string_view field) {
    // White space alone counts as missing, the same as an absent value.
    if (blank(text)) {
        throw util::ArgumentError("Manifest field is missing: " + std::string(field));
    }
    return util::trim(*text);
}

void IntermediateSigningManifest::validate() const {
    // An absent format compares unequal to the name, so a default-built manifest, whose version is
    // 0, is refused here too.
    if (format != formatName || formatVersion != currentFormatVersion) {
        throw util::ArgumentError("Unsupported Intermediate signing manifest format");
    }
    // The missing-field error of required is caught here as well, so an absent id and a malformed
    // one both give the UUID message. For csrPem, below, the missing-field message gets out as it
    // is.
    try {
        util::Uuid::parse(required(requestId, "requestId"));
    } catch (const util::ArgumentError&) {
        throw util::CausedArgumentError("Manifest requestId must be a UUID", std::current_exception());
    }
    const std::string csr = required(csrPem, "csrPem");
    // A test for the two marker lines only; the body between them is not decoded here. A request
    // labelled NEW CERTIFICATE REQUEST has other markers and is refused.
    if (csr.find(csrBegin) == std::string::npos || csr.find(csrEnd) == std::string::npos) {
        throw util::ArgumentError("Manifest csrPem must be a PEM PKCS#10 certificate request");
    }
}

std::string IntermediateSigningManifest::toFileText() const {
    const std::string separator(util::lineSeparator);
    std::string text = "{" + separator;
    // This text is put together by hand, so a field added to the KELDROW_RECORD list in the header
    // needs its own line here.
    text += "  \"format\" : " + jsonString(format) + "," + separator;
    text += "  \"formatVersion\" : " + std::to_string(formatVersion) + "," + separator;
    text += "  \"requestId\" : " + jsonString(requestId) + "," + separator;
    text += "  \"csrPem\" : " + jsonString(csrPem) + separator;
    text += "}\r\n";
    return text;
}

std::filesystem::path IntermediateSigningManifest::writeNew(const std::filesystem::path& target,
                                                            const util::FileOperations& files) const {
    // Messages and the returned path name one fixed place: with /work as the current directory,
    // out/../m.json becomes /work/m.json.
    const auto path = std::filesystem::absolute(target).lexically_normal();
    const auto refusal = [&] {
        return util::StateError("Refusing to overwrite existing signing manifest: " + path.string());
    };
    std::error_code ignored;
    // The link test covers a link whose target is gone, which an existence test that follows links
    // would miss.
    if (files.exists(path) || std::filesystem::is_symlink(path, ignored)) {
        throw refusal();
    }
    try {
        // Checked before any directory is made: the request id may name a path.
        validate();
        if (path.has_parent_path()) {
            files.createDirectories(path.parent_path());
        }
        // Complete before it has its name, and never over a manifest that
        // appeared since the check.
        util::AtomicFileWriter(files).createNewWithDefaultPermissions(path, toFileText());
    } catch (const std::filesystem::filesystem_error& e) {
        // A name taken after the check above shows up as file_exists and gets the same refusal.
        if (e.code() == std::errc::file_exists) {
            throw refusal();
        }
        throw util::CausedStateError("Unable to write signing manifest: " + path.string(),
                                     std::current_exception());
    } catch (const util::StateError&) {
        // Passed on before the general handler below could wrap it a second time.
        throw;
    } catch (const std::exception&) {
        // A failure of validate ends here too, so an invalid manifest is reported as a write
        // failure with the broken rule as its cause. read, in contrast, lets that error out
        // directly.
        throw util::CausedStateError("Unable to write signing manifest: " + path.string(),
                                     std::current_exception());
    }
    return path;
}

IntermediateSigningManifest IntermediateSigningManifest::read(const std::filesystem::path& path,
                                                              const util::FileOperations& files) {
    std::string text;
    try {
        // A missing file is not a regular file either, so it gets this message. The error is no
        // filesystem_error and passes the handler below untouched.
        if (!std::filesystem::is_regular_file(files.status(path))) {
            throw util::ArgumentError("Intermediate signing manifest is not readable");
        }
        text = files.readFile(path);
    } catch (const std::filesystem::filesystem_error&) {
        throw util::CausedArgumentError("Intermediate signing manifest is not readable",
                                        std::current_exception());
    }
    IntermediateSigningManifest manifest;
    try {
        manifest = util::readJsonText<IntermediateSigningManifest>(text);
    } catch (const util::JsonFormatError&) {
        throw util::CausedArgumentError("Unable to read Intermediate signing manifest",
                                        std::current_exception());
    }
    // Reading ran `validate`; its errors passed through unchanged.
    return manifest;
}

}  // namespace keldrow::cli::service::ca
