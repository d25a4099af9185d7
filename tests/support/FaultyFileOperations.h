#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "util/FileOperations.h"

namespace keldrow::testing {

enum class FileStep {
    STATUS,
    READ,
    CREATE_DIRECTORIES,
    WRITE,
    MOVE_ATOMICALLY,
    MOVE_REPLACING,
    SET_PERMISSIONS,
    REMOVE
};

// The real file system, with chosen steps made to fail and every step recorded:
// what a full disk, a file system without permissions, a refused atomic move or
// a crash before the move would do, all reproducible as root.
class FaultyFileOperations : public util::FileOperations {
  public:
    void failAt(FileStep step) { failing_.insert(step); }
    void heal() { failing_.clear(); }

    // The steps taken, in order, e.g. "move-atomically /a/config.json.tmp".
    const std::vector<std::string>& steps() const { return steps_; }
    bool took(const std::string& step) const {
        for (const auto& s : steps_) {
            if (s.rfind(step, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::filesystem::file_status status(const std::filesystem::path& path) const override {
        enter(FileStep::STATUS, "status", path);
        return real().status(path);
    }
    std::string readFile(const std::filesystem::path& path) const override {
        enter(FileStep::READ, "read", path);
        return real().readFile(path);
    }
    void createDirectories(const std::filesystem::path& directory) const override {
        enter(FileStep::CREATE_DIRECTORIES, "create-directories", directory);
        real().createDirectories(directory);
    }
    void writeFile(const std::filesystem::path& path, std::string_view content) const override {
        enter(FileStep::WRITE, "write", path);
        real().writeFile(path, content);
    }
    void moveAtomically(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        enter(FileStep::MOVE_ATOMICALLY, "move-atomically", from);
        real().moveAtomically(from, to);
    }
    void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        enter(FileStep::MOVE_REPLACING, "move-replacing", from);
        real().moveReplacing(from, to);
    }
    void setPermissions(const std::filesystem::path& path,
                        std::filesystem::perms permissions) const override {
        enter(FileStep::SET_PERMISSIONS, "set-permissions", path);
        real().setPermissions(path, permissions);
    }
    bool remove(const std::filesystem::path& path) const override {
        enter(FileStep::REMOVE, "remove", path);
        return real().remove(path);
    }

  private:
    static const util::FileOperations& real() { return util::FileOperations::posix(); }

    void enter(FileStep step, const std::string& name, const std::filesystem::path& path) const {
        steps_.push_back(name + " " + path.string());
        if (failing_.count(step)) {
            throw std::filesystem::filesystem_error("injected " + name + " failure", path,
                                                    std::make_error_code(std::errc::io_error));
        }
    }

    std::set<FileStep> failing_;
    mutable std::vector<std::string> steps_;
};

}  // namespace keldrow::testing
