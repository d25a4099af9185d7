#include "cli/service/trust/ExternalProcessRunner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "cli/service/trust/TrustTestSupport.h"
#include "support/Interrupted.h"
#include "util/Errors.h"
#include "util/InterruptCleanup.h"

namespace keldrow::cli::service::trust {
namespace {

using namespace std::chrono_literals;
namespace support = keldrow::testing;
using Result = ExternalProcessRunner::ProcessResult;

std::vector<std::string> bash(const std::string& script) {
    return {"/bin/bash", "-c", script};
}

using support::trust::failureOf;

bool processExists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// A process that has exited but not yet been reaped by its parent still
// answers kill(0); wait until it is gone for good or the time is up.
bool goneWithin(const std::function<bool()>& exists, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (exists()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

pid_t readPid(const std::filesystem::path& path) {
    return static_cast<pid_t>(std::stol(support::readFile(path)));
}

TEST(ExternalProcessRunnerTest, RefusesABadTimeoutAndBadVectorsBeforeStarting) {
    EXPECT_EQ(failureOf([] { ExternalProcessRunner(0s); }), "Process timeout must be positive");
    EXPECT_EQ(failureOf([] { ExternalProcessRunner(-1s); }), "Process timeout must be positive");

    const support::TempDirectory dir;
    const std::string marker = (dir / "started").string();
    const ExternalProcessRunner runner(5s);
    const std::vector<std::vector<std::string>> vectors = {{},
                                                           {"touch", marker, ""},
                                                           {"touch", marker, " "},
                                                           {" ", marker},
                                                           {"touch", marker, std::string("a\0b", 3)}};
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.size());
        EXPECT_EQ(failureOf([&] { runner.run(vector); }), "Process arguments are required");
        EXPECT_EQ(failureOf([&] { runner.runInteractive(vector); }), "Process arguments are required");
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ExternalProcessRunnerTest, AMissingProgramFailsToStartNamingItUnchanged) {
    const ExternalProcessRunner runner(5s);
    for (const std::string program : {"keldrow-no-such-tool", "./no/such/tool", "/nonexistent/tool"}) {
        SCOPED_TRACE(program);
        try {
            runner.run({program, "x"});
            FAIL() << "started";
        } catch (const util::StateError& e) {
            EXPECT_EQ(std::string(e.what()), "Unable to start external process: " + program);
            EXPECT_NE(util::causeOf(e), nullptr);
        }
        EXPECT_EQ(failureOf([&] { runner.runInteractive({program}); }),
                  "Unable to start external process: " + program);
    }
}

TEST(ExternalProcessRunnerTest, CapturesBothStreamsApartWithTheExitStatus) {
    const ExternalProcessRunner runner(10s);
    const Result result = runner.run(bash("printf 'out é'; printf 'err' >&2; exit 3"));
    EXPECT_EQ(result, Result(3, "out é", "err"));

    const Result invalid = runner.run(bash("printf '\\xff\\xfeok'"));
    EXPECT_EQ(invalid.stdoutText(), "\uFFFD\uFFFDok");

    const Result killed = runner.run(bash("kill -9 $$"));
    EXPECT_EQ(killed.exitCode(), 128 + SIGKILL);
}

// For its lifetime, this process's standard input is a pipe that holds
// `pending` and never ends, whatever input the test run was given (none, a
// closed descriptor, a terminal).
class InputThatNeverEnds {
  public:
    explicit InputThatNeverEnds(std::string_view pending) {
        saved_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);  // -1 when there is none
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        // With no input before, the read end may already be descriptor 0.
        if (ends[0] != STDIN_FILENO) {
            ::dup2(ends[0], STDIN_FILENO);
            ::close(ends[0]);
        }
        ::fcntl(STDIN_FILENO, F_SETFD, 0);  // inherited, as an input is
        write_ = ends[1];
        if (::write(write_, pending.data(), pending.size()) != static_cast<ssize_t>(pending.size())) {
            throw std::system_error(errno, std::generic_category(), "write");
        }
    }
    InputThatNeverEnds(const InputThatNeverEnds&) = delete;
    InputThatNeverEnds& operator=(const InputThatNeverEnds&) = delete;
    ~InputThatNeverEnds() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDIN_FILENO);
            ::close(saved_);
        } else {
            ::close(STDIN_FILENO);
        }
        ::close(write_);
    }

  private:
    int saved_ = -1;
    int write_ = -1;
};

TEST(ExternalProcessRunnerTest, GivesTheChildAnInputAtEndOfFileAndTheEnvironmentOnTop) {
    const ExternalProcessRunner runner(5s);
    {
        // A tool that reads its input ends at once: it reads neither what waits
        // on ours nor waits for more (which would end in the time-out).
        const InputThatNeverEnds input("typed ahead\n");
        EXPECT_EQ(runner.run({"cat"}), Result(0, "", ""));
    }

    ::setenv("KELDROW_RUNNER_INHERITED", "inherited", 1);
    ::setenv("KELDROW_RUNNER_REPLACED", "old", 1);
    const Result result =
        runner.run(bash("echo \"$KELDROW_RUNNER_INHERITED $KELDROW_RUNNER_REPLACED $KELDROW_RUNNER_NEW\""),
                   {{"KELDROW_RUNNER_REPLACED", "new"}, {"KELDROW_RUNNER_NEW", "x y"}});
    EXPECT_EQ(result.stdoutText(), "inherited new x y\n");
    ::unsetenv("KELDROW_RUNNER_INHERITED");
    ::unsetenv("KELDROW_RUNNER_REPLACED");
}

TEST(ExternalProcessRunnerTest, DrainsHugeOutputOnBothStreamsAtOnce) {
    const ExternalProcessRunner runner(30s);
    // Far beyond a pipe's buffer on both streams, written alternately, so that
    // reading one stream only would leave the child blocked on the other.
    const Result result =
        runner.run(bash("for i in $(seq 1 64); do head -c 131072 /dev/zero | tr '\\0' o; head -c 131072 "
                        "/dev/zero | tr '\\0' e >&2; done"));
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(result.stdoutText().size(), 64u * 131072u);
    EXPECT_EQ(result.stderrText().size(), 64u * 131072u);
    EXPECT_EQ(result.stdoutText().find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(result.stderrText().find_first_not_of('e'), std::string::npos);
}

TEST(ExternalProcessRunnerTest, AChildThatClosesItsPipesEarlyStillGivesItsStatus) {
    const ExternalProcessRunner runner(5s);
    EXPECT_EQ(runner.run(bash("echo before; exec >&- 2>&-; sleep 0.2; exit 4")), Result(4, "before\n", ""));
}

TEST(ExternalProcessRunnerTest, DoesNotWaitForAGrandchildThatHoldsThePipes) {
    const support::TempDirectory dir;
    const ExternalProcessRunner runner(20s);
    const auto started = std::chrono::steady_clock::now();
    const Result result = runner.run(
        bash("echo early; echo warn >&2; (sleep 8; echo late) & echo $! > '" + (dir / "pid").string() + "'"));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result, Result(0, "early\n", "warn\n"));
    EXPECT_GE(elapsed, 1900ms);  // a second for each pipe
    EXPECT_LT(elapsed, 6s);      // well before the grandchild ends
    ::kill(readPid(dir / "pid"), SIGKILL);
}

TEST(ExternalProcessRunnerTest, ATimeOutEndsTheWholeTreeAndTheRunnerStaysUsable) {
    const support::TempDirectory dir;
    const std::string d = dir.path().string();
    // The child records its process group; one grandchild ignores the normal
    // termination, another leaves the process group with setsid, a third is
    // stopped.
    const std::string script = "echo $$ > '" + d +
                               "/group'; "
                               "(trap '' TERM; sleep 60; :) & "
                               "setsid sleep 60 & echo $! > '" +
                               d +
                               "/escaped'; "
                               "sleep 60 & kill -STOP $!; "
                               "echo ready; sleep 60";
    const ExternalProcessRunner runner(700ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { runner.run(bash(script)); }),
              "External process timed out after 0 seconds: /bin/bash");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

    const pid_t group = readPid(dir / "group");
    EXPECT_TRUE(goneWithin([&] { return processExists(-group); }, 2000ms))
        << "process group " << group << " left";
    const pid_t escaped = readPid(dir / "escaped");
    EXPECT_TRUE(goneWithin([&] { return processExists(escaped); }, 2000ms)) << "escaped process " << escaped;

    EXPECT_EQ(runner.run(bash("echo again")), Result(0, "again\n", ""));
}

TEST(ExternalProcessRunnerTest, AnInterruptOfThisProgramEndsTheToolAndWhatItStarted) {
    const support::TempDirectory dir;
    const support::OrphanReaper reaper;
    const auto pids = dir / "pids";
    EXPECT_EQ(support::signalEndingChild([&] {
                  util::InterruptCleanup::install();
                  const ExternalProcessRunner runner(60s);
                  // The tool and the process it leaves in its group ignore
                  // SIGTERM; then the tool interrupts this program. The process
                  // is left by a subshell, so that it is this test's orphan
                  // from the start: a child of the tool would be reaped by the
                  // tool's own wait when it dies first, and its end never seen here.
                  runner.run(bash("trap '' TERM; (sleep 600 & echo $$ $! > '" + pids.string() +
                                  "'); kill -INT $PPID; while :; do sleep 1; done"));
              }),
              SIGINT);
    std::istringstream recorded(support::readFile(pids));
    pid_t tool = 0;
    pid_t child = 0;
    ASSERT_TRUE(recorded >> tool >> child);
    EXPECT_EQ(support::OrphanReaper::endingSignalOf(tool), SIGKILL);
    EXPECT_EQ(support::OrphanReaper::endingSignalOf(child), SIGKILL);
}

TEST(ExternalProcessRunnerTest, AnInterruptOfThisProgramIsPassedOnToAnInteractiveTool) {
    const support::TempDirectory dir;
    const auto record = dir / "record";
    // The tool notes the signal it is passed and ends, as sudo does.
    EXPECT_EQ(support::signalEndingChild([&] {
                  util::InterruptCleanup::install();
                  const ExternalProcessRunner runner(60s);
                  runner.runInteractive(bash(
                      "echo $$ > '" + (dir / "pid").string() + "'; trap 'echo HUP > '\\''" + record.string() +
                      "'\\''; exit 1' HUP; kill -HUP $PPID; while :; do sleep 0.01; done"));
              }),
              SIGHUP);
    const pid_t tool = readPid(dir / "pid");
    // The clean-up waited for it to end.
    EXPECT_FALSE(processExists(tool));
    EXPECT_TRUE(std::filesystem::exists(record));
    ::kill(tool, SIGKILL);
}

TEST(ExternalProcessRunnerTest, ASignalIgnoredAtStartStaysIgnoredInTheTools) {
    EXPECT_EXIT(
        {
            ::signal(SIGHUP, SIG_IGN);
            ::signal(SIGPIPE, SIG_IGN);
            util::InterruptCleanup::install();
            const ExternalProcessRunner runner(60s);
            const auto result = runner.run({"grep", "SigIgn", "/proc/self/status"});
            const unsigned long ignored = std::stoul(result.stdoutText().substr(7), nullptr, 16);
            const auto bit = [](int signal) { return 1UL << (signal - 1); };
            // SIGPIPE is ignored by this program for itself only.
            ::_exit((ignored & bit(SIGHUP)) != 0 && (ignored & (bit(SIGPIPE) | bit(SIGINT))) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The test above reads how an orphan ended; on a busy machine it is read
// while the orphan's parent is still ending, before the orphan is this
// process's child.
TEST(ExternalProcessRunnerTest, TheEndOfAnOrphanIsReadOnceItsParentHasEnded) {
    const support::OrphanReaper reaper;
    int told[2];
    int release[2];
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        const pid_t orphan = ::fork();
        if (orphan == 0) {
            for (;;) {
                ::pause();
            }
        }
        [[maybe_unused]] const ssize_t wrote = ::write(told[1], &orphan, sizeof orphan);
        char go = 0;
        [[maybe_unused]] const ssize_t read = ::read(release[0], &go, 1);
        // Killed, and left unreaped for whoever inherits it.
        ::kill(orphan, SIGKILL);
        ::_exit(0);
    }
    pid_t orphan = 0;
    ASSERT_EQ(::read(told[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    // Released from another thread, so that the orphan's end is being waited
    // for while its parent still lives.
    std::thread releaser([&] { ASSERT_EQ(::write(release[1], "g", 1), 1); });
    EXPECT_EQ(support::OrphanReaper::endingSignalOf(orphan), SIGKILL);
    releaser.join();
    int status = 0;
    ::waitpid(parent, &status, 0);
    for (const int fd : {told[0], told[1], release[0], release[1]}) {
        ::close(fd);
    }
}

// A tool that changes a store outlives this program's death: it writes to
// files of its own, never to a pipe whose reader is gone. The runs are made
// from a forked copy of this process, which is killed while the tool waits;
// the tool then writes, and only after that finishes its change.
TEST(ExternalProcessRunnerTest, AChangingToolFinishesWhenThisProgramIsKilled) {
    const support::TempDirectory dir;
    struct Case {
        bool change;
        bool finished;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.change ? "runChange" : "run");
        const std::filesystem::path started = dir / (c.change ? "started-change" : "started-run");
        const std::filesystem::path release = dir / (c.change ? "release-change" : "release-run");
        const std::filesystem::path done = dir / (c.change ? "done-change" : "done-run");
        const std::string script = "touch '" + started.string() + "'; while [ ! -e '" + release.string() +
                                   "' ]; do sleep 0.01; done; echo progress; echo more >&2; touch '" +
                                   done.string() + "'";
        const pid_t copy = ::fork();
        ASSERT_GE(copy, 0);
        if (copy == 0) {
            const ExternalProcessRunner runner(20s);
            c.change ? runner.runChange(bash(script)) : runner.run(bash(script));
            ::_exit(0);
        }
        ASSERT_TRUE(goneWithin([&] { return !std::filesystem::exists(started); }, 20s));
        ::kill(copy, SIGKILL);
        ::waitpid(copy, nullptr, 0);
        support::writeFile(release, "");
        // The tool is a child of the killed copy no longer: wait for its end by
        // what it leaves.
        const bool finished = goneWithin([&] { return !std::filesystem::exists(done); }, 5s);
        EXPECT_EQ(finished, c.finished);
    }
}

TEST(ExternalProcessRunnerTest, AChangingToolsOutputAndStatusAreCapturedApart) {
    const ExternalProcessRunner runner(5s);
    EXPECT_EQ(runner.runChange(bash("echo out; echo err >&2; head -c 200000 /dev/zero | tr '\\0' o; exit 3")),
              Result(3, "out\n" + std::string(200000, 'o'), "err\n"));
    EXPECT_EQ(failureOf([&] { ExternalProcessRunner(1500ms).runChange({"sleep", "30"}); }),
              "External process timed out after 1 seconds: sleep");
    // Nothing waits for a grandchild that keeps the output open.
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.runChange(bash("echo early; (sleep 3; echo late) &")), Result(0, "early\n", ""));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);
}

TEST(ExternalProcessRunnerTest, TheTimeOutNamesWholeSeconds) {
    const ExternalProcessRunner runner(1500ms);
    EXPECT_EQ(failureOf([&] {
                  runner.run({"sleep", "30"});
              }),
              "External process timed out after 1 seconds: sleep");
}

TEST(ExternalProcessRunnerTest, RunsInteractiveProgramsOnTheTerminalWithTheirStatus) {
    const support::TempDirectory dir;
    const ExternalProcessRunner runner(1100ms);
    EXPECT_EQ(runner.runInteractive(bash("exit 5")), Result(5, "", ""));

    const std::string script = "sleep 60 & echo $! > '" + (dir / "child").string() + "'; wait";
    EXPECT_EQ(failureOf([&] { runner.runInteractive(bash(script)); }),
              "Interactive external process timed out after 1 seconds: /bin/bash");
    const pid_t grandchild = readPid(dir / "child");
    EXPECT_TRUE(goneWithin([&] { return processExists(grandchild); }, 2000ms));
}

TEST(ProcessResultTest, RequireSuccessNamesTheProgramAndThePreferredDetail) {
    struct Case {
        Result result;
        std::string message;
    };
    const Case cases[] = {
        {Result(0, "", "ignored"), "<no failure>"},
        {Result(3, "word", ""), "External process failed (exit 3): tool: word"},
        {Result(3, "word", "  other \n"), "External process failed (exit 3): tool: other"},
        {Result(2, "  first\nsecond \n", " \t\n"), "External process failed (exit 2): tool: first\nsecond"},
        {Result(1, "", ""), "External process failed (exit 1): tool"},
        {Result(-1, " ", " "), "External process failed (exit -1): tool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failureOf([&] { c.result.requireSuccess({"tool", "ignored"}); }), c.message);
    }
    const ExternalProcessRunner runner(5s);
    const std::vector<std::string> vector = bash("echo word; exit 3");
    EXPECT_EQ(failureOf([&] { runner.run(vector).requireSuccess(vector); }),
              "External process failed (exit 3): /bin/bash: word");
}

}  // namespace
}  // namespace keldrow::cli::service::trust
