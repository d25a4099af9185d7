#include "cli/service/PublicMaterialFileWriter.h"

#include <openssl/rand.h>

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include "cli/CliUserMessageException.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/Paths.h"
#include "util/Text.h"
#include "util/Uuid.h"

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

CliUserMessageException failure(const std::string& message, CliFailureReason reason, std::string_view hint,
                                std::exception_ptr cause = nullptr) {
    return CliUserMessageException(message, reason, std::string(hint), cause);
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

std::uint64_t randomNumber() {
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        throw util::StateError("The random generator could not produce a temporary file name.");
    }
    return value;
}

// A new temporary file in the directory that no other file shares.
std::filesystem::path createTemporary(const std::filesystem::path& directory,
                                      const PublicMaterialFileSystem& files) {
    for (int attempt = 0;; ++attempt) {
        const std::filesystem::path temporary =
            directory /
            (".keldrow-public-" + util::Uuid::random().toString() + std::to_string(randomNumber()) + ".tmp");
        try {
            files.createExclusive(temporary);
            return temporary;
        } catch (const std::filesystem::filesystem_error& e) {
            if (e.code() != std::errc::file_exists || attempt >= 8) {
                throw;
            }
        }
    }
}

void requireUsAscii(std::string_view text, const std::filesystem::path& path) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            throw std::filesystem::filesystem_error("the text holds a character outside US-ASCII", path,
                                                    std::make_error_code(std::errc::illegal_byte_sequence));
        }
    }
}

}  // namespace

std::filesystem::path PublicMaterialFileWriter::writePem(
    std::string_view bytes, const std::optional<std::filesystem::path>& directory,
    std::optional<std::string_view> fileName, bool force, const PublicMaterialFileSystem& files) {
    if (bytes.empty()) {
        throw failure("Server returned empty public certificate material",
                      CliFailureReason::CERTIFICATE_MATERIAL, materialHint);
    }
    // Bytes of 0x80 and above stay as they are: they match none of the markers,
    // and the US-ASCII write refuses them.
    if (bytes.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos ||
        bytes.find("-----END CERTIFICATE-----") == std::string_view::npos ||
        bytes.find("PRIVATE KEY") != std::string_view::npos) {
        throw failure("Server response was not public PEM certificate material",
                      CliFailureReason::CERTIFICATE_MATERIAL, contentHint);
    }
    std::string text(bytes);
    if (text.back() != '\n' && text.back() != '\r') {
        text.push_back('\n');
    }
    return write(directory, fileName, text, force, files);
}

std::filesystem::path PublicMaterialFileWriter::write(const std::optional<std::filesystem::path>& directory,
                                                      std::optional<std::string_view> fileName,
                                                      std::string_view text, bool force,
                                                      const PublicMaterialFileSystem& files) {
    if (fileName && fileName->find('\0') != std::string_view::npos) {
        throw failure("Output filename is invalid", CliFailureReason::USER_INPUT, locationHint,
                      std::make_exception_ptr(util::ArgumentError("Nul character not allowed in a path")));
    }
    const std::optional<std::filesystem::path> name =
        fileName ? std::optional<std::filesystem::path>(std::filesystem::path(*fileName)) : std::nullopt;
    if (!directory || !fileName || util::isBlank(*fileName) || nameCount(*name) != 1) {
        throw failure("Output directory or filename is invalid", CliFailureReason::USER_INPUT, locationHint);
    }
    const std::filesystem::path base = util::absoluteNormalized(*directory);
    const std::filesystem::path target = util::absoluteNormalized(base / *name);
    if (target == base || target.parent_path() != base) {
        throw failure("Output path is invalid", CliFailureReason::USER_INPUT, locationHint);
    }

    std::optional<std::filesystem::path> temporary;
    try {
        files.createDirectories(base);
        if (!force && files.exists(target)) {
            throw failure("Refusing to overwrite existing public material: " + target.string(),
                          CliFailureReason::FILESYSTEM, overwriteHint);
        }
        temporary = createTemporary(base, files);
        requireUsAscii(text, *temporary);
        files.write(*temporary, text);
        try {
            move(*temporary, target, force, true, files);
        } catch (const AtomicMoveNotSupported&) {
            move(*temporary, target, force, false, files);
        }
    } catch (const CliUserMessageException&) {
        throw;
    } catch (const std::exception&) {
        const std::exception_ptr cause = std::current_exception();
        if (temporary) {
            try {
                files.remove(*temporary);
            } catch (const std::exception& e) {
                util::logger("keldrow.cli.service.PublicMaterialFileWriter")
                    ->warn("temporary public material file left behind: {}", util::describeChain(e));
            }
        }
        throw failure("Unable to write public certificate material to " + target.string(),
                      CliFailureReason::FILESYSTEM, writeHint, cause);
    }
    return target;
}

void PublicMaterialFileWriter::move(const std::filesystem::path& source, const std::filesystem::path& target,
                                    bool replaceExisting, bool atomic,
                                    const PublicMaterialFileSystem& files) {
    files.move(source, target, replaceExisting, atomic);
}

}  // namespace keldrow::cli::service
