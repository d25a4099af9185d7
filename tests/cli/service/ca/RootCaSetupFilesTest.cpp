#include "cli/service/ca/RootCaSetupFiles.h"

#include <gtest/gtest.h>

#include "cli/service/ca/CaTestSupport.h"
#include "cli/service/ca/RootCaBackupDecoder.h"
#include "cli/service/ca/RootCaBackupEncoder.h"
#include "cli/service/ca/RootCaBackupSamples.h"
#include "support/FakeClock.h"
#include "support/FaultyFileOperations.h"
#include "support/KillWhileWriting.h"
#include "support/TempDirectory.h"

namespace keldrow::cli::service::ca {
namespace {

using testing::failureChain;
using testing::FileStep;

TEST(RootCaSetupFilesTest, TheBackupIsWrittenNewAndNothingIsReplacedEvenInARace) {
    testing::TempDirectory dir;
    testing::FaultyFileOperations files;
    const RootCaSetupFiles setup(files);
    const auto backup = setup.backupPath(setup.prepareOutputDirectory(dir / "a" / "b"));
    setup.writeNewBackup(backup, "sealed");
    EXPECT_EQ(testing::readFile(backup), "sealed");
    EXPECT_EQ(testing::listNames(backup.parent_path()),
              (std::vector<std::string>{std::string(RootCaSetupFiles::backupFileName)}));

    const auto refused =
        std::vector<std::string>{"state", "Refusing to overwrite existing Root backup: " + backup.string()};
    EXPECT_EQ(failureChain([&] { setup.writeNewBackup(backup, "other"); }), refused);
    EXPECT_EQ(testing::readFile(backup), "sealed");

    // Another process takes the name between the check and the move.
    const auto raced = dir / "raced" / std::string(RootCaSetupFiles::backupFileName);
    std::filesystem::create_directories(raced.parent_path());
    files.beforeStep = [&](FileStep step, const std::filesystem::path&) {
        if (step == FileStep::MOVE_NO_REPLACE) {
            testing::writeFile(raced, "theirs");
        }
    };
    EXPECT_EQ(
        failureChain([&] { setup.writeNewBackup(raced, "ours"); }),
        (std::vector<std::string>{"state", "Refusing to overwrite existing Root backup: " + raced.string()}));
    EXPECT_EQ(testing::readFile(raced), "theirs");
    EXPECT_EQ(testing::listNames(raced.parent_path()),
              (std::vector<std::string>{std::string(RootCaSetupFiles::backupFileName)}));

    files.beforeStep = nullptr;
    files.failAt(FileStep::MOVE_NO_REPLACE, std::errc::no_space_on_device);
    const auto full = dir / "full" / std::string(RootCaSetupFiles::backupFileName);
    std::filesystem::create_directories(full.parent_path());
    EXPECT_EQ(failureChain([&] { setup.writeNewBackup(full, "ours"); }).at(1),
              "Unable to write encrypted Root backup");
    EXPECT_TRUE(testing::listNames(full.parent_path()).empty());
}

TEST(RootCaSetupFilesTest, ThePassphraseFileIsNewOwnerOnlyAndEndsWithCrLf) {
    testing::TempDirectory dir;
    testing::FaultyFileOperations files;
    const RootCaSetupFiles setup(files);
    const auto path =
        setup.writeTemporaryPassphrase(dir.path(), util::SecretString("ABCDEFGHJKLMNPQRSTUVWXYZ")).path;
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_EQ(path.filename().string().rfind(".keldrow-root-passphrase-", 0), 0u);
    EXPECT_EQ(path.extension(), ".txt");
    EXPECT_EQ(testing::readFile(path), "ABCDEFGHJKLMNPQRSTUVWXYZ\r\n");
    EXPECT_EQ(testing::permissionsOf(path),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    setup.deleteFile(path);
    EXPECT_FALSE(std::filesystem::exists(path));

    files.failAt(FileStep::WRITE_TEMPORARY, std::errc::no_space_on_device);
    EXPECT_EQ(
        failureChain([&] { setup.writeTemporaryPassphrase(dir.path(), util::SecretString("x")); }).at(1),
        "Unable to create temporary passphrase file");
}

TEST(RootCaSetupFilesTest, AKilledCeremonyLeavesTheBackupAndThePassphraseFileWholeOrAbsent) {
    testing::TempDirectory dir;
    const RootCaSetupFiles setup(util::FileOperations::posix());
    const util::SecretString passphrase("ABCDEFGHJKLMNPQRSTUVWXYZ");
    // Sealed once: the child only writes.
    const testing::FakeClock clock{util::Instant::parse(testing::sampleSealedAt)};
    const std::string sealed = RootCaBackupEncoder(clock).encrypt(
        testing::sampleSetupResponse(), cert::api::contract::scope::PkiScope("blue", "prod"),
        "https://pki.example.test", passphrase);
    // The file steps of the ceremony, the passphrase file removed at its end.
    const auto ceremony = [&](const std::filesystem::path& out) {
        const auto directory = setup.prepareOutputDirectory(out);
        const auto passphraseFile = setup.writeTemporaryPassphrase(directory, passphrase);
        setup.writeNewBackup(setup.backupPath(directory), sealed);
        setup.deleteFile(passphraseFile.path);
    };
    int backups = 0;
    const int killed = testing::killWhileCreating(
        150, dir.path(), [&](const std::filesystem::path& run) { ceremony(run / "out"); },
        [&](const std::filesystem::path& run, bool last) {
            const auto out = run / "out";
            const auto backup = setup.backupPath(out);
            if (!std::filesystem::exists(out)) {
                return;
            }
            for (const auto& name : testing::listNames(out)) {
                SCOPED_TRACE(name);
                if (name == RootCaSetupFiles::backupFileName) {
                    ++backups;
                    EXPECT_EQ(testing::readFile(out / name), sealed);
                } else if (name.starts_with(".keldrow-root-passphrase-") && name.ends_with(".txt")) {
                    EXPECT_EQ(testing::readFile(out / name), "ABCDEFGHJKLMNPQRSTUVWXYZ\r\n");
                } else {
                    // Only a hidden staging file may stay behind.
                    EXPECT_TRUE(name.starts_with(".") && name.ends_with(".tmp"));
                }
            }
            if (!last) {
                return;
            }
            // The next run refuses a complete backup and completes a missing one.
            if (setup.occupied(backup)) {
                EXPECT_EQ(failureChain([&] { setup.writeNewBackup(backup, "other"); }),
                          (std::vector<std::string>{
                              "state", "Refusing to overwrite existing Root backup: " + backup.string()}));
            } else {
                ceremony(out);
            }
            EXPECT_EQ(testing::readFile(backup), sealed);
        });
    EXPECT_GE(killed, testing::minimumKills);
    EXPECT_GT(backups, 0);
    // What every complete backup holds opens with its passphrase.
    testing::writeFile(dir / "backup.asc", sealed);
    EXPECT_EQ(RootCaBackupDecoder(util::FileOperations::posix()).decrypt(dir / "backup.asc", passphrase),
              testing::samplePayload());
}

TEST(RootCaSetupFilesTest, AnOutputDirectoryThatCannotBeOneIsRefused) {
    testing::TempDirectory dir;
    const RootCaSetupFiles setup(util::FileOperations::posix());
    testing::writeFile(dir / "file", "x");
    EXPECT_EQ(failureChain([&] { setup.prepareOutputDirectory(dir / "file"); }).at(1),
              "Unable to prepare output directory");
    EXPECT_EQ(failureChain([&] { setup.prepareOutputDirectory(""); }),
              (std::vector<std::string>{"argument", "Output directory is required"}));
    EXPECT_EQ(setup.prepareOutputDirectory(dir / "x" / ".." / "y"), dir / "y");
}

TEST(RootCaSetupFilesTest, OnlyTheEmptyDirectoriesTheRunMadeAreTakenAwayAgain) {
    testing::TempDirectory dir;
    const RootCaSetupFiles setup(util::FileOperations::posix());
    std::filesystem::create_directories(dir / "kept");
    std::vector<std::filesystem::path> made;
    EXPECT_EQ(setup.prepareOutputDirectory(dir / "kept" / "a" / "b" / "", made), dir / "kept" / "a" / "b");
    EXPECT_EQ(made, (std::vector<std::filesystem::path>{dir / "kept" / "a" / "b", dir / "kept" / "a"}));

    // Something written into a made directory keeps it, and every one above it.
    testing::writeFile(dir / "kept" / "a" / "note", "x");
    setup.removeEmptyDirectories(made);
    EXPECT_FALSE(std::filesystem::exists(dir / "kept" / "a" / "b"));
    EXPECT_TRUE(std::filesystem::exists(dir / "kept" / "a" / "note"));

    std::filesystem::remove(dir / "kept" / "a" / "note");
    setup.removeEmptyDirectories(made);
    EXPECT_FALSE(std::filesystem::exists(dir / "kept" / "a"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "kept"));

    // A directory that was there already is nothing the run made.
    made.clear();
    setup.prepareOutputDirectory(dir / "kept", made);
    EXPECT_TRUE(made.empty());
}

}  // namespace
}  // namespace keldrow::cli::service::ca
