/*
 * Wraps the POSIX file operations so that a test can watch and break them. Each override first
 * passes through enter, which records the step, runs the hook and throws if the step is set to
 * fail; only then does the call reach the real file system. An injected failure therefore leaves
 * the disk untouched by that step, though the step is still in the record. Tests set up failures
 * with failAt, lift them with heal and read the record through steps, stepNames or took.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "util/FileOperations.h"

namespace keldrow::testing {

// Some values cover two operations: STATUS also stands for linkStatus, READ for both ways to read,
// SET_PERMISSIONS for both ways to set them and LOCK for files and directories. Making such a step
// fail breaks both of its operations.
enum class FileStep {
    STATUS,
    READ,
    CREATE_DIRECTORIES,
    WRITE,
    WRITE_EXCLUSIVE,
    WRITE_TEMPORARY,
    CREATE_TEMPORARY_DIRECTORY,
    MOVE_ATOMICALLY,
    MOVE_REPLACING,
    MOVE_NO_REPLACE,
    SYNC_DIRECTORY,
    REMOVE,
    SET_PERMISSIONS,
    OWNER,
    SET_OWNER,
    LOCK
};

// The real file system, with chosen steps made to fail and every step recorded:
// what a full disk, a file system without permissions, a refused atomic move, a
// crash before the move or another process racing for a name would do, all
// reproducible as root.
class FaultyFileOperations : public util::FileOperations {
  public:
    // The step fails on every call until heal, not just once. The error is io_error unless an
    // earlier failAt gave this step another one, which stays in force.
    void failAt(FileStep step) { failing_.insert(step); }
    // Fails the step with the given error, e.g. operation_not_supported.
    void failAt(FileStep step, std::errc error) {
        failing_.insert(step);
        errors_[step] = error;
    }
    // Lifts only the failures set by failAt; the recorded steps, the hook and withoutPermissions
    // stay as they are.
    void heal() {
        failing_.clear();
        errors_.clear();
    }
    // Runs before the step on the real file system (and before an injected
    // failure): a place to act as another process would, or to throw.
    std::function<void(FileStep, const std::filesystem::path&)> beforeStep;
    // The file system keeps no POSIX permissions: setPermissionsIfSupported
    // answers false and setPermissions fails.
    bool withoutPermissions = false;

    // The steps taken, in order, e.g. "move-atomically /a/config.json.tmp".
    const std::vector<std::string>& steps() const { return steps_; }
    // Matches by prefix, so a bare "write" is also true for "write-exclusive" and
    // "write-temporary". A trailing space, as in "write ", limits it to the one step, and adding
    // the path limits it to one file.
    bool took(const std::string& step) const {
        for (const auto& s : steps_) {
            if (s.rfind(step, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    // The step names only, e.g. {"create-directories", "write-temporary"}.
    std::vector<std::string> stepNames() const {
        std::vector<std::string> names;
        for (const auto& s : steps_) {
            // Cuts at the first space, which is safe for paths with spaces because the step names
            // have none: "write /a b" gives "write".
            names.push_back(s.substr(0, s.find(' ')));
        }
        return names;
    }
    // The temporary files created so far.
    const std::vector<std::filesystem::path>& temporaries() const { return temporaries_; }

    std::filesystem::file_status status(const std::filesystem::path& path) const override {
        enter(FileStep::STATUS, "status", path);
        return real().status(path);
    }

    std::filesystem::file_status linkStatus(const std::filesystem::path& path) const override {
        // The recorded name differs from that of status, so a test can tell the two apart although
        // they fail together.
        enter(FileStep::STATUS, "linkStatus", path);
        return real().linkStatus(path);
    }
    std::string readFile(const std::filesystem::path& path) const override {
        enter(FileStep::READ, "read", path);
        return real().readFile(path);
    }
    std::string readRegularFile(const std::filesystem::path& path, std::size_t limit) const override {
        // Recorded under the same name as readFile, so the record does not show which of the two
        // was called.
        enter(FileStep::READ, "read", path);
        return real().readRegularFile(path, limit);
    }
    void createDirectories(const std::filesystem::path& directory) const override {
        enter(FileStep::CREATE_DIRECTORIES, "create-directories", directory);
        real().createDirectories(directory);
    }
    void writeFile(const std::filesystem::path& path, std::string_view content) const override {
        enter(FileStep::WRITE, "write", path);
        real().writeFile(path, content);
    }
    void writeExclusive(const std::filesystem::path& path, std::string_view content) const override {
        enter(FileStep::WRITE_EXCLUSIVE, "write-exclusive", path);
        real().writeExclusive(path, content);
    }
    std::filesystem::path writeTemporary(const std::filesystem::path& directory, std::string_view prefix,
                                         std::string_view suffix, std::string_view content) const override {
        // The directory is recorded because the file's own name is not known until the real call
        // returns.
        enter(FileStep::WRITE_TEMPORARY, "write-temporary", directory);
        // Listed only after the real write has succeeded, so an injected failure adds nothing. A
        // path stays in the list after the file has been moved or removed.
        temporaries_.push_back(real().writeTemporary(directory, prefix, suffix, content));
        return temporaries_.back();
    }
    std::filesystem::path createTemporaryDirectory(const std::filesystem::path& parent,
                                                   std::string_view prefix) const override {
        // As with a temporary file, the parent is recorded; the new directory is not added to
        // temporaries either.
        enter(FileStep::CREATE_TEMPORARY_DIRECTORY, "create-temporary-directory", parent);
        return real().createTemporaryDirectory(parent, prefix);
    }
    void moveAtomically(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        // All three moves record and pass to the hook only the source path, so a test that cares
        // about the target must look at the disk.
        enter(FileStep::MOVE_ATOMICALLY, "move-atomically", from);
        real().moveAtomically(from, to);
    }
    void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        enter(FileStep::MOVE_REPLACING, "move-replacing", from);
        real().moveReplacing(from, to);
    }
    void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        enter(FileStep::MOVE_NO_REPLACE, "move-no-replace", from);
        real().moveNoReplace(from, to);
    }
    void syncDirectory(const std::filesystem::path& directory) const override {
        enter(FileStep::SYNC_DIRECTORY, "sync-directory", directory);
        real().syncDirectory(directory);
    }
    bool remove(const std::filesystem::path& path) const override {
        enter(FileStep::REMOVE, "remove", path);
        return real().remove(path);
    }
    void setPermissions(const std::filesystem::path& path,
                        std::filesystem::perms permissions) const override {
        enter(FileStep::SET_PERMISSIONS, "set-permissions", path);
        // Checked after enter, so the attempt is recorded, and a failure set by failAt comes first
        // with its own error.
        if (withoutPermissions) {
            throw std::filesystem::filesystem_error("no permissions here", path,
                                                    std::make_error_code(std::errc::operation_not_supported));
        }
        real().setPermissions(path, permissions);
    }
    bool setPermissionsIfSupported(const std::filesystem::path& path,
                                   std::filesystem::perms permissions) const override {
        enter(FileStep::SET_PERMISSIONS, "set-permissions", path);
        // Without permissions the real call is skipped and the mode on disk stays unchanged. A
        // failure set for SET_PERMISSIONS still throws here and does not turn into false.
        return !withoutPermissions && real().setPermissionsIfSupported(path, permissions);
    }

    util::FileOwner owner(const std::filesystem::path& path) const override {
        enter(FileStep::OWNER, "owner", path);
        return real().owner(path);
    }
    bool setOwnerIfPermitted(const std::filesystem::path& path, util::FileOwner owner) const override {
        enter(FileStep::SET_OWNER, "set-owner", path);
        return real().setOwnerIfPermitted(path, owner);
    }
    util::FileLock lockExclusive(const std::filesystem::path& path) const override {
        enter(FileStep::LOCK, "lock", path);
        return real().lockExclusive(path);
    }
    util::FileLock lockDirectoryExclusive(const std::filesystem::path& directory) const override {
        // Shares LOCK with lockExclusive but has its own name in the record; took("lock") matches
        // both.
        enter(FileStep::LOCK, "lock-directory", directory);
        return real().lockDirectoryExclusive(directory);
    }

  private:
    static const util::FileOperations& real() { return util::FileOperations::posix(); }

    // The order matters: recording comes first, so that a step whose hook throws is still in the
    // record, and the hook runs before the failure check, so that it can itself call failAt or
    // heal and decide the outcome of the very step it was called for.
    void enter(FileStep step, const std::string& name, const std::filesystem::path& path) const {
        steps_.push_back(name + " " + path.string());
        if (beforeStep) {
            beforeStep(step, path);
        }
        if (failing_.count(step)) {
            // Steps made to fail without a chosen error have no entry in errors_ and report
            // io_error.
            const auto error = errors_.count(step) ? errors_.at(step) : std::errc::io_error;
            throw std::filesystem::filesystem_error("injected " + name + " failure", path,
                                                    std::make_error_code(error));
        }
    }

    std::set<FileStep> failing_;
    std::map<FileStep, std::errc> errors_;
    // Mutable because the overridden operations are const and still have to add to the record.
    mutable std::vector<std::string> steps_;
    mutable std::vector<std::filesystem::path> temporaries_;
};

}  // namespace keldrow::testing
