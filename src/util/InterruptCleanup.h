#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace keldrow::util {

// What an interrupted run must not leave behind: a secret or a private key in a
// staging file, a half-written hidden file, a tool still running, a terminal
// without echo. While a run holds one of these it registers it here; on SIGINT,
// SIGTERM, SIGHUP or SIGQUIT one thread of the program's own (the signals are
// blocked in every thread and taken with sigwait, so nothing runs in a signal
// handler):
//   1. stops the run's file steps: every step of the file seam (writes,
//      creations, moves, removals) and every registration is a `Deferral`; the
//      clean-up waits for those under way and lets no new one start, ever;
//   2. ends the registered process groups (SIGTERM) and passes the signal on to
//      the registered processes of the terminal's group, then SIGKILL for what
//      is left after a second of grace;
//   3. finishes the registered moves, never replacing anything; a file it cannot
//      move stays where it is and is named on standard error;
//   4. removes the registered files and directory trees (links removed, never
//      followed), except a file kept by step 3, and names what it cannot remove;
//   5. puts the registered terminal settings back and prints the registered
//      notices (a change the server confirmed that the run did not finish);
//   6. ends the process by the same signal, with its default action and no
//      core file, so the parent sees the usual status (128 + the signal in a
//      shell).
// Further signals during the clean-up wait until it is done. The clean-up is the
// only one; the run's main thread, stopped at its next file step, never acts on
// the files at the same time.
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
        // Leaves it to the clean-up that an interrupt has started (under a hold
        // it waits for): nothing takes it back any more.
        void leaveToCleanup() noexcept { id_ = 0; }
        bool active() const { return id_ != 0; }

      private:
        friend class InterruptCleanup;
        explicit Registration(std::uint64_t id) : id_(id) {}

        std::uint64_t id_ = 0;
    };

    // Holds the clean-up off while it lives: for one file step, or for making
    // something and registering it in one step, so that an interrupt in between
    // cannot miss it. Held only for such short steps, never across a wait for
    // another process, except a change of a store outside the program that a
    // tool must finish for the store to agree with itself (a trust store's
    // refresh, bounded by the runner's time-out); a thread may nest them. Once
    // a clean-up has started, `defer` waits for it, which ends the process, so
    // no step taken after that has any effect. The clean-up's own thread is
    // never held.
    // One longer hold is the window in which the run holds the only copy of
    // something in memory (a key the server hands out once) until it is safe
    // on disk: an interrupt then waits for the window's end, and the thread's
    // own steps go on meanwhile; `interrupted` tells it to register what the
    // clean-up is then to keep and to say.
    // A hold may be handed on (moved) on its thread, to span a stretch that
    // begins deeper in the call than it ends.
    class Deferral {
      public:
        Deferral(Deferral&& other) noexcept : held_(other.held_) { other.held_ = false; }
        Deferral& operator=(Deferral&&) = delete;
        Deferral(const Deferral&) = delete;
        Deferral& operator=(const Deferral&) = delete;
        ~Deferral();

      private:
        friend class InterruptCleanup;
        Deferral();

        bool held_ = true;
    };

    InterruptCleanup() = delete;

    // Starts the handling thread, once, at the program's entry before any other
    // thread exists: every thread made later inherits the blocked signals. A
    // signal the process was started with ignored (nohup, `trap '' INT`) stays
    // ignored, and no other part of the run may take it (`ignoredAtStart`).
    static void install();

    // Whether the signal was ignored when `install` looked, so that it stays
    // ignored; false before `install`.
    static bool ignoredAtStart(int signal);

    // A file or a whole directory tree to remove.
    static Registration removeOnInterrupt(const std::filesystem::path& path);

    // A process group to end: SIGTERM, a short grace, then SIGKILL.
    static Registration endOnInterrupt(pid_t processGroup);

    // A process of this program's own that shares its process group (a tool on
    // the terminal): the signal that interrupted the run is passed on to it,
    // then SIGKILL after the same grace.
    static Registration passOnInterrupt(pid_t process);

    // A move to finish without replacing: `from` is complete and must not be lost.
    // When the move fails, `from` is kept (even if also registered for removal)
    // and named on standard error.
    static Registration moveOnInterrupt(const std::filesystem::path& from, const std::filesystem::path& to);

    // Terminal settings to put back on the open terminal `terminal`.
    static Registration restoreOnInterrupt(int terminal, const termios& settings);

    // Puts `settings` back on `terminal` (as the clean-up does), dropping first
    // what was typed and not read: also what the terminal has taken in but not
    // yet passed on, which it would otherwise echo once echo is back on. Safe in
    // a signal handler; never throws. False when the terminal refused the
    // settings (a change from the background).
    static bool restoreTerminal(int terminal, const termios& settings) noexcept;

    // A line for standard error, printed last: what the run leaves unfinished
    // and how to carry on, made as a Next line is (`hintLine`): the program's
    // commands whole, the rest folded and cut.
    static Registration noticeOnInterrupt(std::string text);

    static Deferral defer();

    // One line on standard error at once, folded as `foldControls` does, in
    // plain text as the clean-up's own notices: for what the run says while it
    // waits on something outside it (another process's lock).
    static void printNotice(std::string_view text);

    // Whether an interrupt has come in: its clean-up waits for the holds under way.
    static bool interrupted();

    // For the end of the run: returns at once unless an interrupt has come in; then
    // it waits for the clean-up, which ends the process, so that the run's own exit
    // never cuts a clean-up short.
    static void awaitCleanup();
};

}  // namespace keldrow::util
