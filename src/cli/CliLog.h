#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace keldrow::cli {

// The program's log file and its line format:
//   2024-03-05 14:07:09,123 localhost keldrow[4711] WARN  [kel.cli.CliUx] (main) message
// followed, for a line with an attached failure (util::logFailure), by the
// failure's trace. The message and each entry of the trace are `safeLine`s:
// a line break in a message never starts a line of its own.
class CliLog {
  public:
    // 10 MiB per file and five backups; an existing file is appended to, not rotated.
    static constexpr std::size_t maxFileSize = 10 * 1024 * 1024;
    static constexpr std::size_t backups = 5;

    // Creates `cliHome`/log and attaches `cliHome`/log/cli.log to the process sink
    // that every logger writes to. Returns the file's path. Fails with
    // util::StateError, whose message is `unwritableNotice`, when the directory
    // or the file cannot be opened; the lines of failures and warnings then go
    // to standard error, as they do once the file fails a write or a flush
    // (which never ends the run: it is said once and the file dropped).
    static std::filesystem::path open(const std::filesystem::path& cliHome, std::string hostName,
                                      std::string processName);

    // What the run says once when the log file cannot be written.
    static std::string unwritableNotice(const std::filesystem::path& file, std::string_view cause);

    // Flushes the file.
    static void flush();
    // Flushes and detaches the file; later lines go nowhere.
    static void close();

    // A message or an entry of a trace as one line of the file: every run of
    // hidden controls (util::isHiddenControl: line breaks, ESC, bidirectional
    // marks...) one space, malformed bytes U+FFFD, and a text longer than
    // `lineLimit` UTF-16 units cut there and ended with "…".
    static std::string safeLine(std::string_view text);
    static constexpr std::size_t lineLimit = 2048;

    // The formatter of the line format above.
    static std::unique_ptr<spdlog::formatter> formatter(std::string hostName, std::string processName);

    // Each dotted segment but the last cut to its first three characters
    // ("keldrow.cli.config.CliConnectionStore" -> "kel.cli.con.CliConnectionStore").
    static std::string shortenCategory(std::string_view category);
};

}  // namespace keldrow::cli
