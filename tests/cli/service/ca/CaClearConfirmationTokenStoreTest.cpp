#include "cli/service/ca/CaClearConfirmationTokenStore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "support/FailureMessage.h"
#include "support/FakeClock.h"
#include "support/FakeRandomSource.h"
#include "support/FaultyFileOperations.h"
#include "support/KillWhileWriting.h"
#include "support/LockProbe.h"
#include "support/TempDirectory.h"
#include "util/AtomicFileWriter.h"

namespace keldrow::cli::service::ca {
namespace {

using cert::api::contract::scope::PkiScope;
using client::tls::origin::TlsOrigin;
using testing::TempDirectory;

using testing::messageOf;

class CaClearConfirmationTokenStoreTest : public ::testing::Test {
  protected:
    CaStorageRequest request(std::string implementation = "fs", std::optional<std::string> location = {}) {
        return CaStorageRequest(std::move(implementation), location ? location : dir.path().string(), {},
                                PkiScope("team-a", "prod"), TlsOrigin::normalize("https://pki.example"));
    }
    std::filesystem::path expectedPath(const std::string& file) {
        return dir / ".clear-challenges" / TlsOrigin::normalize("https://pki.example:443").storageKey() /
               "team-a" / "prod" / file;
    }

    TempDirectory dir;
    testing::FakeClock clock{util::Instant::ofEpochSecond(1'800'000'000, 700'000'000)};
    testing::FakeRandomSource random{std::vector<std::uint8_t>(18, 0xFB)};
    CaClearConfirmationTokenStore store{clock, random};
};

TEST_F(CaClearConfirmationTokenStoreTest, IssuesAUrlSafeTokenWithItsExpiry) {
    const std::string token = store.issueToken(std::string(" Corp-Root "), request());
    EXPECT_EQ(token, "clearca/-_v7-_v7-_v7-_v7-_v7-_v7");
    EXPECT_TRUE(std::regex_match(store.buildToken(), std::regex("^clearca/[A-Za-z0-9_-]{24}$")));
    EXPECT_EQ(testing::readFile(expectedPath("corp-root.token")), token + "\n1800000120\n");
    EXPECT_EQ(store.tokenPath(std::nullopt, request()), expectedPath("unknown.token"));
}

TEST_F(CaClearConfirmationTokenStoreTest, ConsumesTheTokenOnceUpToItsExpiry) {
    const std::string token = store.issueToken(std::string("corp-root"), request());
    EXPECT_FALSE(store.validateAndConsume(std::string("corp-root"), request(), "CLEARCA/x"));
    EXPECT_TRUE(std::filesystem::exists(expectedPath("corp-root.token")));
    clock.advance(std::chrono::milliseconds(119'300));  // exactly at the expiry second
    EXPECT_TRUE(store.validateAndConsume(std::string("CORP-ROOT"), request(), token));
    EXPECT_FALSE(std::filesystem::exists(expectedPath("corp-root.token")));
    EXPECT_FALSE(store.validateAndConsume(std::string("corp-root"), request(), token));
}

// Two runs given the same confirmation at once: the second waits for the
// first and finds the token used.
TEST_F(CaClearConfirmationTokenStoreTest, ATokenServesOnlyOneOfTwoParallelRuns) {
    testing::FaultyFileOperations files;
    const CaClearConfirmationTokenStore racing{clock, random, files};
    const std::string token = store.issueToken(std::string("corp-root"), request());
    std::optional<std::thread> other;
    bool otherConsumed = true;
    files.beforeStep = [&](testing::FileStep step, const std::filesystem::path&) {
        if (step == testing::FileStep::REMOVE && !other) {
            other.emplace([&] {
                otherConsumed = store.validateAndConsume(std::string("corp-root"), request(), token);
            });
        }
    };
    const bool consumed = racing.validateAndConsume(std::string("corp-root"), request(), token);
    ASSERT_TRUE(other);
    other->join();
    EXPECT_NE(consumed, otherConsumed);
}

// Every read and change of a token file happens under its lock, so that a
// staging file found under it is a killed run's.
TEST_F(CaClearConfirmationTokenStoreTest, EveryStepOfATokenIsTakenUnderItsLock) {
    const auto lockFree = [&] { return testing::lockFree(expectedPath(".corp-root.token.lock")); };
    testing::FaultyFileOperations files;
    std::vector<std::string> unlocked;
    files.beforeStep = [&](testing::FileStep step, const std::filesystem::path& path) {
        if (step == testing::FileStep::READ || step == testing::FileStep::REMOVE ||
            step == testing::FileStep::WRITE_TEMPORARY || step == testing::FileStep::MOVE_ATOMICALLY) {
            if (lockFree()) {
                unlocked.push_back(path.filename().string());
            }
        }
    };
    const CaClearConfirmationTokenStore locking{clock, random, files};
    // No directory yet: the check creates nothing.
    EXPECT_FALSE(locking.validateAndConsume(std::string("corp-root"), request(), "clearca/x"));
    EXPECT_TRUE(testing::listNames(dir.path()).empty());
    const std::string token = locking.issueToken(std::string("corp-root"), request());
    EXPECT_FALSE(locking.validateAndConsume(std::string("corp-root"), request(), "clearca/x"));
    EXPECT_TRUE(locking.validateAndConsume(std::string("corp-root"), request(), token));
    EXPECT_TRUE(files.took("read"));
    EXPECT_TRUE(files.took("remove"));
    EXPECT_EQ(unlocked, std::vector<std::string>{});
    EXPECT_TRUE(lockFree());
}

// A kill at the token's move leaves its staging file, which holds a token: the
// next issue or check of the name sweeps it, and another name's stays for that
// name's own.
TEST_F(CaClearConfirmationTokenStoreTest, TheStagingOfAnIssueKilledAtItsMoveIsSwept) {
    const auto killedAtTheMove = [&](const std::string& name) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            testing::FaultyFileOperations files;
            files.beforeStep = [&](testing::FileStep step, const std::filesystem::path&) {
                if (step == testing::FileStep::MOVE_ATOMICALLY) {
                    ::raise(SIGKILL);
                }
            };
            try {
                CaClearConfirmationTokenStore(clock, random, files).issueToken(name, request());
            } catch (...) {
            }
            ::_exit(3);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    };
    const auto staged = [&](const std::string& name) {
        std::vector<std::string> found;
        for (const std::string& entry : testing::listNames(expectedPath("").parent_path())) {
            if (util::AtomicFileWriter::isStagingNameFor(name + ".token", entry)) {
                found.push_back(entry);
            }
        }
        return found;
    };
    for (const bool byIssue : {true, false}) {
        SCOPED_TRACE(byIssue ? "the next issue" : "the next check");
        killedAtTheMove("corp-root");
        killedAtTheMove("next-root");
        ASSERT_EQ(staged("corp-root").size(), 1u);
        EXPECT_TRUE(std::regex_match(testing::readFile(expectedPath(staged("corp-root").front())),
                                     std::regex("^clearca/[A-Za-z0-9_-]{24}\n1800000120\n$")));
        if (byIssue) {
            store.issueToken(std::string("corp-root"), request());
        } else {
            EXPECT_FALSE(store.validateAndConsume(std::string("corp-root"), request(), "clearca/x"));
        }
        EXPECT_TRUE(staged("corp-root").empty());
        EXPECT_FALSE(staged("next-root").empty());
        store.issueToken(std::string("next-root"), request());
        EXPECT_TRUE(staged("next-root").empty());
    }
}

TEST_F(CaClearConfirmationTokenStoreTest, AnExpiredTokenIsDeleted) {
    const std::string token = store.issueToken(std::string("corp-root"), request());
    clock.advance(std::chrono::seconds(121));
    EXPECT_FALSE(store.validateAndConsume(std::string("corp-root"), request(), token));
    EXPECT_FALSE(std::filesystem::exists(expectedPath("corp-root.token")));
}

TEST_F(CaClearConfirmationTokenStoreTest, DamagedFiles) {
    const auto path = expectedPath("corp-root.token");
    testing::writeFile(path, "only-one-line\n");
    EXPECT_FALSE(store.validateAndConsume(std::string("corp-root"), request(), "only-one-line"));
    EXPECT_FALSE(std::filesystem::exists(path));

    testing::writeFile(path, "tok\r\nsoon\r\n");
    EXPECT_EQ(messageOf([&] { store.validateAndConsume(std::string("corp-root"), request(), "tok"); }),
              "Unable to validate clear confirmation token");
    EXPECT_EQ(testing::readFile(path), "tok\r\nsoon\r\n");

    testing::writeFile(path, " tok \r\n +1800000001 ");
    EXPECT_TRUE(store.validateAndConsume(std::string("corp-root"), request(), "tok"));
}

TEST_F(CaClearConfirmationTokenStoreTest, RefusesBeforeTouchingAnyFile) {
    EXPECT_EQ(messageOf([&] { store.issueToken(std::string("corp-root"), request("vault")); }),
              "Clear confirmation token flow currently supports fs storage implementation only");
    EXPECT_EQ(messageOf([&] { store.issueToken(std::string("corp-root"), request("fs", " ")); }),
              "Storage location is required for clear confirmation token flow");
    for (const char* name : {"../x", "a/b/c", "ab", " "}) {
        EXPECT_EQ(messageOf([&] { store.issueToken(std::string(name), request()); }),
                  "CA name must match [a-z0-9._-]{3,64}")
            << name;
    }
    EXPECT_TRUE(testing::listNames(dir.path()).empty());
}

TEST_F(CaClearConfirmationTokenStoreTest, AKillDuringIssueLeavesAWholeTokenThatTheNextRunAccepts) {
    const std::regex whole("^clearca/[A-Za-z0-9_-]{24}\n1800000120\n$");
    store.issueToken(std::string("corp-root"), request());

    const int killed = keldrow::testing::killWhileWriting(
        150,
        [&](std::uint64_t) {
            CaClearConfirmationTokenStore(clock, util::RandomSource::system())
                .issueToken(std::string("corp-root"), request());
        },
        [&] {
            const std::string text = testing::readFile(expectedPath("corp-root.token"));
            ASSERT_TRUE(std::regex_match(text, whole)) << "torn token file: " << text;
        });
    EXPECT_GE(killed, keldrow::testing::minimumKills);

    const std::string left = testing::readFile(expectedPath("corp-root.token"));
    EXPECT_TRUE(
        store.validateAndConsume(std::string("corp-root"), request(), left.substr(0, left.find('\n'))));
    const std::string token = store.issueToken(std::string("corp-root"), request());
    EXPECT_TRUE(store.validateAndConsume(std::string("corp-root"), request(), token));
}

}  // namespace
}  // namespace keldrow::cli::service::ca
