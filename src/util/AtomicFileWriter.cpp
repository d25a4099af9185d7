#include "util/AtomicFileWriter.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "util/InterruptCleanup.h"

namespace keldrow::util {

namespace {

using std::filesystem::perms;

constexpr perms ownerOnlyFile = perms::owner_read | perms::owner_write;
constexpr perms ownerOnlyDirectory = perms::owner_all;

}  // namespace

namespace {

mode_t currentUmask() {
    // The umask can only be read by setting it, so it is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

perms AtomicFileWriter::defaultFilePermissions() {
    return static_cast<perms>(0666 & ~currentUmask());
}

perms AtomicFileWriter::defaultDirectoryPermissions() {
    return static_cast<perms>(0777 & ~currentUmask());
}

std::filesystem::path AtomicFileWriter::legacyTemporaryFor(const std::filesystem::path& target) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    return temporary;
}

namespace {

// The staging sibling: ".<name>." and the six characters of a fresh name, then ".tmp".
std::string stagingPrefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + ".";
}
constexpr std::string_view stagingSuffix = ".tmp";
constexpr std::size_t freshCharacters = 6;

}  // namespace

bool AtomicFileWriter::isStagingNameFor(const std::filesystem::path& target, std::string_view name) {
    const std::string prefix = stagingPrefix(target);
    return name.size() == prefix.size() + freshCharacters + stagingSuffix.size() &&
           name.starts_with(prefix) && name.ends_with(stagingSuffix);
}

std::filesystem::path AtomicFileWriter::writeStaging(const std::filesystem::path& directory,
                                                     const std::filesystem::path& target,
                                                     std::string_view content) const {
    return files_.writeTemporary(directory, stagingPrefix(target), stagingSuffix, content);
}

std::filesystem::path AtomicFileWriter::lockFileFor(const std::filesystem::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".lock");
}

void AtomicFileWriter::write(const std::filesystem::path& target, std::string_view content) const {
    prepareOwnerOnlyDirectory(target);
    replaceThroughFreshTemporary(target, content, ownerOnlyFile);
}

FileLock AtomicFileWriter::lockForUpdate(const std::filesystem::path& target) const {
    prepareOwnerOnlyDirectory(target);
    return lockAndSweep(target);
}

FileLock AtomicFileWriter::lockForUpdateWithDefaultDirectory(const std::filesystem::path& target) const {
    if (!target.parent_path().empty()) {
        files_.createDirectories(target.parent_path());
    }
    return lockAndSweep(target);
}

FileLock AtomicFileWriter::lockAndSweep(const std::filesystem::path& target) const {
    FileLock lock = files_.lockExclusive(lockFileFor(target));
    sweepStaging(target);
    return lock;
}

template <class Leftover>
bool AtomicFileWriter::sweep(const std::filesystem::path& directory, Leftover&& leftover,
                             std::vector<std::filesystem::path>* stayed) const {
    std::vector<std::filesystem::path> leftovers;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        if (leftover(it->path().filename().string())) {
            leftovers.push_back(it->path());
        }
    }
    bool swept = !error || error == std::errc::no_such_file_or_directory;
    if (!swept && stayed != nullptr) {
        stayed->push_back(directory);
    }
    for (const auto& found : leftovers) {
        try {
            files_.remove(found);
        } catch (const std::system_error&) {
            // A leftover that cannot go now harms no write: none takes its name.
            swept = false;
            if (stayed != nullptr) {
                stayed->push_back(found);
            }
        }
    }
    return swept;
}

bool AtomicFileWriter::sweepStaging(const std::filesystem::path& target,
                                    std::vector<std::filesystem::path>* stayed) const {
    const std::filesystem::path directory = target.parent_path().empty() ? "." : target.parent_path();
    const std::string legacy = legacyTemporaryFor(target).filename().string();
    return sweep(
        directory, [&](const std::string& name) { return isStagingNameFor(target, name) || name == legacy; },
        stayed);
}

bool AtomicFileWriter::sweepTemporaries(const std::filesystem::path& directory, std::string_view prefix,
                                        std::string_view suffix) const {
    return sweep(
        directory,
        [&](const std::string& name) {
            return name.size() == prefix.size() + freshCharacters + suffix.size() && name.starts_with(prefix) &&
                   name.ends_with(suffix);
        },
        nullptr);
}

void AtomicFileWriter::prepareOwnerOnlyDirectory(const std::filesystem::path& target) const {
    const std::filesystem::path directory = target.parent_path();
    if (!directory.empty()) {
        files_.createDirectories(directory);
        restrictDirectory(directory);
    }
}

void AtomicFileWriter::writeWithDefaultPermissions(const std::filesystem::path& target,
                                                   std::string_view content) const {
    replaceThroughFreshTemporary(target, content, defaultFilePermissions());
}

void AtomicFileWriter::writeOwnerOnlyWithDefaultDirectory(const std::filesystem::path& target,
                                                          std::string_view content) const {
    replaceThroughFreshTemporary(target, content, std::nullopt);
}

void AtomicFileWriter::replaceThroughFreshTemporary(const std::filesystem::path& target,
                                                    std::string_view content,
                                                    std::optional<perms> permissions) const {
    const std::filesystem::path directory = target.parent_path().empty() ? "." : target.parent_path();
    files_.createDirectories(directory);
    // A fresh name of its own, never a link someone left in the directory.
    const std::filesystem::path temporary = writeStaging(directory, target, content);
    try {
        if (permissions) {
            restrict(temporary, *permissions);
        }
        try {
            files_.moveAtomically(temporary, target);
        } catch (const std::system_error&) {
            files_.moveReplacing(temporary, target);
        }
    } catch (...) {
        removeAfterFailure(temporary);
        throw;
    }
    syncAfterMove(directory);
}

void AtomicFileWriter::createNew(const std::filesystem::path& target, std::string_view content) const {
    createThroughFreshTemporary(target, content, std::nullopt);
}

void AtomicFileWriter::createNewWithDefaultPermissions(const std::filesystem::path& target,
                                                       std::string_view content) const {
    createThroughFreshTemporary(target, content, defaultFilePermissions());
}

void AtomicFileWriter::createThroughFreshTemporary(const std::filesystem::path& target,
                                                   std::string_view content,
                                                   std::optional<perms> permissions) const {
    const std::filesystem::path directory = target.parent_path().empty() ? "." : target.parent_path();
    std::filesystem::path temporary;
    InterruptCleanup::Registration completion;
    {
        // Once complete, the content is what the file must hold: an interrupt
        // from here on finishes the move instead of removing it.
        const auto hold = InterruptCleanup::defer();
        temporary = writeStaging(directory, target, content);
        completion = InterruptCleanup::moveOnInterrupt(temporary, target);
    }
    try {
        if (permissions) {
            restrict(temporary, *permissions);
        }
        files_.moveNoReplace(temporary, target);
    } catch (...) {
        // With an interrupt waiting for a hold around this create, its clean-up
        // finishes the move or keeps and names the file: it stays for that.
        if (InterruptCleanup::interrupted()) {
            completion.leaveToCleanup();
        } else {
            removeAfterFailure(temporary);
        }
        throw;
    }
    syncAfterMove(directory);
}

void AtomicFileWriter::removeAfterFailure(const std::filesystem::path& temporary) const {
    try {
        files_.remove(temporary);
    } catch (const std::system_error&) {
        // The failure that matters is the one being reported.
    }
}

void AtomicFileWriter::syncAfterMove(const std::filesystem::path& directory) const {
    try {
        files_.syncDirectory(directory);
    } catch (const std::system_error&) {
        // The file is complete and in place; only its lasting a crash is unsure.
    }
}

void AtomicFileWriter::restrict(const std::filesystem::path& path, perms permissions) const {
    try {
        files_.setPermissions(path, permissions);
    } catch (const std::system_error&) {
        // No POSIX permissions here, or the change was refused: the file is
        // still written.
    }
}

void AtomicFileWriter::restrictDirectory(const std::filesystem::path& directory) const {
    try {
        // A shared directory such as /tmp is never made private: that would lock
        // every other user out of it.
        const perms current = files_.status(directory).permissions();
        if (current != perms::unknown && (current & perms::sticky_bit) != perms::none) {
            return;
        }
    } catch (const std::system_error&) {
        // Unknown status: try the change, which is skipped if it fails as well.
    }
    restrict(directory, ownerOnlyDirectory);
}

}  // namespace keldrow::util
