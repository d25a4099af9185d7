#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "cli/console/CliConsole.h"
#include "util/PrintedCommand.h"
#include "util/Text.h"

namespace keldrow::cli::console {

// The console output of every command: status lines with their emoji prefixes,
// sections and aligned label/value rows, words for codes and keys, the spinner
// around long work, and `failGracefully`, the one place where a failure becomes
// console lines and a log line. Information goes to standard output, errors to
// standard error, UTF-8, "\n" line ends.
//
// Emoji are printed only when TERM is not "dumb" and the process has an
// interactive console; otherwise the decoration that opens a status line, a
// section title or a spinner's label is left out (`terminalText`), and nothing
// after it: a value or a command in the line keeps every character it has.
//
// Any printed text may hold outside data (a server's answer, a certificate
// field, a file a person edited), so every text these operations print is made
// one safe line first (`safeLine`): a terminal must never act on control
// characters from outside. Only `infoLines` and `errorLines` keep line breaks,
// each line made safe on its own, and `next` keeps the commands of a hint
// whole. What is stored is never changed, only what is printed.
class CliUx {
  public:
    CliUx() = delete;

    static void info(std::string_view text);
    static void success(std::string_view text);
    static void warn(std::string_view text);
    // A warning that the asked-for change was not applied (a 409 on a lifecycle
    // command): printed as `warn`, and the run ends with status 1.
    static void conflict(std::string_view text);
    static void error(std::string_view text);
    // An error line naming a correlation id: the text, then " [correlationId=" +
    // the id + "]". Each is made safe on its own, so that a cut text keeps the id.
    static void error(std::string_view text, std::string_view correlationId);
    // As `info`, with the text's line breaks kept (a PEM block shown as one
    // information line): each line made safe on its own.
    static void infoLines(std::string_view text);
    // The text on standard error with neither prefix nor emoji, its line breaks
    // kept and each line made safe: what the frame prints of a failure that
    // reached it outside a command's sink.
    static void errorLines(std::string_view text);
    // The trace of a failure on standard error as the log shows it
    // (util::chainEntries), `lead` before its first line: each entry one safe
    // line, so that a line break in a failure's message starts no line.
    static void errorTrace(std::string_view lead, const std::exception& failure);
    // A bare line end on standard output: no prefix, nothing else.
    static void emptyLine();
    // An empty line, then `info` of "Next: " and the text as util::hintLine
    // makes it: the program's own commands (between backquotes, starting with
    // "keldrow ", each word quoted by util::shellWord) printed whole, so that the
    // printed line runs as meant; everything else, backquotes in a server's
    // text too, folded and cut as `safeLine` does, each run between two
    // commands on its own.
    static void next(std::string_view text);
    // The title, then a line of "-" as long as the printed title (at least one).
    static void section(std::string_view title);
    // "  " + the key's label and ":" padded to 24 UTF-16 units + " " + the display
    // value; an absent value shows "<none>". Label and value are made safe.
    static void row(std::string_view key, std::optional<std::string_view> value);
    // As `row`, with a warning sign before the value when emoji are printed.
    static void warnRow(std::string_view key, std::optional<std::string_view> value);
    // As `row`, with a command to run as the value, printed whole as
    // util::hintLine prints the commands of a hint (up to util::noticeTextLimit),
    // so that the printed row runs as meant.
    static void commandRow(std::string_view key, const util::PrintedCommand& command);

    // "<none>" for nothing or a blank text, else the words of the code
    // ("PENDING_ACTIVATION" -> "Pending Activation").
    static std::string humanStatus(std::optional<std::string_view> value);

    // The display name of a built-in role ("role_admin" -> "Administrator");
    // any other code as `humanStatus`.
    static std::string humanRole(std::optional<std::string_view> code);

    // Runs `work` on the calling thread while a spinner draws `label` on standard
    // output, then prints the finished line (also when the work failed) and
    // returns the work's value or lets its failure pass unchanged. Frames are
    // drawn only when standard output is a terminal that can erase a line (TERM
    // not "dumb"); a file or a pipe gets the finished line alone.
    template <class Work>
    static auto withSpinner(std::string_view label, Work&& work) -> std::invoke_result_t<Work&>;

    // Prints the failure of `action` (a phrase like "Leaf listing failed") and
    // writes one line to `log`; see CliUxFailures.cpp. A null failure is treated
    // as an unexpected one. Never throws.
    static void failGracefully(std::string_view action, std::exception_ptr failure,
                               spdlog::logger& log) noexcept;

    // Whether this run reported a failure (through `failGracefully` or
    // `conflict`); the frame turns it into exit status 1.
    static bool runFailed();
    static void markRunFailed();
    static void resetRunStatus();

    // The pieces the lines above are made of.
    static bool supportsEmoji(CliStream stream);
    static std::string terminalText(std::string_view text, bool emoji);
    static std::string terminalText(std::string_view text, CliStream stream);
    // One clean line of a text that came from outside: malformed UTF-8 bytes as
    // U+FFFD, each run of hidden controls (util::isHiddenControl: C0, DEL and C1,
    // which terminals act on, line separators, and the invisible format
    // characters that reorder or hide text) made one space, trimmed, and a text longer than
    // 512 UTF-16 units cut to 512 plus "…" (never inside a character); the fallback
    // for a text that is blank before or after that.
    static std::optional<std::string> safeLine(std::optional<std::string_view> text,
                                               std::optional<std::string_view> fallback);
    static std::string displayLabel(std::string_view key);
    // "<none>" for nothing or a blank value, a date or an ISO-8601 instant in
    // words, anything else as `safeLine` makes it ("<none>" when nothing is left).
    static std::string displayValue(std::optional<std::string_view> value);
    static std::string formatSegment(std::string_view segment);
    static std::string formatWord(std::string_view word);

    static constexpr std::string_view none = "<none>";
    static constexpr std::size_t labelWidth = 24;
    static constexpr std::size_t safeLineLimit = util::outsideTextLimit;

    // Whether a spinner draws frames: standard output is a terminal whose TERM
    // is not "dumb" (unset passes).
    static bool drawsFrames();

    // One spinner per `withSpinner` call: with `frames`, a thread that redraws
    // the label every 120 ms until `stop`, which waits at most 250 ms for it and
    // erases the whole line before the finished line. Without, no thread is
    // started and `stop` prints the finished line alone.
    class Spinner {
      public:
        Spinner(std::string label, bool emoji, bool frames);
        ~Spinner();
        Spinner(const Spinner&) = delete;
        Spinner& operator=(const Spinner&) = delete;

        void start();
        void stop() noexcept;

        static constexpr std::chrono::milliseconds frameInterval{120};
        static constexpr std::chrono::milliseconds stopTimeout{250};

      private:
        struct State;
        std::string label_;
        bool emoji_;
        bool frames_;
        std::shared_ptr<State> state_;
        std::thread thread_;
        bool started_ = false;
    };
};

template <class Work>
auto CliUx::withSpinner(std::string_view label, Work&& work) -> std::invoke_result_t<Work&> {
    Spinner spinner{std::string(label), supportsEmoji(CliStream::OUT), drawsFrames()};
    spinner.start();
    struct StopOnExit {
        Spinner& spinner;
        ~StopOnExit() { spinner.stop(); }
    } stopOnExit{spinner};
    return work();
}

}  // namespace keldrow::cli::console
