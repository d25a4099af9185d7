/*
 * Runs the real POSIX file operations against temporary directories and checks the guarantees that
 * code above them builds on: what a move may replace, who may read a new file, which files are
 * refused, and how locks and interrupts behave. Locks are probed through separately opened
 * descriptors, which conflict even inside one process. Tests that need a signal let a child
 * process die from it and inspect the directory afterwards from the parent. The last test takes
 * the changing steps one by one and shows that none has an effect once an interrupt's clean-up has
 * begun.
 */
#include "util/FileOperations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "support/Interrupted.h"
#include "support/LogCapture.h"
#include "support/TempDirectory.h"
#include "util/InterruptCleanup.h"

namespace keldrow::util {
namespace {

namespace fs = std::filesystem;
using keldrow::testing::listNames;
using keldrow::testing::permissionsOf;
using keldrow::testing::readFile;
using keldrow::testing::TempDirectory;
using keldrow::testing::writeFile;

// One shared instance for all tests; what varies between them is the temporary directory each one
// works in.
const FileOperations& files = FileOperations::posix();

// Passes only if the call throws filesystem_error with the portable file_exists condition. A call
// that returns is reported as a failure, and an exception of another type is left to the test
// framework.
void expectFileExists(const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "went ahead";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
}

// Crosses four moves with three states of the target, twelve rounds in all, each in a directory of
// its own so that no round sees what another left.
TEST(FileOperationsTest, MovesByTheTable) {
    using Move = std::function<void(const fs::path&, const fs::path&)>;
    struct Case {
        std::string name;
        Move move;
        bool replaces;
    };
    const std::vector<Case> cases = {
        {"atomically", [](auto& f, auto& t) { files.moveAtomically(f, t); }, true},
        {"replacing", [](auto& f, auto& t) { files.moveReplacing(f, t); }, true},
        {"no replace", [](auto& f, auto& t) { files.moveNoReplace(f, t); }, false},
        {"no replace by link", [](auto& f, auto& t) { FileOperations::moveNoReplaceByLink(f, t); }, false},
    };
    for (const Case& c : cases) {
        for (const char* existing : {"", "file", "dangling link"}) {
            SCOPED_TRACE(c.name + " over " + (*existing ? existing : "nothing"));
            const TempDirectory dir;
            writeFile(dir / "source", "new");
            if (std::string(existing) == "file") {
                writeFile(dir / "target", "old");
            } else if (std::string(existing) == "dangling link") {
                // A check that follows links would take this name for free, since the file it
                // points to does not exist. A move that must not replace has to refuse it all the
                // same.
                fs::create_symlink(dir / "nowhere", dir / "target");
            }
            if (c.replaces || !*existing) {
                c.move(dir / "source", dir / "target");
                EXPECT_EQ(readFile(dir / "target"), "new");
                // The link itself was replaced. Had the move followed it, the target would still
                // be a link and the content would have landed in nowhere.
                EXPECT_FALSE(fs::is_symlink(dir / "target"));
                EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"target"});
            } else {
                expectFileExists([&] { c.move(dir / "source", dir / "target"); });
                // A refused move must not cost the caller the source, nor create a file through
                // the link.
                EXPECT_EQ(readFile(dir / "source"), "new");
                EXPECT_FALSE(fs::exists(dir / "nowhere"));
            }
        }
    }
}

// The mode is asserted without setting a umask, so it has to be 0600 from the call itself.
TEST(FileOperationsTest, WritesExclusivelyAndOwnerOnly) {
    const TempDirectory dir;
    files.writeExclusive(dir / "new", "content");
    EXPECT_EQ(readFile(dir / "new"), "content");
    EXPECT_EQ(permissionsOf(dir / "new"), fs::perms::owner_read | fs::perms::owner_write);
    // The link leads nowhere, so an open that followed it would create that file. An exclusive
    // creation treats the link as an existing name and refuses it.
    fs::create_symlink(dir / "nowhere", dir / "link");
    for (const char* name : {"new", "link"}) {
        SCOPED_TRACE(name);
        expectFileExists([&] { files.writeExclusive(dir / name, "other"); });
    }
    EXPECT_EQ(readFile(dir / "new"), "content");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(FileOperationsTest, TemporaryFilesAndDirectoriesAreFreshAndOwnerOnly) {
    const TempDirectory dir;
    // The same prefix and suffix twice, so only the part chosen by the call can keep the names
    // apart.
    const fs::path first = files.writeTemporary(dir.path(), ".cert.pem.", ".tmp", "one");
    const fs::path second = files.writeTemporary(dir.path(), ".cert.pem.", ".tmp", "two");
    EXPECT_NE(first, second);
    for (const fs::path& path : {first, second}) {
        EXPECT_EQ(path.parent_path(), dir.path());
        // The whole name has to match: the prefix, exactly six letters or digits, then the suffix.
        // Code that looks for leftover staging files by name depends on this shape.
        EXPECT_TRUE(
            std::regex_match(path.filename().string(), std::regex(R"(\.cert\.pem\.[A-Za-z0-9]{6}\.tmp)")))
            << path;
        EXPECT_EQ(permissionsOf(path), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(readFile(first), "one");
    EXPECT_EQ(readFile(second), "two");

    const fs::path directory = files.createTemporaryDirectory(dir.path(), "stage-");
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_TRUE(std::regex_match(directory.filename().string(), std::regex(R"(stage-[A-Za-z0-9]{6})")));
    // Mode 0700: a directory needs the search bit for its owner to reach the files inside, so it
    // differs here from the 0600 of the files.
    EXPECT_EQ(permissionsOf(directory), fs::perms::owner_all);

    // A missing parent is an error; these calls do not create one.
    EXPECT_THROW(files.writeTemporary(dir / "missing", "x", "", "x"), fs::filesystem_error);
    EXPECT_THROW(files.createTemporaryDirectory(dir / "missing", "x"), fs::filesystem_error);
}

TEST(FileOperationsTest, PermissionsSyncAndRemoval) {
    const TempDirectory dir;
    writeFile(dir / "file", "x");
    EXPECT_TRUE(files.setPermissionsIfSupported(dir / "file", fs::perms::owner_read));
    EXPECT_EQ(permissionsOf(dir / "file"), fs::perms::owner_read);
    // The tolerance covers a change that is not supported, not a file that is not there, which
    // still throws.
    EXPECT_THROW(files.setPermissionsIfSupported(dir / "missing", fs::perms::owner_read),
                 fs::filesystem_error);

    EXPECT_NO_THROW(files.syncDirectory(dir.path()));
    EXPECT_THROW(files.syncDirectory(dir / "missing"), fs::filesystem_error);

    EXPECT_TRUE(files.exists(dir / "file"));
    // The result tells whether there was something to remove, so a second removal is a plain false
    // and not an error.
    EXPECT_TRUE(files.remove(dir / "file"));
    EXPECT_FALSE(files.remove(dir / "file"));
    EXPECT_FALSE(files.exists(dir / "file"));
}

// The limit is inclusive: with 3, the three bytes of abc are returned and the four of abcd are
// refused instead of being cut short.
TEST(FileOperationsTest, ReadsOnlyRegularFilesUpToTheLimit) {
    const TempDirectory dir;
    writeFile(dir / "three", "abc");
    writeFile(dir / "four", "abcd");
    fs::create_symlink(dir / "three", dir / "link");
    // A pipe without a writer would block an ordinary open for reading, so a wrong order of steps
    // would hang this test and not merely fail it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(files.readRegularFile(dir / "three", 3), "abc");
    // Links are followed, and the checks apply to the file at the end.
    EXPECT_EQ(files.readRegularFile(dir / "link", 3), "abc");
    writeFile(dir / "empty", "");
    EXPECT_EQ(files.readRegularFile(dir / "empty", 3), "");
    struct Case {
        fs::path path;
        std::errc error;
    };
    // The pipe is refused without waiting for a writer.
    const std::vector<Case> refused = {
        {dir / "four", std::errc::file_too_large},
        {"/dev/zero", std::errc::invalid_argument},
        {dir / "pipe", std::errc::invalid_argument},
        {dir.path(), std::errc::invalid_argument},
        {dir / "missing", std::errc::no_such_file_or_directory},
    };
    // The error code is part of the contract: something that is not a regular file is an invalid
    // argument, even the endless /dev/zero, and must not be reported as too large.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.path.string());
        try {
            files.readRegularFile(c.path, 3);
            ADD_FAILURE() << "read";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), c.error);
        }
    }
}

TEST(FileOperationsTest, AnExclusiveLockShutsOutOthersUntilItGoes) {
    const TempDirectory dir;
    const fs::path path = dir / ".lock";
    // An flock belongs to the open file description, so this separate open conflicts with the lock
    // under test although both are in one process. LOCK_NB turns a wait into a refusal.
    const auto othersCanLock = [&] {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return locked;
    };
    {
        // Fixes the umask, because the mode checked next depends on it. The lock file comes out as
        // 0644, readable by others, in contrast to the 0600 of files with content.
        const keldrow::testing::ScopedUmask mask(022);
        const FileLock lock = files.lockExclusive(path);
        EXPECT_EQ(permissionsOf(path), fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
        EXPECT_FALSE(othersCanLock());
    }
    EXPECT_TRUE(othersCanLock());
    { const FileLock again = files.lockExclusive(path); }

    // A link planted at the lock's name is refused and nothing is created where it points.
    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_THROW(files.lockExclusive(dir / "link"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A store's directory that the run may read but not write is locked itself:
// through any link to it, and nothing is made in it.
TEST(FileOperationsTest, ADirectoryLockShutsOutOthersThroughEveryPathToIt) {
    const TempDirectory dir;
    fs::create_directory(dir / "store");
    fs::create_directory_symlink(dir / "store", dir / "link");
    const auto othersCanLock = [&] {
        // Opens the directory by its real path in both rounds, so the round through the link
        // proves that the lock sits on the directory and not on the name used.
        const int fd = ::open((dir / "store").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return locked;
    };
    for (const fs::path& path : {dir / "store", dir / "link"}) {
        SCOPED_TRACE(path.string());
        {
            const FileLock lock = files.lockDirectoryExclusive(path);
            EXPECT_FALSE(othersCanLock());
        }
        EXPECT_TRUE(othersCanLock());
    }
    // Taking the lock must leave no file behind, as it is meant for directories in which the run
    // cannot create one.
    EXPECT_TRUE(fs::is_empty(dir / "store"));

    std::ofstream(dir / "file") << "x";
    // Neither a missing path nor a regular file may be locked as a directory, and a missing one is
    // not created.
    for (const fs::path& path : {dir / "missing", dir / "file"}) {
        SCOPED_TRACE(path.string());
        EXPECT_THROW(files.lockDirectoryExclusive(path), fs::filesystem_error);
    }
}

// Standard error into a file while the value lives, for what a step prints
// straight to it.
class StandardErrorFile {
  public:
    // Redirects descriptor 2 itself and not a C++ stream, so that output written by any route is
    // caught. What stderr still buffers is flushed first, or it would end up in the file. The
    // original descriptor is kept as a duplicate for the destructor.
    explicit StandardErrorFile(fs::path path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StandardErrorFile(const StandardErrorFile&) = delete;
    StandardErrorFile& operator=(const StandardErrorFile&) = delete;
    // Puts the original standard error back, so test output after this scope is visible again.
    // Values of this class have to be destroyed in reverse order of creation.
    ~StandardErrorFile() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // Reads the file anew on each call, so it can be polled while another thread is still writing.
    std::string text() const { return readFile(path_); }

  private:
    fs::path path_;
    int saved_;
};

// A lock another process holds: once the wait has lasted a moment, the run
// says on standard error and in the log which file's lock it waits for, and
// goes on waiting until the lock is free. A free lock says nothing.
TEST(FileOperationsTest, AWaitForAHeldLockSaysWhoseLockItIs) {
    const TempDirectory dir;
    fs::create_directory(dir / "store");
    struct Case {
        const char* name;
        fs::path path;
        // How the test itself opens the path to become the holder: a directory cannot be opened
        // with O_CREAT as a file can.
        int openFlags;
        std::function<FileLock(const fs::path&)> lock;
    };
    const std::vector<Case> cases = {
        {"a file's lock", dir / ".config.json.lock", O_RDONLY | O_CREAT,
         [](const fs::path& path) { return files.lockExclusive(path); }},
        {"a directory's lock", dir / "store", O_RDONLY | O_DIRECTORY,
         [](const fs::path& path) { return files.lockDirectoryExclusive(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared in full further down, so any change of this wording in the file operations has
        // to be made here too.
        const std::string notice = "keldrow: waiting for the lock on " + c.path.string() +
                                   ", which another process holds; Ctrl-C ends the wait.\n";
        keldrow::testing::LogCapture log("keldrow.util.FileOperations", spdlog::level::info);
        // The file lies beside the locked paths and not inside store, under a name of its own for
        // each case.
        const StandardErrorFile err(dir / (std::string(c.name) + ".err"));
        { const FileLock free = c.lock(c.path); }
        // The lock was free and has just been taken and released, which must leave standard error
        // empty. The waiting part below relies on this, as it takes the first output for the
        // notice.
        EXPECT_EQ(err.text(), "");

        // A description separate from the one the waiting thread opens, so the two conflict as two
        // processes would.
        const int holder = ::open(c.path.c_str(), c.openFlags | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        std::atomic<bool> locked{false};
        // Blocks inside the lock call until the holder lets go. The flag is set only with the lock
        // in hand, and it is atomic because the main thread reads it meanwhile.
        std::thread waiting([&] {
            const FileLock lock = c.lock(c.path);
            locked = true;
        });
        // Bounds the polling, so that a notice that never comes ends in a failed comparison and
        // not in an endless loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (err.text().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // From here to the join the checks must not leave the test early: destroying a thread that
        // has not been joined would terminate the whole program. That is why they are EXPECT and
        // not ASSERT.
        EXPECT_EQ(err.text(), notice);
        // Saying whom it waits for does not end the wait.
        EXPECT_FALSE(locked);
        ::close(holder);
        // Closing the holder's descriptor has released its lock, so the thread can finish and the
        // join returns.
        waiting.join();
        EXPECT_TRUE(locked);
        // Still the same single line: the notice is printed once and not repeated, and getting the
        // lock adds nothing.
        EXPECT_EQ(err.text(), notice);
        EXPECT_TRUE(log.contains("info waiting for a lock another process holds: path=" + c.path.string()));
    }
}

// A named pipe planted at the lock's name would hold a blocking open for ever.
TEST(FileOperationsTest, ALockFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
    const TempDirectory dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
    fs::create_directory(dir / "directory");
    // A device, a directory and a pipe, each refused by the lock meant for files. Locking a
    // directory has a call of its own.
    for (const fs::path& path : {fs::path("/dev/null"), dir / "directory", dir / "fifo"}) {
        SCOPED_TRACE(path.string());
        try {
            const FileLock lock = files.lockExclusive(path);
            ADD_FAILURE() << "locked";
        } catch (const fs::filesystem_error& e) {
            // The error has to name the refused path, so that the user learns which file is in the
            // way.
            EXPECT_EQ(e.path1(), path);
        }
    }
}

// Changed on the link itself: a name swapped for a link never gives away the
// file it points to.
TEST(FileOperationsTest, OwnerIsReadThroughLinksAndSetOnTheLinkItself) {
    const TempDirectory dir;
    writeFile(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "link");
    // New files belong to the effective user and group of the process, so these are the expected
    // values for the file just written.
    const FileOwner mine{static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid())};
    EXPECT_EQ(files.owner(dir / "link"), mine);
    EXPECT_THROW(files.owner(dir / "missing"), fs::filesystem_error);
    // Without root a process cannot give files to user 0. The call then answers false and leaves
    // the owner as it was, and the rest of the test, which needs root, is skipped.
    if (::geteuid() != 0) {
        EXPECT_FALSE(files.setOwnerIfPermitted(dir / "file", {0, 0}));
        EXPECT_EQ(files.owner(dir / "file"), mine);
        return;
    }
    // The ids are plain numbers and need no accounts behind them. User and group differ so that a
    // mix-up of the two would show.
    EXPECT_TRUE(files.setOwnerIfPermitted(dir / "file", {4242, 4343}));
    EXPECT_EQ(files.owner(dir / "file"), (FileOwner{4242, 4343}));
    EXPECT_TRUE(files.setOwnerIfPermitted(dir / "link", {5252, 5353}));
    // The file keeps the owner from the first change although the link to it has just been given
    // away.
    EXPECT_EQ(files.owner(dir / "file"), (FileOwner{4242, 4343}));
    struct stat link {};
    // owner follows links, so the link's own owner has to be read with lstat.
    ASSERT_EQ(::lstat((dir / "link").c_str(), &link), 0);
    EXPECT_EQ(link.st_uid, 5252u);
    // A missing file throws; false is kept for a change that is not permitted.
    EXPECT_THROW(files.setOwnerIfPermitted(dir / "missing", mine), fs::filesystem_error);
}

// The child makes one temporary it abandons, a staging directory with a nested file, one temporary
// it publishes by a move and one it removes, and then interrupts itself.
TEST(FileOperationsTest, AnInterruptRemovesTheTemporariesNotYetMovedAway) {
    const TempDirectory dir;
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            files.writeTemporary(dir.path(), ".secret-", ".tmp", "passphrase");
            const auto staging = files.createTemporaryDirectory(dir.path(), ".leaf-download-");
            writeFile(staging / "leaf" / "leaf-key.pem", "key");
            const auto published = files.writeTemporary(dir.path(), ".published-", ".tmp", "public");
            files.moveNoReplace(published, dir / "published.pem");
            const auto removed = files.writeTemporary(dir.path(), ".removed-", ".tmp", "x");
            files.remove(removed);
            keldrow::testing::interruptSelf(SIGINT);
        },
        ::testing::KilledBySignal(SIGINT), "");
    // The abandoned temporary and the whole staging tree are gone. The published file stays
    // because moving it away ended its registration; otherwise the clean-up would delete a
    // finished result.
    EXPECT_EQ(listNames(dir.path()), std::vector<std::string>{"published.pem"});
}

// What a directory holds, to the byte: names, types, permissions, owners and contents.
std::string snapshot(const fs::path& directory) {
    // Built with lstat, so a link is described as itself, and st_mode carries the file type along
    // with the permissions. Timestamps are left out, so two equal texts do not rule out a rewrite
    // with the same content.
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        text += entry.path().lexically_relative(directory).string() + " " + std::to_string(status.st_mode) + " " +
                std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) +
                (entry.is_regular_file() ? " " + readFile(entry.path()) : "") + "\n";
    }
    return text;
}

// Each step of the seam, taken as the run's first after an interrupt's clean-up
// has started, on files that no registration covers, so that nothing the
// clean-up does could hide what the step did: it waits for the clean-up and
// has no effect.
TEST(FileOperationsTest, NoStepOfTheSeamTakesEffectOnceACleanUpHasStarted) {
    using Step = std::function<void(const fs::path& dir)>;
    struct Case {
        std::string step;
        Step take;
    };
    // Each step would leave a visible trace in the snapshot if it took effect: a new name, a
    // missing one, other content, another mode or owner. A new operation that changes files
    // belongs in this table too.
    const std::vector<Case> cases = {
        {"createDirectories", [](const fs::path& dir) { files.createDirectories(dir / "made" / "deeper"); }},
        {"writeFile", [](const fs::path& dir) { files.writeFile(dir / "old.txt", "new"); }},
        {"writeExclusive", [](const fs::path& dir) { files.writeExclusive(dir / "new.txt", "new"); }},
        {"writeTemporary", [](const fs::path& dir) { files.writeTemporary(dir, ".new-", ".tmp", "new"); }},
        {"createTemporaryDirectory", [](const fs::path& dir) { files.createTemporaryDirectory(dir, ".new-"); }},
        {"moveAtomically", [](const fs::path& dir) { files.moveAtomically(dir / "old.txt", dir / "other.txt"); }},
        {"moveReplacing", [](const fs::path& dir) { files.moveReplacing(dir / "old.txt", dir / "other.txt"); }},
        {"moveNoReplace", [](const fs::path& dir) { files.moveNoReplace(dir / "old.txt", dir / "new.txt"); }},
        {"remove", [](const fs::path& dir) { files.remove(dir / "old.txt"); }},
        {"setPermissions",
         [](const fs::path& dir) { files.setPermissions(dir / "old.txt", fs::perms::owner_all); }},
        {"setPermissionsIfSupported",
         [](const fs::path& dir) { files.setPermissionsIfSupported(dir / "old.txt", fs::perms::owner_all); }},
        // Takes effect only where the process may give files away (as root).
        {"setOwnerIfPermitted",
         [](const fs::path& dir) { files.setOwnerIfPermitted(dir / "old.txt", {4242, 4343}); }},
        {"lockExclusive", [](const fs::path& dir) { files.lockExclusive(dir / ".lock"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const TempDirectory dir;
        writeFile(dir / "old.txt", "old");
        // Present beforehand, so that a replacing move would show as a changed other.txt and a
        // missing old.txt.
        writeFile(dir / "other.txt", "other");
        // Set to 0600 explicitly, so that the steps asking for 0700 would change something
        // whatever the umask is.
        fs::permissions(dir / "old.txt", fs::perms::owner_read | fs::perms::owner_write);
        const std::string before = snapshot(dir.path());
        // The step runs in a child that has to die from SIGTERM. A step that came back and let the
        // child go on to a normal exit would fail here, before the snapshots are even compared.
        EXPECT_EXIT(keldrow::testing::takeFirstStepAfterCleanupStarted([&] { c.take(dir.path()); }),
                    ::testing::KilledBySignal(SIGTERM), "");
        // Taken by the parent after the child is gone, so an effect that arrived late would be
        // seen as well.
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

}  // namespace
}  // namespace keldrow::util
