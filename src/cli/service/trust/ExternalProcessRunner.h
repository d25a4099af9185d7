#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "util/Errors.h"

namespace keldrow::cli::service::trust {

// A run that passed the runner's time-out: the tool and what it started were
// ended, its change (if it makes one) may be half done.
class ProcessTimeoutError : public util::StateError {
  public:
    using util::StateError::StateError;
};

// Runs the platform's trust tools from an argument vector, never through a
// shell. Each run is bounded by the runner's time-out; when it passes, the
// program and every process it started are ended before the failure is raised.
//
// A captured run puts the child into a process group of its own, so that the
// whole tree can be signalled at once, and gives it a standard input that is at
// end of file from the start: a tool that waits for input fails at once instead
// of hanging until the time-out. An interrupt of this program ends that group
// as well (util::InterruptCleanup). An interactive run stays in the terminal's
// foreground process group, so that a tool like sudo can read the terminal
// (and gets the terminal's Ctrl-C itself); a signal sent to this program alone
// is passed on to it, with the same grace and end. A signal this program was
// started with ignored stays ignored in every tool.
class ExternalProcessRunner {
  public:
    // What a run gives back. The texts are the captured bytes decoded as UTF-8,
    // malformed bytes as U+FFFD; both are empty for an interactive run. (The
    // accessors are not called stdout/stderr, which the C library may define as
    // macros.)
    class ProcessResult {
      public:
        ProcessResult(int exitCode, std::string stdoutText, std::string stderrText)
            : exitCode_(exitCode), stdoutText_(std::move(stdoutText)), stderrText_(std::move(stderrText)) {}

        // The exit status; for a child ended by a signal, 128 + the signal.
        int exitCode() const { return exitCode_; }
        const std::string& stdoutText() const { return stdoutText_; }
        const std::string& stderrText() const { return stderrText_; }

        // Returns for exit status 0; otherwise raises StateError "External process
        // failed (exit N): " + the program, then ": " and the trimmed standard
        // error (or, when that is blank, standard output) when there is any.
        void requireSuccess(const std::vector<std::string>& arguments) const;

        friend bool operator==(const ProcessResult&, const ProcessResult&) = default;

      private:
        int exitCode_;
        std::string stdoutText_;
        std::string stderrText_;
    };

    // The names of the two threads that pump a child's output. (The kernel keeps
    // 15 bytes of a thread name, so tools show "keldrow-process".)
    static constexpr const char* stdoutThreadName = "keldrow-process-stdout";
    static constexpr const char* stderrThreadName = "keldrow-process-stderr";

    // A time-out of zero or less raises ArgumentError "Process timeout must be
    // positive".
    explicit ExternalProcessRunner(std::chrono::nanoseconds timeout);

    std::chrono::nanoseconds timeout() const { return timeout_; }

    // Runs the program with both output streams captured, each on its own
    // thread, and the given variables set on top of this program's environment.
    // Returns whatever the exit status. Raises ArgumentError "Process arguments
    // are required" for an empty vector or a blank element (nothing starts),
    // StateError "Unable to start external process: " + program with the cause,
    // and ProcessTimeoutError "External process timed out after N seconds: " +
    // program.
    ProcessResult run(const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& environment = {}) const;

    // Runs a tool that changes a store, as `run` does, except that its output
    // goes to anonymous files instead of pipes: a tool writing to a pipe whose
    // reader is gone dies of SIGPIPE, so a change would otherwise end half done
    // (temporary files left, hooks not run) whenever this program is killed
    // while the tool runs. The tool outlives such a kill in its own process
    // group and finishes; nothing waits for a grandchild holding the files.
    ProcessResult runChange(const std::vector<std::string>& arguments) const;

    // Runs the program on this program's own terminal (all three streams
    // inherited, environment unchanged); the result's texts are empty. The
    // time-out failure reads "Interactive external process timed out after N
    // seconds: " + program.
    ProcessResult runInteractive(const std::vector<std::string>& arguments) const;

  private:
    enum class Output { PIPES, FILES };
    ProcessResult runCaptured(const std::vector<std::string>& arguments,
                              const std::map<std::string, std::string>& environment, Output output) const;
    ProcessTimeoutError timedOut(const std::vector<std::string>& arguments) const;

    std::chrono::nanoseconds timeout_;
};

}  // namespace keldrow::cli::service::trust
