/*
 * Issues and redeems short-lived confirmation tokens kept in files. The path is derived from the
 * request and name alone, so issueToken and validateAndConsume meet at the same file without
 * sharing any state in memory. Both take the file's lock before they touch its content, and a
 * successful check deletes the file while still holding it. Bad arguments reach the caller as they
 * are, because the path is built before the try block; later failures are wrapped in a StateError.
 */
#include "cli/service/ca/CaClearConfirmationTokenStore.h"

#include <array>
#include <charconv>
#include <system_error>
#include <vector>

#include "cli/service/ca/CaOriginStorageKey.h"
#include "cli/service/ca/LocalCaNameRule.h"
#include "util/AtomicFileWriter.h"
#include "util/Base64.h"
#include "util/Errors.h"
#include "util/Secret.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

// The lines of a text file: ended by "\n", "\r\n" or "\r"; a last line without
// an end counts too.
std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(std::move(current));
            current.clear();
            // Skips the "\n" of a "\r\n" pair: "a\r\nb" gives "a" and "b", without an empty line
            // between them.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            current.push_back(text[i]);
        }
    }
    // Text that ends with a line end adds no empty line: "a\n" is one line.
    if (!current.empty()) {
        lines.push_back(std::move(current));
    }
    return lines;
}

std::int64_t parseSeconds(std::string_view text) {
    // std::from_chars takes a minus sign but no plus sign, so a leading "+" is removed first.
    // Without the check that follows, "+-5" would then pass as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            throw util::ArgumentError("The expiry is not a number.");
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requires the whole text to be used up: "12x" stops early at the "x", and a number too big
    // for 64 bits sets the error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw util::ArgumentError("The expiry is not a number.");
    }
    return value;
}

}  // namespace

std::filesystem::path CaClearConfirmationTokenStore::tokenPath(const std::optional<std::string>& name,
                                                               const CaStorageRequest& request) const {
    if (request.storageImplementation() != CaStorageRequest::fileSystemImplementation) {
        throw util::ArgumentError(
            "Clear confirmation token flow currently supports fs storage implementation only");
    }
    if (util::isBlank(request.storageLocation())) {
        throw util::ArgumentError("Storage location is required for clear confirmation token flow");
    }
    std::string fileName = "unknown";
    if (name) {
        fileName = LocalCaNameRule::normalize(*name);
    }
    const auto& scope = request.requireScope();
    // A relative location is resolved against the current directory, so issue and check must run
    // from the same directory to find the same file.
    return std::filesystem::absolute(std::filesystem::path(request.storageLocation())) / challengeDirectory /
           CaOriginStorageKey::directoryName(request.origin()) / scope.team() / scope.environment() /
           (fileName + ".token");
}

std::string CaClearConfirmationTokenStore::buildToken() const {
    // 18 bytes are 144 bits, which Base64 turns into exactly 24 characters; with the 8 of the
    // prefix a token has 32.
    std::array<std::uint8_t, 18> bytes{};
    random_.fill(bytes);
    std::string token = std::string(prefix) + util::encodeBase64Url(std::string_view(
                                                  reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Clears the raw bytes on the stack; the token string itself lives on with the caller.
    util::wipe(bytes.data(), bytes.size());
    return token;
}

std::string CaClearConfirmationTokenStore::issueToken(const std::optional<std::string>& name,
                                                      const CaStorageRequest& request) const {
    const std::filesystem::path path = tokenPath(name, request);
    std::string token = buildToken();
    // The fraction of the second is dropped: a token issued at 1000.7 gets the expiry 1000 + 120 =
    // 1120.
    const std::int64_t expiry = clock_.now().epochSecond() + lifetime.count();
    try {
        const util::AtomicFileWriter writer(files_);
        // The lock is a named object so that it is held until the write below is done.
        const util::FileLock lock = writer.lockForUpdateWithDefaultDirectory(path);
        writer.writeWithDefaultPermissions(path, token + "\n" + std::to_string(expiry) + "\n");
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to persist clear confirmation token", std::current_exception());
    }
    return token;
}

bool CaClearConfirmationTokenStore::validateAndConsume(const std::optional<std::string>& name,
                                                       const CaStorageRequest& request,
                                                       std::string_view confirmation) const {
    const std::filesystem::path path = tokenPath(name, request);
    try {
        // Without its directory there is no token, and nothing is made to find that out.
        if (files_.status(path.parent_path()).type() == std::filesystem::file_type::not_found) {
            return false;
        }
        const util::FileLock lock = util::AtomicFileWriter(files_).lockForUpdateWithDefaultDirectory(path);
        // Looked up again under the lock, because another run may have used up the token since the
        // directory was checked.
        if (files_.status(path).type() == std::filesystem::file_type::not_found) {
            return false;
        }
        // A token file holds two short lines: anything else is refused unread.
        const std::string content = files_.readRegularFile(path, 4096);
        if (!util::isValidUtf8(content)) {
            throw util::ArgumentError("The token file is not valid UTF-8.");
        }
        const std::vector<std::string> lines = linesOf(content);
        // Fewer than two lines cannot hold a token and its expiry, so the file is removed and a
        // new token has to be issued.
        if (lines.size() < 2) {
            files_.remove(path);
            return false;
        }
        const std::string expected = util::trim(lines[0]);
        const std::int64_t expiry = parseSeconds(util::trim(lines[1]));
        // The clock keeps its fraction here: with the expiry 1120, a check at exactly 1120 still
        // passes and one at 1120.001 does not.
        if (clock_.now() > util::Instant::ofEpochSecond(expiry)) {
            files_.remove(path);
            return false;
        }
        // Only the stored line was trimmed; the confirmation must match exactly, with no spaces
        // around it.
        if (expected == confirmation) {
            // Under the lock no parallel run with the same confirmation finds
            // the token any more once it is gone.
            return files_.remove(path);
        }
        // A wrong confirmation keeps the file, so a mistyped token can be entered again until it
        // expires.
        return false;
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to validate clear confirmation token", std::current_exception());
    }
}

}  // namespace keldrow::cli::service::ca
