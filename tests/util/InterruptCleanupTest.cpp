#include "util/InterruptCleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/Interrupted.h"
#include "support/TempDirectory.h"
#include "util/Errors.h"

namespace keldrow::util {
namespace {

namespace fs = std::filesystem;
using keldrow::testing::interruptSelf;
using keldrow::testing::readFile;
using keldrow::testing::writeFile;
using ::testing::KilledBySignal;

// Each case forks a child (a death test) that installs the handling thread,
// registers and is interrupted; the test then looks at what the child left.

TEST(InterruptCleanupTest, RemovesWhatIsRegisteredAndEndsByTheSignalItself) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        keldrow::testing::TempDirectory dir;
        writeFile(dir / "secret.txt", "passphrase");
        writeFile(dir / "staging" / "leaf" / "leaf-key.pem", "key");
        writeFile(dir / "outside.pem", "not ours");
        fs::create_symlink(dir / "outside.pem", dir / "staging" / "leaf" / "link.pem");
        writeFile(dir / "released.txt", "kept");
        writeFile(dir / "unregistered.txt", "kept");
        EXPECT_EXIT(
            {
                InterruptCleanup::install();
                const auto file = InterruptCleanup::removeOnInterrupt(dir / "secret.txt");
                const auto tree = InterruptCleanup::removeOnInterrupt(dir / "staging");
                InterruptCleanup::removeOnInterrupt(dir / "released.txt").release();
                {
                    auto registration = InterruptCleanup::removeOnInterrupt(dir / "released.txt");
                    const auto moved = std::move(registration);
                }
                interruptSelf(signal);
            },
            KilledBySignal(signal), "");
        EXPECT_FALSE(fs::exists(dir / "secret.txt"));
        EXPECT_FALSE(fs::exists(dir / "staging"));
        EXPECT_EQ(readFile(dir / "outside.pem"), "not ours");  // the link was not followed
        EXPECT_EQ(readFile(dir / "released.txt"), "kept");
        EXPECT_EQ(readFile(dir / "unregistered.txt"), "kept");
    }
}

TEST(InterruptCleanupTest, FinishesMovesBeforeRemovingAndKeepsAndNamesAFileItCannotMove) {
    keldrow::testing::TempDirectory dir;
    writeFile(dir / ".backup.1.tmp", "sealed key");
    writeFile(dir / ".backup.2.tmp", "second sealed key");
    writeFile(dir / "taken.asc", "someone else's");
    writeFile(dir / "passphrase.txt", "passphrase");
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            // Registered for removal as well, as the file seam does with every
            // staging file: the move wins.
            const auto staged1 = InterruptCleanup::removeOnInterrupt(dir / ".backup.1.tmp");
            const auto staged2 = InterruptCleanup::removeOnInterrupt(dir / ".backup.2.tmp");
            const auto passphrase = InterruptCleanup::removeOnInterrupt(dir / "passphrase.txt");
            const auto free = InterruptCleanup::moveOnInterrupt(dir / ".backup.1.tmp", dir / "backup.asc");
            const auto taken = InterruptCleanup::moveOnInterrupt(dir / ".backup.2.tmp", dir / "taken.asc");
            interruptSelf(SIGTERM);
        },
        KilledBySignal(SIGTERM),
        "ATTENTION: interrupted before .*taken\\.asc was in place.* kept as .*\\.backup\\.2\\.tmp");
    EXPECT_EQ(readFile(dir / "backup.asc"), "sealed key");
    EXPECT_FALSE(fs::exists(dir / ".backup.1.tmp"));
    EXPECT_EQ(readFile(dir / ".backup.2.tmp"), "second sealed key");
    EXPECT_EQ(readFile(dir / "taken.asc"), "someone else's");
    EXPECT_FALSE(fs::exists(dir / "passphrase.txt"));
}

TEST(InterruptCleanupTest, EndsAProcessGroupThatIgnoresSigtermAndASecondSignalDoesNotCutItShort) {
    keldrow::testing::TempDirectory dir;
    writeFile(dir / "staging.tmp", "x");
    const keldrow::testing::OrphanReaper reaper;
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            int ready[2];
            if (::pipe(ready) != 0) {
                ::_exit(90);
            }
            const pid_t tool = ::fork();
            if (tool == 0) {
                // A tool that answers SIGTERM by signalling the cleaning process
                // and going on: only SIGKILL ends it.
                ::setpgid(0, 0);
                // Holding none of the death test's pipes, so that a tool left
                // running fails the test instead of hanging it.
                const int nowhere = ::open("/dev/null", O_RDWR);
                ::dup2(nowhere, STDOUT_FILENO);
                ::dup2(nowhere, STDERR_FILENO);
                for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
                    if (fd != ready[1]) {
                        ::close(fd);
                    }
                }
                struct sigaction action {};
                action.sa_handler = [](int) { ::kill(::getppid(), SIGTERM); };
                ::sigaction(SIGTERM, &action, nullptr);
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                if (::write(ready[1], "x", 1) != 1) {
                    ::_exit(92);
                }
                ::close(ready[1]);
                for (;;) {
                    ::pause();
                }
            }
            ::setpgid(tool, tool);
            char byte = 0;
            if (::read(ready[0], &byte, 1) != 1) {
                ::_exit(91);
            }
            writeFile(dir / "tool.pid", std::to_string(tool));
            const auto group = InterruptCleanup::endOnInterrupt(tool);
            const auto staging = InterruptCleanup::removeOnInterrupt(dir / "staging.tmp");
            interruptSelf(SIGINT);
        },
        KilledBySignal(SIGINT), "");
    // The removal comes after the group's grace: a clean-up cut short by the
    // tool's SIGTERM would have left the file.
    EXPECT_FALSE(fs::exists(dir / "staging.tmp"));
    const pid_t tool = std::stoi(readFile(dir / "tool.pid"));
    EXPECT_EQ(keldrow::testing::OrphanReaper::endingSignalOf(tool), SIGKILL);
}

TEST(InterruptCleanupTest, PutsTheTerminalSettingsBack) {
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    termios saved{};
    ASSERT_EQ(::tcgetattr(terminal, &saved), 0);
    ASSERT_TRUE(saved.c_lflag & ECHO);
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            const auto restore = InterruptCleanup::restoreOnInterrupt(terminal, saved);
            termios hidden = saved;
            hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(terminal, TCSAFLUSH, &hidden);
            interruptSelf(SIGHUP);
        },
        KilledBySignal(SIGHUP), "");
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    ::close(terminal);
    ::close(master);
}

TEST(InterruptCleanupTest, ADeferralHoldsTheCleanUpOffUntilWhatItMadeIsRegistered) {
    keldrow::testing::TempDirectory dir;
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            InterruptCleanup::Registration made;
            {
                const auto hold = InterruptCleanup::defer();
                writeFile(dir / "made.tmp", "x");
                ::kill(::getpid(), SIGTERM);
                // Taken by the handling thread, whose clean-up now waits...
                for (;;) {
                    sigset_t pending;
                    ::sigpending(&pending);
                    if (!sigismember(&pending, SIGTERM)) {
                        break;
                    }
                    std::this_thread::yield();
                }
                // ...or, if it did not, would end the process without the file.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                made = InterruptCleanup::removeOnInterrupt(dir / "made.tmp");
            }
            for (;;) {
                ::pause();
            }
        },
        KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(fs::exists(dir / "made.tmp"));
}

TEST(InterruptCleanupTest, RefusesAGroupThatWouldReachOtherProcesses) {
    for (const pid_t group : {-1, 0, 1}) {
        EXPECT_THROW(InterruptCleanup::endOnInterrupt(group), ArgumentError) << group;
    }
}

}  // namespace
}  // namespace keldrow::util
