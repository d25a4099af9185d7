/*
 * Checks that a file written through a staged temporary and a move is seen either whole or not at
 * all, with the permissions it should have. The writer under test runs over file operations that
 * record each step, can be told to fail at chosen ones and call a hook before a step, which is how
 * the tests place a rival write or a signal exactly before the move. Most checks then compare
 * content, permissions and the full directory listing, so a forgotten temporary shows up as an
 * extra name. Interrupts run in a child process, whose effects on the disk the parent inspects
 * afterwards.
 */
#include "util/AtomicFileWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>

#include "support/FaultyFileOperations.h"
#include "support/Interrupted.h"
#include "support/TempDirectory.h"
#include "util/InterruptCleanup.h"

namespace keldrow::util {
namespace {

using keldrow::testing::FaultyFileOperations;
using keldrow::testing::FileStep;
using keldrow::testing::permissionsOf;
using keldrow::testing::readFile;
using keldrow::testing::TempDirectory;
using keldrow::testing::writeFile;
using std::filesystem::perms;

// Mode 0600, which the tests expect of a private file whatever the umask or the replaced file's
// mode was.
constexpr perms ownerOnlyFile = perms::owner_read | perms::owner_write;

// The order of the members matters: the writer is built on files and both paths are built from
// dir, so dir and files have to come first. Each test gets a fresh fixture, and with it an empty
// directory and no failures set.
class AtomicFileWriterTest : public ::testing::Test {
  protected:
    TempDirectory dir;
    FaultyFileOperations files;
    AtomicFileWriter writer{files};
    std::filesystem::path target = dir / "a" / "b" / "config.json";
    // The fixed name earlier versions staged through.
    std::filesystem::path legacyTemporary = dir / "a" / "b" / "config.json.tmp";

    // Hidden names are listed too, and the tests compare the whole list in order, so one leftover
    // staging file is enough to fail them.
    std::vector<std::string> namesBesideTarget() const {
        return keldrow::testing::listNames(target.parent_path());
    }
};

// Neither a nor a/b exists yet, so this write has to create both before it can stage anything.
TEST_F(AtomicFileWriterTest, WritesOwnerOnlyIntoCreatedDirectories) {
    writer.write(target, "first\n");

    EXPECT_EQ(readFile(target), "first\n");
    EXPECT_EQ(namesBesideTarget(), std::vector<std::string>{"config.json"});
    EXPECT_EQ(permissionsOf(target), ownerOnlyFile);
    EXPECT_EQ(permissionsOf(target.parent_path()), perms::owner_all);
    // Only the file's own directory is made private; created ancestors keep the defaults.
    EXPECT_NE(permissionsOf(dir / "a"), perms::owner_all);
    // Staged under a fresh hidden name of its own.
    ASSERT_EQ(files.temporaries().size(), 1u);
    // A rename is atomic only within one file system, so the temporary has to be staged beside its
    // target and not in a general temporary directory.
    EXPECT_EQ(files.temporaries()[0].parent_path(), target.parent_path());
    EXPECT_TRUE(files.temporaries()[0].filename().string().starts_with(".config.json."));
    EXPECT_EQ(files.temporaries()[0].extension(), ".tmp");
}

TEST_F(AtomicFileWriterTest, ReplacesTheFileAndLeavesAStaleTemporaryAlone) {
    // Longer than the content that follows, so that an overwrite in place without truncation would
    // leave a visible tail.
    writer.write(target, "a much longer previous content\n");
    writeFile(legacyTemporary, "left behind by an earlier version");
    // Opens the directory to 0744 and the file to 0777, so the checks below prove that a write
    // narrows an existing directory to 0700 and does not carry over the old file's mode.
    std::filesystem::permissions(target.parent_path(),
                                 perms::owner_all | perms::group_read | perms::others_read);
    std::filesystem::permissions(target, perms::all);

    writer.write(target, "new\n");

    EXPECT_EQ(readFile(target), "new\n");
    // A plain write leaves this name alone; sweeping it is the work of lockForUpdate, tested
    // further down.
    EXPECT_EQ(readFile(legacyTemporary), "left behind by an earlier version");
    EXPECT_EQ(namesBesideTarget(), (std::vector<std::string>{"config.json", "config.json.tmp"}));
    EXPECT_EQ(permissionsOf(target), ownerOnlyFile);
    EXPECT_EQ(permissionsOf(target.parent_path()), perms::owner_all);
}

// Two runs writing the same file at once never share a staging file: each
// move publishes its own complete content, and the last one stays.
TEST_F(AtomicFileWriterTest, AWriteWhileAnotherIsStagedKeepsBothWhole) {
    writer.write(target, "old\n");
    bool raced = false;
    // Runs a complete second write at the moment when the first has staged its content but not yet
    // moved it. The flag lets the rival run once, even if the step is taken again.
    files.beforeStep = [&](FileStep step, const std::filesystem::path&) {
        if (step == FileStep::MOVE_ATOMICALLY && !raced) {
            raced = true;
            // Uses the real file operations, so the rival neither enters this hook again nor adds
            // its temporary to those recorded in files.
            AtomicFileWriter(FileOperations::posix()).write(target, "the other run's\n");
            EXPECT_EQ(readFile(target), "the other run's\n");
        }
    };

    writer.write(target, "this run's\n");

    EXPECT_TRUE(raced);
    // The outer move comes last and therefore wins. Had both runs shared one staging name, the
    // rival's move would have taken the file away and left the outer move nothing to publish.
    EXPECT_EQ(readFile(target), "this run's\n");
    EXPECT_EQ(namesBesideTarget(), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileWriterTest, FallsBackToAPlainReplaceWhenTheAtomicMoveFails) {
    writer.write(target, "old\n");
    // Only the first kind of move fails; the replacing move still works and is what saves the
    // write.
    files.failAt(FileStep::MOVE_ATOMICALLY);

    writer.write(target, "new\n");

    // The fallback moves the temporary that is already staged, which is why the result keeps its
    // owner-only mode.
    EXPECT_TRUE(files.took("move-replacing " + files.temporaries().back().string()));
    EXPECT_EQ(readFile(target), "new\n");
    EXPECT_EQ(namesBesideTarget(), std::vector<std::string>{"config.json"});
    EXPECT_EQ(permissionsOf(target), ownerOnlyFile);
}

TEST_F(AtomicFileWriterTest, AFailureBeforeTheMoveLeavesThePreviousFile) {
    writer.write(target, "old\n");
    // The first case has to fail both moves, because a failed atomic move alone is rescued by the
    // fallback. The three cases stop the write after staging, during staging and before it.
    const std::vector<std::pair<std::string, std::vector<FileStep>>> cases = {
        {"crash between the temporary file and the move",
         {FileStep::MOVE_ATOMICALLY, FileStep::MOVE_REPLACING}},
        {"temporary file cannot be written", {FileStep::WRITE_TEMPORARY}},
        {"directory cannot be created", {FileStep::CREATE_DIRECTORIES}},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        // Failures stay set until healed, so without this each case would also carry the steps of
        // the one before.
        files.heal();
        for (const FileStep step : steps) {
            files.failAt(step);
        }
        EXPECT_THROW(writer.write(target, "new\n"), std::filesystem::filesystem_error);
        EXPECT_EQ(readFile(target), "old\n");
        // The failed write has to remove its own temporary as well as report the error.
        EXPECT_EQ(namesBesideTarget(), std::vector<std::string>{"config.json"});
    }
    // A failure leaves nothing behind in the writer itself: the same object writes again once the
    // steps work.
    files.heal();
    writer.write(target, "newest\n");
    EXPECT_EQ(readFile(target), "newest\n");
}

TEST_F(AtomicFileWriterTest, TheUpdateLockIsAHiddenSiblingInTheOwnerOnlyDirectory) {
    // Probes the lock through a descriptor of its own. An flock belongs to the open file
    // description, so a second open conflicts even within one process, and LOCK_NB gives the
    // answer at once instead of waiting. The file is opened without O_CREAT, so a missing lock
    // file counts as not lockable; closing the descriptor gives the probe's own lock back.
    const auto othersCanLock = [&] {
        const int fd = ::open(AtomicFileWriter::lockFileFor(target).c_str(), O_RDONLY | O_CLOEXEC);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return locked;
    };
    {
        // Nothing has been written yet, so taking the lock has to create the directory, already
        // private, before it can place the lock file there.
        const FileLock lock = writer.lockForUpdate(target);
        EXPECT_EQ(AtomicFileWriter::lockFileFor(target), target.parent_path() / ".config.json.lock");
        EXPECT_EQ(permissionsOf(target.parent_path()), perms::owner_all);
        EXPECT_FALSE(othersCanLock());
        // A write under the caller's own lock must go through; if write took the same lock itself,
        // this line would wait for ever.
        writer.write(target, "content\n");
    }
    EXPECT_TRUE(othersCanLock());
    // The lock file outlives the lock. Deleting it on release would let one run hold the old file
    // while another locks a new one of the same name.
    EXPECT_EQ(namesBesideTarget(), (std::vector<std::string>{".config.json.lock", "config.json"}));
}

// Every write of a file kept under its lock stages under it: what is staged
// beside the file once the lock is held is a killed run's, and goes.
TEST_F(AtomicFileWriterTest, TheUpdateLockSweepsWhatKilledRunsStagedAndNothingElse) {
    writer.write(target, "content\n");
    const auto beside = target.parent_path();
    // Two names in the staging pattern, with six characters between the prefix and .tmp, and the
    // fixed name of older runs. All three are gone once the lock is held.
    for (const char* name : {".config.json.k1lled.tmp", ".config.json.AbC123.tmp", "config.json.tmp"}) {
        writeFile(beside / name, "left by a killed run");
    }
    // Not the file's staging: another file's, a name of another length, a plain file.
    for (const char* name : {".session.json.k1lled.tmp", ".config.json.k1lled7.tmp", "config.json.bak"}) {
        writeFile(beside / name, "kept");
    }
    {
        const FileLock lock = writer.lockForUpdate(target);
        // Compared while the lock is held, so the sweep is part of taking it and not of releasing
        // it. The name with seven characters in the middle survives, as does another file's
        // temporary.
        EXPECT_EQ(namesBesideTarget(),
                  (std::vector<std::string>{".config.json.k1lled7.tmp", ".config.json.lock",
                                            ".session.json.k1lled.tmp", "config.json", "config.json.bak"}));
    }
    EXPECT_EQ(readFile(target), "content\n");
}

TEST_F(AtomicFileWriterTest, SkipsPermissionStepsTheFileSystemRefuses) {
    files.failAt(FileStep::SET_PERMISSIONS);

    writer.write(target, "content\n");

    EXPECT_EQ(readFile(target), "content\n");
    // The mode is changed on the temporary before the move, so the target is never visible with a
    // wider one; here that step was tried, refused and passed over.
    EXPECT_TRUE(files.took("set-permissions " + files.temporaries().back().string()));
    // Created owner-only from the start, the file never depended on the change.
    EXPECT_EQ(permissionsOf(target), ownerOnlyFile);
}

TEST_F(AtomicFileWriterTest, LeavesASharedDirectoryOpen) {
    const auto shared = dir / "shared";
    std::filesystem::create_directory(shared);
    // Mode 01777, as on a system's temporary directory. Narrowing it would shut out its other
    // users, so it has to keep its mode while the file inside is still private.
    std::filesystem::permissions(shared, perms::all | perms::sticky_bit);

    writer.write(shared / "config.json", "content\n");

    EXPECT_EQ(permissionsOf(shared), perms::all | perms::sticky_bit);
    EXPECT_EQ(permissionsOf(shared / "config.json"), ownerOnlyFile);
}

// Runs four ways of writing through one member pointer type, under a permissive and a strict
// umask. Owner-only files must be 0600 under both, the others must follow the mask.
TEST_F(AtomicFileWriterTest, PrivateFilesAreOwnerOnlyAndPublicOnesFollowTheUmask) {
    using Write = void (AtomicFileWriter::*)(const std::filesystem::path&, std::string_view) const;
    struct Case {
        const char* name;
        Write write;
        bool ownerOnly;
    };
    const std::vector<Case> cases = {
        {"default", &AtomicFileWriter::writeWithDefaultPermissions, false},
        {"owner-only", &AtomicFileWriter::writeOwnerOnlyWithDefaultDirectory, true},
        {"new", &AtomicFileWriter::createNew, true},
        {"new with default", &AtomicFileWriter::createNewWithDefaultPermissions, false},
    };
    for (const mode_t mask : {022, 077}) {
        // Set before the directory is made, as its mode is checked against the same mask: 0755
        // under 022 and 0700 under 077.
        const keldrow::testing::ScopedUmask scoped(mask);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " under umask 0" + std::to_string(mask));
            const auto directory = dir / ("umask" + std::to_string(mask)) / c.name;
            std::filesystem::create_directories(directory);
            (writer.*c.write)(directory / "file", "content");
            EXPECT_EQ(readFile(directory / "file"), "content");
            // For the default kinds 0666 less the mask gives 0644 under 022 and 0600 under 077.
            // Under 077 both kinds look alike, so the 022 round is the one that tells them apart.
            EXPECT_EQ(permissionsOf(directory / "file"),
                      c.ownerOnly ? ownerOnlyFile : static_cast<perms>(0666 & ~mask));
            // Only the files of the program's own stores narrow their directory.
            EXPECT_EQ(permissionsOf(directory), static_cast<perms>(0777 & ~mask));
            EXPECT_EQ(keldrow::testing::listNames(directory), std::vector<std::string>{"file"});
        }
    }
}

// A forked child that is interrupted just before the write's move, after
// `beforeInterrupt` (another process at work) when given.
void interruptBeforeTheMove(FaultyFileOperations& files, const std::function<void()>& write,
                            const std::string& notice, const std::function<void()>& beforeInterrupt = {}) {
    // The statement runs in a child process, so the installed handlers and the hook never reach
    // the parent's copy of files, while changes on disk do. A child that gets through the write
    // without a signal leaves by _exit(0), which fails the expectation. The notice is a pattern
    // searched for in the child's standard error.
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            files.beforeStep = [&](FileStep step, const std::filesystem::path&) {
                // Writes that replace use the atomic move and those that create a new file use the
                // move without replacing, so the hook has to catch both.
                if (step == FileStep::MOVE_ATOMICALLY || step == FileStep::MOVE_NO_REPLACE) {
                    if (beforeInterrupt) {
                        beforeInterrupt();
                    }
                    keldrow::testing::interruptSelf(SIGTERM);
                }
            };
            write();
            ::_exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), notice);
}

// Two outcomes are told apart. An interrupted replacement is dropped, since the old file is still
// there to use, while an interrupted new file is completed or, if that is impossible, kept under
// its temporary name.
TEST_F(AtomicFileWriterTest, AnInterruptBeforeTheMoveLeavesNoTemporaryAndLosesNoNewFile) {
    const auto directory = target.parent_path();
    writer.write(target, "old\n");
    interruptBeforeTheMove(
        files, [&] { writer.write(target, "new\n"); }, "");
    interruptBeforeTheMove(
        files, [&] { writer.writeWithDefaultPermissions(target, "new\n"); }, "");
    EXPECT_EQ(keldrow::testing::listNames(directory), std::vector<std::string>{"config.json"});
    EXPECT_EQ(readFile(target), "old\n");

    // A new file, complete before the move, reaches its name all the same...
    const auto created = directory / "backup.asc";
    interruptBeforeTheMove(
        files, [&] { writer.createNew(created, "sealed\n"); }, "");
    EXPECT_EQ(readFile(created), "sealed\n");
    // The earlier config.json and the new backup.asc, with no temporary beside them.
    EXPECT_EQ(keldrow::testing::listNames(directory).size(), 2u);

    // ...and when its name is taken meanwhile it stays where it is, named.
    const auto taken = directory / "taken.asc";
    interruptBeforeTheMove(
        files, [&] { writer.createNew(taken, "sealed\n"); },
        "interrupted before .*taken\\.asc was in place.* kept as .*\\.taken\\.asc\\..*\\.tmp",
        [&] { writeFile(taken, "someone else's\n"); });
    EXPECT_EQ(readFile(taken), "someone else's\n");
    const auto names = keldrow::testing::listNames(directory);
    // config.json, backup.asc, the other process's taken.asc and the temporary that was kept. The
    // leading dot sorts that one first, so it is names[0].
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0].rfind(".taken.asc.", 0), 0u);
    EXPECT_EQ(readFile(directory / names[0]), "sealed\n");
}

// Runs the real operations directly, without the recording layer, to show that failures the writer
// relies on arrive as filesystem_error. A missing file is the exception for status, which reports
// not_found instead of throwing.
TEST_F(AtomicFileWriterTest, RealFileSystemReportsFailures) {
    const FileOperations& posix = FileOperations::posix();
    const auto missing = dir / "missing";
    EXPECT_EQ(posix.status(missing).type(), std::filesystem::file_type::not_found);
    EXPECT_THROW(posix.readFile(missing), std::filesystem::filesystem_error);
    EXPECT_THROW(posix.readFile(dir.path()), std::filesystem::filesystem_error);
    EXPECT_THROW(posix.writeFile(dir / "no" / "such" / "file", "x"), std::filesystem::filesystem_error);
    EXPECT_THROW(posix.moveAtomically(missing, dir / "other"), std::filesystem::filesystem_error);
    EXPECT_THROW(posix.moveReplacing(missing, dir / "other"), std::filesystem::filesystem_error);
    writeFile(dir / "file", "x");
    EXPECT_THROW(posix.createDirectories(dir / "file" / "sub"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace keldrow::util
