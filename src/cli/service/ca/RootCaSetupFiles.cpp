#include "cli/service/ca/RootCaSetupFiles.h"

#include <unistd.h>

#include <system_error>

#include "util/AtomicFileWriter.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {

std::filesystem::path RootCaSetupFiles::prepareOutputDirectory(const std::filesystem::path& directory) const {
    std::vector<std::filesystem::path> created;
    return prepareOutputDirectory(directory, created);
}

std::filesystem::path RootCaSetupFiles::prepareOutputDirectory(
    const std::filesystem::path& directory, std::vector<std::filesystem::path>& created) const {
    if (directory.empty()) {
        throw util::ArgumentError("Output directory is required");
    }
    auto path = std::filesystem::absolute(directory).lexically_normal();
    if (!path.has_filename()) {
        path = path.parent_path();
    }
    std::filesystem::file_status status;
    try {
        // What is missing now is what this call creates.
        std::vector<std::filesystem::path> missing;
        for (auto step = path; step.has_relative_path() && !occupied(step); step = step.parent_path()) {
            missing.push_back(step);
        }
        files_.createDirectories(path);
        created.insert(created.end(), missing.begin(), missing.end());
        status = files_.status(path);
    } catch (const std::filesystem::filesystem_error&) {
        throw util::CausedStateError("Unable to prepare output directory", std::current_exception());
    }
    if (!std::filesystem::is_directory(status) || ::access(path.c_str(), W_OK) != 0) {
        throw util::ArgumentError("Output directory is not writable: " + path.string());
    }
    return path;
}

void RootCaSetupFiles::removeEmptyDirectories(
    const std::vector<std::filesystem::path>& directories) const noexcept {
    for (const auto& directory : directories) {
        std::error_code failed;
        const auto status = std::filesystem::symlink_status(directory, failed);
        if (status.type() == std::filesystem::file_type::not_found) {
            continue;
        }
        if (!std::filesystem::is_directory(status) || !std::filesystem::is_empty(directory, failed) ||
            failed) {
            return;
        }
        try {
            files_.remove(directory);
        } catch (const std::filesystem::filesystem_error&) {
            // Something arrived meanwhile: it stays, and so does every directory above it.
            return;
        }
    }
}

bool RootCaSetupFiles::occupied(const std::filesystem::path& path) const {
    std::error_code ignored;
    return files_.exists(path) || std::filesystem::is_symlink(path, ignored);
}

RootCaSetupFiles::PassphraseFile RootCaSetupFiles::writeTemporaryPassphrase(
    const std::filesystem::path& directory, const util::SecretString& passphrase) const {
    std::string content = passphrase.reveal() + "\r\n";
    std::filesystem::path staging;
    try {
        // Owner-only under a name nobody chose before, and complete before it
        // gets the name the operator is shown: a crash never leaves a torn one.
        staging = files_.writeTemporary(directory, ".keldrow-root-passphrase-", ".tmp", content);
        util::wipe(content);
        auto path = staging;
        path.replace_extension(".txt");
        // The seam's registration of the staging name ends with the move; the
        // file's own starts in the same step.
        const auto hold = util::InterruptCleanup::defer();
        files_.moveNoReplace(staging, path);
        return PassphraseFile{path, util::InterruptCleanup::removeOnInterrupt(path)};
    } catch (const std::filesystem::filesystem_error&) {
        util::wipe(content);
        if (!staging.empty()) {
            try {
                files_.remove(staging);
            } catch (const std::filesystem::filesystem_error&) {
            }
        }
        throw util::CausedStateError("Unable to create temporary passphrase file", std::current_exception());
    }
}

void RootCaSetupFiles::writeNewBackup(const std::filesystem::path& target, std::string_view content) const {
    const auto refusal = [&] {
        return util::StateError("Refusing to overwrite existing Root backup: " + target.string());
    };
    if (occupied(target)) {
        throw refusal();
    }
    try {
        util::AtomicFileWriter(files_).createNew(target, content);
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code() == std::errc::file_exists) {
            throw refusal();
        }
        throw util::CausedStateError("Unable to write encrypted Root backup", std::current_exception());
    }
}

void RootCaSetupFiles::deleteFile(const std::filesystem::path& path) const {
    files_.remove(path);
}

}  // namespace keldrow::cli::service::ca
