#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <filesystem>

namespace keldrow::util {

// What an interrupted run must not leave behind: a secret or a private key in a
// staging file, a half-written hidden file, a tool still running, a terminal
// without echo. While a run holds one of these it registers it here; on SIGINT,
// SIGTERM or SIGHUP one thread of the program's own (the signals are blocked in
// every thread and taken with sigwait, so nothing runs in a signal handler):
//   1. ends the registered process groups: SIGTERM, then SIGKILL for what is
//      left after a second of grace;
//   2. finishes the registered moves, never replacing anything; a file it cannot
//      move stays where it is and is named on standard error;
//   3. removes the registered files and directory trees (links removed, never
//      followed), except a file kept by step 2, and names what it cannot remove;
//   4. puts the registered terminal settings back;
//   5. ends the process by the same signal, with its default action, so the
//      parent sees the usual status (128 + the signal in a shell).
// Further signals during the clean-up wait until it is done. The clean-up is the
// only one: the run's main thread goes on meanwhile, but every registration step
// of it waits for the clean-up to end the process, and so do the creations that
// register (`Deferral`).
//
// The clean-up writes its notices straight to standard error, in plain text:
// the console service may be in the middle of a line of the main thread.
class InterruptCleanup {
  public:
    // A registration the caller holds for as long as the path, process group or
    // terminal setting needs the clean-up. Its destructor, or `release`, takes it
    // back and removes or ends nothing; during a clean-up that step waits for the
    // clean-up, which ends the process.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

        void release() noexcept;
        bool active() const { return id_ != 0; }

      private:
        friend class InterruptCleanup;
        explicit Registration(std::uint64_t id) : id_(id) {}

        std::uint64_t id_ = 0;
    };

    // Holds the clean-up off while it lives: for making something and registering
    // it in one step, so that an interrupt in between cannot miss it. Held only
    // for such short steps; a clean-up under way makes `defer` wait for it.
    class Deferral {
      public:
        Deferral(const Deferral&) = delete;
        Deferral& operator=(const Deferral&) = delete;
        ~Deferral();

      private:
        friend class InterruptCleanup;
        Deferral();
    };

    InterruptCleanup() = delete;

    // Starts the handling thread, once, at the program's entry before any other
    // thread exists: every thread made later inherits the blocked signals. A
    // signal the process was started with ignored (nohup) stays ignored.
    static void install();

    // A file or a whole directory tree to remove.
    static Registration removeOnInterrupt(const std::filesystem::path& path);

    // A process group to end: SIGTERM, a short grace, then SIGKILL.
    static Registration endOnInterrupt(pid_t processGroup);

    // A move to finish without replacing: `from` is complete and must not be lost.
    // When the move fails, `from` is kept (even if also registered for removal)
    // and named on standard error.
    static Registration moveOnInterrupt(const std::filesystem::path& from, const std::filesystem::path& to);

    // Terminal settings to put back on the open terminal `terminal`.
    static Registration restoreOnInterrupt(int terminal, const termios& settings);

    static Deferral defer();

    // For the end of the run: returns at once unless an interrupt has come in; then
    // it waits for the clean-up, which ends the process, so that the run's own exit
    // never cuts a clean-up short.
    static void awaitCleanup();
};

}  // namespace keldrow::util
