/*
 * Checks what a process does on its way out when a signal ends it: files removed or moved into
 * place, process groups and tools ended, terminal settings restored, notices printed. A
 * registration is an object whose lifetime is its validity, so the children keep theirs in named
 * variables until the signal comes. Since a child's memory is lost to the test, results come back
 * through the status it ended with, its error output and files in a temporary directory, tool
 * process ids among them. A hold from defer() keeps the clean-up waiting, which the later cases
 * use to fix the order of events.
 */
#include "util/InterruptCleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/Interrupted.h"
#include "support/TempDirectory.h"
#include "util/Errors.h"
#include "util/FileOperations.h"

namespace keldrow::util {
namespace {

namespace fs = std::filesystem;
using keldrow::testing::cleanupStartedWithin;
using keldrow::testing::interruptSelf;
using keldrow::testing::readFile;
using keldrow::testing::writeFile;
using ::testing::KilledBySignal;

// Each case forks a child (a death test) that installs the handling thread,
// registers and is interrupted; the test then looks at what the child left.

// For the body of a death test: a forked tool that takes the signal handlers
// `prepare` sets, with no signal blocked, and waits. It holds none of the death
// test's pipes, so that a tool left running fails the test instead of hanging
// it. Returns once the tool is ready.
pid_t startTool(void (*prepare)()) {
    // The pipe carries the single byte that says the tool is ready; without it the interrupt could
    // reach the tool before its handlers are set. The 9x exit codes make the surrounding death
    // test fail, as it expects an end by signal.
    int ready[2];
    if (::pipe(ready) != 0) {
        ::_exit(90);
    }
    // The tool inherits the caller's signal mask and open descriptors, and both are undone below
    // before it reports.
    const pid_t tool = ::fork();
    if (tool == 0) {
        const int nowhere = ::open("/dev/null", O_RDWR);
        ::dup2(nowhere, STDOUT_FILENO);
        ::dup2(nowhere, STDERR_FILENO);
        // Closes inherited descriptors up to 1023 except the write end, which is still needed for
        // the ready byte.
        for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
            if (fd != ready[1]) {
                ::close(fd);
            }
        }
        // Handlers go in before the mask is cleared, so a signal sent in between meets the tool's
        // own handling and not the inherited one.
        prepare();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Sent last, when both handlers and mask are in their final state.
        if (::write(ready[1], "x", 1) != 1) {
            ::_exit(92);
        }
        ::close(ready[1]);
        // pause() returns after each handled signal, so the loop is what keeps a tool with a
        // returning handler alive.
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    // Relies on the write end having been closed just above: if the tool dies before writing, the
    // read then sees end of file and returns 0, where an open copy in this process would leave it
    // waiting forever.
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) {
        ::_exit(91);
    }
    ::close(ready[0]);
    // The tool is still running and belongs to the caller, which has to register it to get it
    // ended.
    return tool;
}

// A complete ".staged.tmp" whose move onto "taken.asc" fails: someone's file
// is there.
void stageForATakenName(const fs::path& dir) {
    writeFile(dir / "taken.asc", "someone else's");
    writeFile(dir / ".staged.tmp", "sealed");
}

// Covers both sides of a registration: what is held at the signal goes, while what was released,
// moved away and dropped, or not registered at all stays.
TEST(InterruptCleanupTest, RemovesWhatIsRegisteredAndEndsByTheSignalItself) {
    // Each signal gets a fresh directory, because the clean-up of one round would leave nothing to
    // remove for the next.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        keldrow::testing::TempDirectory dir;
        writeFile(dir / "secret.txt", "passphrase");
        writeFile(dir / "staging" / "leaf" / "leaf-key.pem", "key");
        writeFile(dir / "outside.pem", "not ours");
        // Removing the staging tree must delete this link itself; following it would destroy a
        // file outside the tree.
        fs::create_symlink(dir / "outside.pem", dir / "staging" / "leaf" / "link.pem");
        writeFile(dir / "released.txt", "kept");
        writeFile(dir / "unregistered.txt", "kept");
        // released.txt is registered twice and withdrawn in two ways: by release(), and by moving
        // the registration into an object whose scope ends before the signal. If the moved-from or
        // the moved-to object left the entry behind, the file would be gone.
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
        // The whole staging tree must be gone, nested directory and link included.
        EXPECT_FALSE(fs::exists(dir / "secret.txt"));
        EXPECT_FALSE(fs::exists(dir / "staging"));
        EXPECT_EQ(readFile(dir / "outside.pem"), "not ours");  // the link was not followed
        EXPECT_EQ(readFile(dir / "released.txt"), "kept");
        EXPECT_EQ(readFile(dir / "unregistered.txt"), "kept");
    }
}

// The two staged files differ only in their targets: backup.asc is free, taken.asc is occupied.
// The first move must succeed, and the second must neither overwrite the target nor let the
// removal entry delete the sole copy of the key.
TEST(InterruptCleanupTest, FinishesMovesBeforeRemovingAndKeepsAndNamesAFileItCannotMove) {
    keldrow::testing::TempDirectory dir;
    writeFile(dir / ".backup.1.tmp", "sealed key");
    writeFile(dir / ".backup.2.tmp", "second sealed key");
    writeFile(dir / "taken.asc", "someone else's");
    writeFile(dir / "passphrase.txt", "passphrase");
    // The pattern asks for both names in the message, the target that was missed and the place
    // where the content still is, so that a user can finish the move by hand.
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
    // Had the removals run first, the key would now be at neither name.
    EXPECT_EQ(readFile(dir / "backup.asc"), "sealed key");
    EXPECT_FALSE(fs::exists(dir / ".backup.1.tmp"));
    // A failed move also cancels the removal registered for the same file.
    EXPECT_EQ(readFile(dir / ".backup.2.tmp"), "second sealed key");
    EXPECT_EQ(readFile(dir / "taken.asc"), "someone else's");
    EXPECT_FALSE(fs::exists(dir / "passphrase.txt"));
}

TEST(InterruptCleanupTest, EndsAProcessGroupThatIgnoresSigtermAndASecondSignalDoesNotCutItShort) {
    keldrow::testing::TempDirectory dir;
    writeFile(dir / "staging.tmp", "x");
    // The tool is a child of the death test's child, so this process is not its parent. The reaper
    // is set up before the fork and later tells which signal ended the tool.
    const keldrow::testing::OrphanReaper reaper;
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            // A tool in a group of its own that answers SIGTERM by signalling
            // the cleaning process and going on: only SIGKILL ends it.
            const pid_t tool = startTool([] {
                ::setpgid(0, 0);
                // SIGTERM to the group comes back to the cleaning process as a second signal while
                // it is still at work. The child must nevertheless finish and end by SIGINT, the
                // first one.
                struct sigaction action {};
                action.sa_handler = [](int) { ::kill(::getppid(), SIGTERM); };
                ::sigaction(SIGTERM, &action, nullptr);
            });
            ::setpgid(tool, tool);
            writeFile(dir / "tool.pid", std::to_string(tool));
            const auto group = InterruptCleanup::endOnInterrupt(tool);
            const auto staging = InterruptCleanup::removeOnInterrupt(dir / "staging.tmp");
            interruptSelf(SIGINT);
        },
        KilledBySignal(SIGINT), "");
    // The removal comes after the group's grace: a clean-up cut short by the
    // tool's SIGTERM would have left the file.
    EXPECT_FALSE(fs::exists(dir / "staging.tmp"));
    // The process id comes from a file because the variable of the same name existed in the forked
    // child alone.
    const pid_t tool = std::stoi(readFile(dir / "tool.pid"));
    // SIGKILL shows that the clean-up went on to the stronger signal once SIGTERM had brought no
    // end.
    EXPECT_EQ(keldrow::testing::OrphanReaper::endingSignalOf(tool), SIGKILL);
}

// Terminal settings belong to the terminal and not to a process, so a change the child makes
// through its inherited descriptor is visible here after the child is gone.
TEST(InterruptCleanupTest, PutsTheTerminalSettingsBack) {
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    termios saved{};
    ASSERT_EQ(::tcgetattr(terminal, &saved), 0);
    // Echo has to be on beforehand, or finding it on at the end would prove nothing.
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
    // Read afresh from the terminal, as the child's change and the restoration both happened
    // there.
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    ::close(terminal);
    ::close(master);
}

// The registration variable lives outside the block of the hold. It is filled while the hold
// stands and is still alive when the hold ends, so the waiting clean-up finds it. Declared inside,
// it would be destroyed first and the file would remain.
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
                    // A signal sent to the process stays pending as long as all threads block it.
                    // Its disappearance from this set therefore means that a thread has accepted
                    // it.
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
    // A clean-up that did not wait would have ended the process during the sleep, before the file
    // was registered, and the file would still be here.
    EXPECT_FALSE(fs::exists(dir / "made.tmp"));
}

// Locals are destroyed in reverse order, so the move's registration ends before the hold does.
// Without leaveToCleanup() it would be withdrawn at that point, the clean-up would know nothing of
// the move, and the message naming the staged file would not appear.
TEST(InterruptCleanupTest, AnInterruptUnderAHoldIsToldToItsHolderWhoseStepsAndLeftRegistrationsStay) {
    keldrow::testing::TempDirectory dir;
    stageForATakenName(dir.path());
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            {
                const auto window = InterruptCleanup::defer();
                auto move = InterruptCleanup::moveOnInterrupt(dir / ".staged.tmp", dir / "taken.asc");
                ::kill(::getpid(), SIGTERM);
                while (!InterruptCleanup::interrupted()) {
                    // The signal is handled on another thread, so the holder has to wait until
                    // interrupted() reports it; going on at once would test a write made before
                    // the interrupt.
                    std::this_thread::yield();
                }
                // The holder's own steps still take effect...
                FileOperations::posix().writeExclusive(dir / "written", "y");
                // ...and what it leaves to the clean-up is not taken back with
                // the registration.
                move.leaveToCleanup();
            }
            for (;;) {
                ::pause();
            }
        },
        KilledBySignal(SIGTERM), "kept as .*\\.staged\\.tmp\n$");
    // Written after the interrupt was known, by the thread that holds the clean-up off, so it did
    // not block on that clean-up.
    EXPECT_TRUE(fs::exists(dir / "written"));
    // The move was tried and failed on the occupied name, which leaves the staged content where it
    // was.
    EXPECT_EQ(readFile(dir / ".staged.tmp"), "sealed");
}

TEST(InterruptCleanupTest, RefusesAGroupThatWouldReachOtherProcesses) {
    // A group is signalled through kill() with its number negated, which turns these values into
    // something else: 0 means the caller's own group, 1 becomes -1 and reaches every process the
    // caller may signal, and -1 becomes process 1.
    for (const pid_t group : {-1, 0, 1}) {
        EXPECT_THROW(InterruptCleanup::endOnInterrupt(group), ArgumentError) << group;
    }
}

// The test registers nothing itself: a directory from createTemporaryDirectory is covered by the
// clean-up on its own. Its random name is saved in a file so that the parent can look for it. Exit
// code 90 means the clean-up did not start in time, 91 that the later steps ran through without
// being stopped.
TEST(InterruptCleanupTest, OnceStartedNoFurtherFileStepOfTheRunTakesEffect) {
    keldrow::testing::TempDirectory dir;
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            const FileOperations& files = FileOperations::posix();
            const fs::path staging = files.createTemporaryDirectory(dir.path(), ".staging-");
            writeFile(dir / "staging.name", staging.filename().string());
            {
                // A step under way when the signal comes: the clean-up waits for it.
                const auto step = InterruptCleanup::defer();
                ::kill(::getpid(), SIGTERM);
                if (!cleanupStartedWithin(std::chrono::seconds(30))) {
                    ::_exit(90);
                }
                writeFile(staging / "leaf-key.pem", "written in the step under way");
            }
            // Every later step waits for the clean-up, which ends the process.
            files.writeExclusive(staging / "second-key.pem", "key");
            files.moveNoReplace(staging, dir / "published");
            files.writeExclusive(dir / "after.txt", "too late");
            ::_exit(91);
        },
        KilledBySignal(SIGTERM), "");
    // Gone together with the key written during the step under way, which shows that the removal
    // ran after that step and not beside it.
    EXPECT_FALSE(fs::exists(dir / readFile(dir / "staging.name")));
    // A move that took effect would have carried the staging directory out of the clean-up's
    // reach.
    EXPECT_FALSE(fs::exists(dir / "published"));
    EXPECT_FALSE(fs::exists(dir / "after.txt"));
}

// A tool in the caller's own process group cannot be ended through its group without hitting the
// caller, so it is signalled by its process id. It gets the signal that arrived and is killed if
// it does not end.
TEST(InterruptCleanupTest, PassesTheSignalOnToAToolOfTheTerminalAndKillsOneThatStays) {
    // toolEnds selects the tool: one that records the signal and exits, or one that ignores it.
    struct Case {
        int signal;
        bool toolEnds;
    };
    for (const Case& c : {Case{SIGHUP, true}, Case{SIGTERM, false}, Case{SIGINT, true}}) {
        SCOPED_TRACE(c.signal);
        keldrow::testing::TempDirectory dir;
        const keldrow::testing::OrphanReaper reaper;
        EXPECT_EXIT(
            {
                InterruptCleanup::install();
                // In this process's own group, as a tool on the terminal is.
                static fs::path record;
                record = dir / "tool.signal";
                const auto notes = [] {
                    // startTool and sa_handler take plain function pointers, so these lambdas must
                    // not capture. The path therefore sits in a static variable, of which the
                    // forked tool has its own copy.
                    struct sigaction action {};
                    // Records the number actually received, so that a SIGHUP turned into a SIGTERM
                    // on the way would be noticed.
                    action.sa_handler = [](int got) {
                        writeFile(record, std::to_string(got));
                        ::_exit(7);
                    };
                    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
                        ::sigaction(signal, &action, nullptr);
                    }
                };
                const auto ignores = [] {
                    // Ignoring all three signals leaves SIGKILL as the way to end this tool.
                    for (const int signal : {SIGHUP, SIGINT, SIGTERM}) {
                        ::signal(signal, SIG_IGN);
                    }
                };
                const pid_t tool = c.toolEnds ? startTool(notes) : startTool(ignores);
                writeFile(dir / "tool.pid", std::to_string(tool));
                const auto passing = InterruptCleanup::passOnInterrupt(tool);
                interruptSelf(c.signal);
            },
            KilledBySignal(c.signal), "");
        const pid_t tool = std::stoi(readFile(dir / "tool.pid"));
        // A tool that exits by itself must have got the same signal as its parent; one that stays
        // must have been killed.
        if (c.toolEnds) {
            // Reaped by the clean-up, which waited for it.
            EXPECT_EQ(readFile(dir / "tool.signal"), std::to_string(c.signal));
            // Signal 0 tests for existence alone. It would still succeed for an ended but unreaped
            // child, so failure here means the tool was waited for as well.
            EXPECT_NE(::kill(tool, 0), 0);
        } else {
            // This tool may outlive its parent's wait, so its end is asked of the reaper.
            EXPECT_EQ(keldrow::testing::OrphanReaper::endingSignalOf(tool), SIGKILL);
        }
    }
}

// The move's message and the notice must be adjacent and the notice must close the output, since
// the pattern leaves no room between them and ends at the last line break. The notice taken back
// by release() can therefore not stand at the end.
TEST(InterruptCleanupTest, PrintsTheNoticesStillHeldLast) {
    keldrow::testing::TempDirectory dir;
    stageForATakenName(dir.path());
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            const auto notice = InterruptCleanup::noticeOnInterrupt("The server issued leaf 42.");
            InterruptCleanup::noticeOnInterrupt("Taken back.").release();
            const auto move = InterruptCleanup::moveOnInterrupt(dir / ".staged.tmp", dir / "taken.asc");
            interruptSelf(SIGINT);
        },
        KilledBySignal(SIGINT),
        "kept as .*\\.staged\\.tmp\n"
        "keldrow: ATTENTION: interrupted\\. The server issued leaf 42\\.\n$");
}

// A notice names a server's text as a Next line does: folded and cut, its
// backquotes no command; the program's command after it whole.
TEST(InterruptCleanupTest, ANoticeFoldsAndCutsTheServerTextItQuotes) {
    // Of the 40,000 letters 16,356 are left, followed by an ellipsis. The cut also swallows the
    // direction override, the escape sequence and the word Run, and the text resumes with the
    // program's own command. Anchors at both ends leave no place for a stray control character.
    EXPECT_EXIT(
        {
            InterruptCleanup::install();
            const auto notice =
                InterruptCleanup::noticeOnInterrupt("The server created request `" + std::string(40000, 'A') +
                                                    "`\u202e\x1b[2J. Run "
                                                    "`keldrow ca intermediate status --name 'a b'` first.");
            interruptSelf(SIGTERM);
        },
        KilledBySignal(SIGTERM),
        "^keldrow: ATTENTION: interrupted\\. The server created request `A{16356}\u2026"
        "`keldrow ca intermediate status --name 'a b'` first\\.\n$");
}

TEST(InterruptCleanupTest, SigquitLeavesNoCoreFile) {
    keldrow::testing::TempDirectory dir;
    // Forked by hand and not as a death test, because the core dump flag has to be read from the
    // raw wait status.
    const pid_t child = ::fork();
    if (child == 0) {
        // Where a core file would go, and room for one.
        if (::chdir(dir.path().c_str()) != 0) {
            ::_exit(90);
        }
        // Allows a core file of 1 MiB. Under an inherited limit of 0 no core would appear whatever
        // the clean-up did, and the test would pass for the wrong reason.
        const rlimit room{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_CORE, &room);
        InterruptCleanup::install();
        // This file is not created, so the case also shows that a registered path with nothing
        // behind it does not disturb the ending.
        const auto file = InterruptCleanup::removeOnInterrupt(dir / "secret.txt");
        interruptSelf(SIGQUIT);
    }
    // The terminating signal and the core flag have a meaning just for a child ended by a signal,
    // hence the assertion on WIFSIGNALED before they are read.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGQUIT);
    EXPECT_FALSE(WCOREDUMP(status));
    // The child's working directory was this one, so a core file written under a relative name
    // would show up here.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The two signals are ignored before install(), which has to note the state it finds before it
// sets its own handling. No signal is sent; the answer travels back as the exit code.
TEST(InterruptCleanupTest, TellsWhichSignalsWereIgnoredAtStart) {
    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);
            ::signal(SIGINT, SIG_IGN);
            InterruptCleanup::install();
            const bool told =
                InterruptCleanup::ignoredAtStart(SIGHUP) && InterruptCleanup::ignoredAtStart(SIGINT) &&
                !InterruptCleanup::ignoredAtStart(SIGTERM) && !InterruptCleanup::ignoredAtStart(SIGQUIT);
            ::_exit(told ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace keldrow::util
