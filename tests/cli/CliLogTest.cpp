/*
 * Checks the shape of log lines and the handling of the log file. The format tests send a record
 * through the formatter into a string, using a logger of their own, and compare the text. The file
 * tests open the process-wide log in a temporary directory, write through util::logger and flush
 * before they look at the result. That log outlives a single test, so a test that opens it also
 * closes it.
 */
#include "cli/CliLog.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/FakeConsole.h"
#include "cli/console/CliConsole.h"
#include "support/TempDirectory.h"
#include "util/Errors.h"
#include "util/Log.h"

namespace keldrow::cli {
namespace {

TEST(CliLogTest, ShortensEachSegmentButTheLast) {
    // Segments are split at dots and cut to three characters, while the last is kept whole. "::"
    // does not split, so console::CliUx is one last segment; "io" is already short, and the empty
    // segment in a..b stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"keldrow.cli.config.CliConnectionStore", "kel.cli.con.CliConnectionStore"},
        {"keldrow.cli.console::CliUx", "kel.cli.console::CliUx"},
        {"io.x", "io.x"},
        {"Single", "Single"},
        {"a..b", "a..b"},
    };
    for (const auto& [category, expected] : cases) {
        SCOPED_TRACE(category);
        EXPECT_EQ(CliLog::shortenCategory(category), expected);
    }
}

std::string formatted(spdlog::level::level_enum level, const std::string& category,
                      const std::string& message) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    sink->set_formatter(CliLog::formatter("localhost", "keldrow"));
    spdlog::logger log(category, sink);
    // A new spdlog logger starts at info, so trace and debug records would be dropped without
    // this.
    log.set_level(spdlog::level::trace);
    // The message is passed as an argument, so braces in it are not read as format fields.
    log.log(level, "{}", message);
    return out.str();
}

TEST(CliLogTest, LinesFollowTheLogFormat) {
    const std::string pid = std::to_string(::getpid());
    const std::vector<std::pair<spdlog::level::level_enum, std::string>> levels = {
        {spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"}, {spdlog::level::info, "INFO "},
        {spdlog::level::warn, "WARN "},  {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "FATAL"},
    };
    for (const auto& [level, name] : levels) {
        SCOPED_TRACE(name);
        const std::string line = formatted(level, "keldrow.cli.config.CliConnectionStore", "hello world");
        // regex_match has to cover the whole line, newline included. Level names fill five
        // columns, which is why INFO and WARN carry a trailing space.
        const std::regex format(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} localhost keldrow\[)" + pid +
                                R"(\] )" + name +
                                R"( \[kel\.cli\.con\.CliConnectionStore\] \(main\) hello world\n)");
        EXPECT_TRUE(std::regex_match(line, format)) << line;
    }
}

TEST(CliLogTest, ThreadNames) {
    EXPECT_EQ(util::currentThreadName(), "main");
    std::string unnamed;
    std::string named;
    // Names belong to threads, so the lambda reads, sets and formats on the new thread; join()
    // makes both strings ready before they are checked.
    std::thread([&] {
        unnamed = util::currentThreadName();
        util::nameCurrentThread("keldrow-cli-spinner");
        named = formatted(spdlog::level::info, "a.B", "x");
    }).join();
    EXPECT_TRUE(unnamed.starts_with("thread-")) << unnamed;
    EXPECT_TRUE(named.ends_with(" [a.B] (keldrow-cli-spinner) x\n")) << named;
}

// The lines of a formatted record after the time stamp and the fixed fields.
std::vector<std::string> recordLines(const std::string& formatted) {
    // Lines without a record header, such as those of a failure's trace, come back with "| " in
    // front, so a test can see which lines began a record. A forged header on a line of its own
    // would show up as an extra entry without that mark.
    std::vector<std::string> lines;
    std::istringstream in(formatted);
    const std::regex record(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} localhost keldrow\[\d+\] .{5} \[a\.B\] \(main\) (.*))");
    for (std::string line; std::getline(in, line);) {
        std::smatch message;
        lines.push_back(std::regex_match(line, message, record) ? message[1].str() : "| " + line);
    }
    return lines;
}

std::string formattedWithFailure(const std::string& message, std::exception_ptr failure) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    sink->set_formatter(CliLog::formatter("localhost", "keldrow"));
    spdlog::logger log("a.B", sink);
    // A null failure gives a plain line with nothing after it.
    util::logFailure(log, spdlog::level::warn, message, failure);
    return out.str();
}

TEST(CliLogTest, AttachedFailureFollowsTheMessage) {
    const auto failure = std::make_exception_ptr(util::StateError("broken"));
    EXPECT_EQ(recordLines(formattedWithFailure("cli operation failed", failure)),
              (std::vector<std::string>{"cli operation failed", "| keldrow::util::StateError: broken"}));
    EXPECT_EQ(recordLines(formattedWithFailure("plain", nullptr)), std::vector<std::string>{"plain"});
    // Attached to that line only.
    EXPECT_EQ(recordLines(formatted(spdlog::level::info, "a.B", "next")), std::vector<std::string>{"next"});
}

// Outside text in a message or in a failure's message (an archive's member
// name, a server's id) never starts a line, never steers whoever reads the
// file in a terminal, and never makes a line without end.
TEST(CliLogTest, OutsideTextStaysOnTheLineThatQuotesIt) {
    const std::string forged =
        "\n2026-01-01 00:00:00,000 localhost keldrow[1] INFO  [kel.cli.X] (main) forged";
    // Left in, the newline would put a complete record header at the start of a line. U+202E
    // reverses the display order of what follows, so gpj.exe would read as exe.jpg.
    const std::string member = "leaf-\x1b[2J\u202egpj.exe" + forged;
    const auto failure = std::make_exception_ptr(
        util::ArgumentError("leaf artifact output directory already exists: /out/" + member + "\r\n\u2028x"));
    // The lone byte 0xff is not valid UTF-8 and comes out as U+FFFD instead of a space.
    const std::vector<std::string> lines =
        recordLines(formattedWithFailure("cli operation failed: name=" + member + "\xff", failure));
    // Each run of unwanted characters becomes a single space: one for the escape character, one
    // for U+202E and one for the newline. The \r\n and U+2028 in the failure's message likewise
    // shrink to one space before the x.
    const std::string folded =
        "leaf- [2J gpj.exe 2026-01-01 00:00:00,000 localhost keldrow[1] INFO  [kel.cli.X] "
        "(main) forged";
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "cli operation failed: name=" + folded + "\uFFFD",
                  "| keldrow::util::ArgumentError: leaf artifact output directory already exists: /out/" +
                      folded + " x",
              }));

    const std::string id(6000, 'c');
    const std::string line =
        formatted(spdlog::level::info, "a.B", "leaf already revoked: correlationId=" + id);
    const std::string cut = "leaf already revoked: correlationId=" + id;
    // The limit applies to the message without its header, and the ellipsis comes on top of it.
    EXPECT_EQ(recordLines(line), std::vector<std::string>{cut.substr(0, CliLog::lineLimit) + "\u2026"});
}

TEST(CliLogTest, OpenCreatesTheDirectoryAndAppends) {
    const keldrow::testing::TempDirectory temporary;
    const auto home = temporary / "home";
    std::filesystem::create_directories(home / "log");
    // The temporary stream is closed at the end of this statement, so the line is in the file
    // before open() runs.
    std::ofstream(home / "log" / "cli.log") << "earlier line\n";

    const auto file = CliLog::open(home, "localhost", "keldrow");
    EXPECT_EQ(file, home / "log" / "cli.log");
    util::logger("keldrow.cli.CliLogTest")->info("opened");
    // Without the flush the new line could still be in a buffer when the file is read.
    CliLog::flush();

    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str().starts_with("earlier line\n")) << text.str();
    EXPECT_NE(text.str().find(" INFO  [kel.cli.CliLogTest] (main) opened\n"), std::string::npos)
        << text.str();
    EXPECT_FALSE(std::filesystem::exists(home / "log" / "cli.1.log"));

    // A second open replaces the first file.
    const auto other = home / "other";
    CliLog::open(other, "localhost", "keldrow");
    EXPECT_TRUE(std::filesystem::is_directory(other / "log"));
    // The temporary directory is destroyed at the end of the scope, so the log is closed while its
    // file still has a place.
    CliLog::close();
}

TEST(CliLogTest, OpenFailsWhenTheDirectoryCannotBeMade) {
    const keldrow::testing::TempDirectory temporary;
    const auto blocker = temporary / "a-file";
    std::ofstream(blocker) << "a file, not a directory";
    EXPECT_THROW(CliLog::open(blocker, "localhost", "keldrow"), util::StateError);
    // A failed open still leaves logging usable, as the next test shows by writing after one, so
    // it is closed here too.
    CliLog::close();
}

// A log file that cannot be written, from the start or from a write on,
// never ends the run: that is said once, and the lines of failures and
// warnings go to standard error with their chains, an entry shown once.
TEST(CliLogTest, ALogThatCannotBeWrittenGoesToTheConsoleAndEndsNothing) {
    const keldrow::testing::TempDirectory temporary;
    const std::filesystem::path home = temporary / "home";
    std::filesystem::create_directories(home / "log");
    // On Linux, /dev/full can be opened like a file but refuses writes with "No space left on
    // device", so open() succeeds and the failure comes later.
    std::filesystem::create_symlink("/dev/full", home / "log" / "cli.log");
    const auto blocker = home / "blocker";
    std::ofstream(blocker) << "a file, not a directory";
    const auto file = home / "log" / "cli.log";

    const std::vector<std::pair<const char*, std::function<void()>>> ways = {
        {"a write fails", [&] { CliLog::open(home, "localhost", "keldrow"); }},
        {"the file cannot be opened",
         [&] { EXPECT_THROW(CliLog::open(blocker, "localhost", "keldrow"), util::StateError); }},
    };
    for (const auto& [name, open] : ways) {
        SCOPED_TRACE(name);
        keldrow::testing::FakeConsole console;
        // Put in place before open() so that a notice about the file is captured; a new console
        // for each way keeps the texts apart.
        const console::ScopedConsole scoped(console);
        open();
        const auto log = util::logger("keldrow.cli.CliLogTest");
        log->info("an ordinary line");
        const util::CausedStateError failure(
            "Unable to save CLI connection configuration at /home/a/config.json",
            std::make_exception_ptr(std::runtime_error("No space left on device [/home/a/config.json]")));
        util::logFailure(*log, spdlog::level::err, "could not be saved: path=/home/a/config.json",
                         std::make_exception_ptr(failure));
        // make_exception_ptr copies the failure, so this is a separate exception object with the
        // same content. Its chain was printed with the line above and is left out here.
        util::logFailure(*log, spdlog::level::warn, "cli operation rejected: action=X",
                         std::make_exception_ptr(failure));
        CliLog::flush();
        EXPECT_NO_THROW(CliLog::close());

        const std::string err = console.err();
        const std::string lines =
            "keldrow: ERROR could not be saved: path=/home/a/config.json\n"
            "keldrow:   keldrow::util::CausedStateError: Unable to save CLI connection configuration at "
            "/home/a/config.json\n"
            "keldrow:   Caused by: std::runtime_error: No space left on device [/home/a/config.json]\n"
            "keldrow: WARN cli operation rejected: action=X\n";
        EXPECT_TRUE(err.ends_with(lines)) << err;
        EXPECT_EQ(err.find("an ordinary line"), std::string::npos) << err;
        // The notice belongs to the failing write alone; when open() throws, the caller has been
        // told already and the console shows just the lines.
        if (std::string(name) == "a write fails") {
            EXPECT_TRUE(err.starts_with("keldrow: The log file " + file.string() +
                                        " cannot be written (Failed flush to file " + file.string() +
                                        ": No space left on device); the run goes on without it, and its "
                                        "failures are shown here.\n" +
                                        lines))
                << err;
        } else {
            EXPECT_EQ(err, lines);
        }
    }
}

}  // namespace
}  // namespace keldrow::cli
