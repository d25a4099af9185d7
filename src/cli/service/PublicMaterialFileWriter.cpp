/*
 * Checks the response bytes and the requested place, then puts the text on disk through a
 * temporary file and a move. `writePem` screens the content and hands the completed text to
 * `write`, which settles the target path before its first disk step. The order after that is
 * directory, existence check, temporary file, move, directory flush. Disk steps go through the
 * supplied `FileOperations`, and no state is kept between calls. Failures up to the move reach the
 * caller as a user message, while a failed flush is only logged.
 */
#include "cli/service/PublicMaterialFileWriter.h"

#include <exception>
#include <string>
#include <system_error>

#include "cli/failure/CliUserMessageException.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace keldrow::cli::service {

namespace {

constexpr std::string_view materialHint = "Check the backend diagnostics before retrying the command.";
constexpr std::string_view contentHint =
    "Do not install the response; inspect the backend diagnostics before retrying.";
constexpr std::string_view locationHint =
    "Provide a normal --out-dir and let the CLI select the public filename.";
constexpr std::string_view overwriteHint =
    "Use a different --out-dir, or repeat the command with --force after verifying the certificate.";
constexpr std::string_view writeHint = "Check that the output directory is writable and try again.";

// The function may share its name with the namespace because a name before `::` is looked up among
// namespaces and types only. A null cause means that a check failed here, with no underlying
// exception to report.
failure::CliUserMessageException failure(const std::string& message, failure::CliFailureReason reason,
                                         std::string_view hint, std::exception_ptr cause = nullptr) {
    return failure::CliUserMessageException(message, reason, std::string(hint), cause);
}

// The number of names in the path, its root and empty trailing element left out
// ("a/" has one, "a/b" two, "/" none).
std::size_t nameCount(const std::filesystem::path& path) {
    std::size_t count = 0;
    for (const auto& element : path.relative_path()) {
        if (!element.empty()) {
            ++count;
        }
    }
    return count;
}

void requireUsAscii(std::string_view text, const std::filesystem::path& path) {
    for (const char c : text) {
        // The cast matters where `char` is signed: byte 0xC3 would then be -61 and pass as less
        // than 0x80.
        if (static_cast<unsigned char>(c) >= 0x80) {
            throw std::filesystem::filesystem_error("the text holds a character outside US-ASCII", path,
                                                    std::make_error_code(std::errc::illegal_byte_sequence));
        }
    }
}

}  // namespace

std::filesystem::path PublicMaterialFileWriter::writePem(
    std::string_view bytes, const std::optional<std::filesystem::path>& directory,
    std::optional<std::string_view> fileName, bool force, const util::FileOperations& files) {
    if (bytes.empty()) {
        throw failure("Server returned empty public certificate material",
                      failure::CliFailureReason::CERTIFICATE_MATERIAL, materialHint);
    }
    // Bytes of 0x80 and above stay as they are: they match none of the markers,
    // and the US-ASCII write refuses them.
    if (bytes.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos ||
        bytes.find("-----END CERTIFICATE-----") == std::string_view::npos ||
        bytes.find("PRIVATE KEY") != std::string_view::npos) {
        throw failure("Server response was not public PEM certificate material",
                      failure::CliFailureReason::CERTIFICATE_MATERIAL, contentHint);
    }
    std::string text(bytes);
    // A closing '\r' counts as a line break too, so text ending in "\r\n" or '\r' stays as it is.
    // `back()` needs a non-empty string, which the first check ensures.
    if (text.back() != '\n' && text.back() != '\r') {
        text.push_back('\n');
    }
    return write(directory, fileName, text, force, files);
}

std::filesystem::path PublicMaterialFileWriter::write(const std::optional<std::filesystem::path>& directory,
                                                      std::optional<std::string_view> fileName,
                                                      std::string_view text, bool force,
                                                      const util::FileOperations& files) {
    // Tested before a path is built, since POSIX calls stop at the first NUL: "a.pem", a NUL and
    // "x" would name the file "a.pem".
    if (fileName && fileName->find('\0') != std::string_view::npos) {
        throw failure("Output filename is invalid", failure::CliFailureReason::USER_INPUT, locationHint,
                      std::make_exception_ptr(util::ArgumentError("Nul character not allowed in a path")));
    }
    const std::optional<std::filesystem::path> name =
        fileName ? std::optional<std::filesystem::path>(std::filesystem::path(*fileName)) : std::nullopt;
    // The order of the tests matters: `*fileName` and `*name` are read only once `fileName` is
    // known to be set.
    if (!directory || !fileName || util::isBlank(*fileName) || nameCount(*name) != 1) {
        throw failure("Output directory or filename is invalid", failure::CliFailureReason::USER_INPUT,
                      locationHint);
    }
    const std::filesystem::path base = util::absoluteNormalized(*directory);
    const std::filesystem::path target = util::absoluteNormalized(base / *name);
    // One name can still lead out of the directory. With directory "/out", the name "/x" counts as
    // one, but joining an absolute path replaces the base, giving "/x" with parent "/". The names
    // "." and ".." also count as one and are caught here after normalising.
    if (target == base || target.parent_path() != base) {
        throw failure("Output path is invalid", failure::CliFailureReason::USER_INPUT, locationHint);
    }

    // Set only while a file exists under the temporary name, which tells the handler below whether
    // there is something to remove.
    std::optional<std::filesystem::path> temporary;
    try {
        files.createDirectories(base);
        // This early check gives the user the overwrite hint. A target that appears later makes
        // the move fail instead, which is reported with the general write hint.
        if (!force && files.exists(target)) {
            throw failure("Refusing to overwrite existing public material: " + target.string(),
                          failure::CliFailureReason::FILESYSTEM, overwriteHint);
        }
        // Done before the temporary file is created, so refused text leaves no file behind, though
        // the directory may already have been made.
        requireUsAscii(text, target);
        temporary = files.writeTemporary(base, ".keldrow-public-", ".tmp", text);
        // Without force the move itself refuses a target that another process
        // created after the check.
        if (force) {
            files.moveAtomically(*temporary, target);
        } else {
            files.moveNoReplace(*temporary, target);
        }
        // The move has used up the temporary name, so it must no longer be marked for removal.
        temporary.reset();
    } catch (const failure::CliUserMessageException&) {
        // Passes the overwrite refusal on with its own message and hint. No temporary file exists
        // yet when it is thrown.
        throw;
    } catch (const std::exception&) {
        const std::exception_ptr cause = std::current_exception();
        if (temporary) {
            // A failed removal is only logged, so that the user sees the failure that stopped the
            // write.
            try {
                files.remove(*temporary);
            } catch (const std::exception& e) {
                util::logger("keldrow.cli.service.PublicMaterialFileWriter")
                    ->warn("temporary public material file left behind: {}", util::describeChain(e));
            }
        }
        throw failure("Unable to write public certificate material to " + target.string(),
                      failure::CliFailureReason::FILESYSTEM, writeHint, cause);
    }
    // Kept apart from the block above because the target is already in place: an error here must
    // not be reported as an unwritten file.
    try {
        files.syncDirectory(base);
    } catch (const std::exception& e) {
        // The file is complete and in place; only its lasting a crash is unsure.
        util::logger("keldrow.cli.service.PublicMaterialFileWriter")
            ->warn("could not flush the output directory: {}", util::describeChain(e));
    }
    return target;
}

}  // namespace keldrow::cli::service
