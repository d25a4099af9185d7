/*
 * Drives CliUx::failGracefully with many kinds of failure and checks the three places its result
 * goes: the error stream gets a message with a correlation ID, standard output gets an optional
 * next step, and the logger gets one entry with the level, the action and the same ID. The fixture
 * owns the console capture and a logger whose sink keeps entries in memory. Loops clear both
 * before each case, because the helpers read the whole error text and expect exactly one entry.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <regex>

#include "cli/FakeConsole.h"
#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "client/KeldrowHttpException.h"
#include "client/KeldrowUnavailableException.h"
#include "util/Errors.h"
#include "util/Log.h"

namespace keldrow::cli::console {
namespace {

using client::KeldrowHttpException;
using client::KeldrowUnavailableException;

struct LogEntry {
    spdlog::level::level_enum level;
    std::string text;
};

// Keeps log entries in memory so that a test can look at them after the call. The base class holds
// its mutex around sink_it_, but tests read `entries` directly, which relies on logging and
// reading taking place on the same thread.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<LogEntry> entries;

  protected:
    // Stores the bare payload and not the formatted line, so no time or logger name gets into the
    // comparisons. The failure's chain is not part of the payload; it is read from
    // util::attachedFailure() during the log call and added one entry per line. The newline put
    // before each entry is what lets logLine() cut the trace off again.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view that need not outlive this call, so its characters are copied.
        std::string text(msg.payload.data(), msg.payload.size());
        for (const std::string& entry : util::chainEntries(util::attachedFailure())) {
            text += "\n" + entry;
        }
        entries.push_back({msg.level, std::move(text)});
    }
    // The base class declares this pure virtual; entries are stored at once, so there is nothing
    // to flush.
    void flush_() override {}
};

// Accepts a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b. An ID made on the client has this form, which tells it from a server's ID such as
// srv-id-1.
const std::regex uuidPattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Takes the failure by value in its concrete type, because make_exception_ptr stores the static
// type of its argument; a call through a base class would slice the object and change which kind
// of failure is seen. Values that are no exceptions work too, such as the int 42 used further
// down.
template <class Failure>
std::exception_ptr failureOf(Failure failure) {
    return std::make_exception_ptr(std::move(failure));
}

// Fixes the method and URL so that cases differ only in status, server code, message and ID. The
// default ID is a usable one and is therefore expected unchanged on the screen and in the log.
KeldrowHttpException refusal(int status, std::optional<std::string> code = std::nullopt,
                             std::optional<std::string> message = std::nullopt, std::string id = "srv-id-1") {
    return KeldrowHttpException("GET", "https://pki.example/api/v1/x", status, std::move(id), std::move(code),
                                std::move(message));
}

// GoogleTest makes a new fixture object for each test, so tests share no output or entries; within
// one test they add up until cleared.
class FailureSinkTest : public ::testing::Test {
  protected:
    void fail(std::string_view action, std::exception_ptr failure) {
        CliUx::failGracefully(action, failure, logger);
    }
    // The one log line of the failure, without its trace.
    LogEntry logLine() const {
        // An ASSERT cannot stand here, since it returns without a value and this function has to
        // return one. The check for an empty list below keeps front() from being called on
        // nothing.
        EXPECT_EQ(sink->entries.size(), 1u);
        if (sink->entries.empty()) {
            return {};
        }
        LogEntry entry = sink->entries.front();
        // Without a trace find() gives npos, and substr() then keeps the whole text.
        entry.text = entry.text.substr(0, entry.text.find('\n'));
        return entry;
    }
    // The id shown in the error line.
    std::string shownId() const {
        std::smatch match;
        // The match holds iterators into this text, so it needs a name and must live until
        // match[1] has been copied out.
        const std::string err = capture.console.err();
        // Takes an ID in brackets that stands just before the closing newline. A text that ends in
        // another way gives an empty string, which the UUID checks of the callers then refuse.
        if (std::regex_search(err, match, std::regex(R"(\[correlationId=([^\]]*)\]\n$)"))) {
            return match[1];
        }
        return {};
    }

    testing::ConsoleCapture capture;
    // Has to stay declared before `logger`, which takes this pointer when it is built; members are
    // initialised in the order of their declaration. Both share ownership, so the test can go on
    // reading the entries.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    spdlog::logger logger{"keldrow.cli.command.SampleCommand", sink};
};

TEST_F(FailureSinkTest, RefusalsGetTheirMessageHintAndLogLine) {
    struct Case {
        std::string name;
        // More than an echo in the log: its wording also chooses the ending of the message and the
        // hint. With the same status 409, "Leaf revocation failed" speaks of a certificate or
        // lifecycle change, "User update failed" of a user account change and "Login failed" of a
        // requested change.
        std::string action;
        KeldrowHttpException failure;
        std::string message;
        std::string hint;
        // Follows the status in this table: the 4xx cases are warnings logged as "rejected", the
        // 5xx cases are errors logged as "failed".
        spdlog::level::level_enum level;
        std::string logLine;
    };
    // A server message is shown for the 404 and 500 cases, but fixed text replaces it for 401, 403
    // and 409, so "token expired" or "stale" must not reach the user. Known server codes come
    // before the status: PKI_FAMILY_NOT_CONFIGURED turns a 409 from CONFLICT into CONFIGURATION
    // with its own message and hint, and INTERMEDIATE_ROOT_MISMATCH replaces the message
    // "mismatch". Codes are compared with regard to case, so the lower-case one ends as an
    // ordinary conflict.
    const std::vector<Case> cases = {
        {"404 user lookup with message", "User lookup failed", refusal(404, std::nullopt, "user not found"),
         "user not found",
         "Run `keldrow users list`, review the current account state, and retry with the current identifier "
         "or "
         "version.",
         spdlog::level::warn, "cli operation rejected: action=User lookup failed reason=BACKEND_REJECTED"},
        {"401 hides the server message", "Leaf listing failed", refusal(401, std::nullopt, "token expired"),
         "Authentication failed. Sign in again and retry the request.",
         "Run `keldrow auth device` or `keldrow auth password` to recover access.", spdlog::level::warn,
         "cli operation rejected: action=Leaf listing failed reason=BACKEND_REJECTED"},
        {"401 on a user operation", "User listing failed", refusal(401, std::nullopt, "token expired"),
         "Authentication failed. Sign in again and retry the request.",
         "Review the user command inputs and current permissions before retrying.", spdlog::level::warn,
         "cli operation rejected: action=User listing failed reason=BACKEND_REJECTED"},
        {"403", "Ping failed", refusal(403, std::nullopt, "nope"),
         "You are authenticated, but you are not authorized to perform this operation.",
         "Run `keldrow auth device` or `keldrow auth password` to recover access.", spdlog::level::warn,
         "cli operation rejected: action=Ping failed reason=BACKEND_REJECTED"},
        {"409 leaf revocation", "Leaf revocation failed", refusal(409, std::nullopt, "stale"),
         "The server rejected the operation because its current state conflicts with this request; no "
         "certificate "
         "or lifecycle change was confirmed.",
         "Run `keldrow ca status`, review the current server state, and retry only with the current version "
         "or "
         "matching Root material.",
         spdlog::level::warn, "cli operation rejected: action=Leaf revocation failed reason=CONFLICT"},
        {"409 user update", "User update failed", refusal(409),
         "The server rejected the operation because the user account changed or conflicts with current "
         "account "
         "state; no user account change was confirmed.",
         "Run `keldrow users list`, review the current account state, and retry with the current identifier "
         "or "
         "version.",
         spdlog::level::warn, "cli operation rejected: action=User update failed reason=CONFLICT"},
        {"409 other", "Login failed", refusal(409),
         "The server rejected the operation because its current state conflicts with this request; no "
         "requested "
         "change was confirmed.",
         "Run `keldrow ca status`, review the current server state, and retry only with the current version "
         "or "
         "matching Root material.",
         spdlog::level::warn, "cli operation rejected: action=Login failed reason=CONFLICT"},
        {"503 without message", "Ping failed", refusal(503),
         "The backend rejected the operation (HTTP 503); no requested change was confirmed.",
         "Confirm the backend is running, run `keldrow ping`, and retry only after the server is healthy.",
         spdlog::level::err, "cli operation failed: action=Ping failed reason=BACKEND_REJECTED"},
        {"500 with message", "CA status failed", refusal(500, std::nullopt, "database down"), "database down",
         "Confirm the backend is running, run `keldrow ping`, and retry only after the server is healthy.",
         spdlog::level::err, "cli operation failed: action=CA status failed reason=BACKEND_REJECTED"},
        {"500 on user operation", "User creation failed", refusal(500),
         "The backend rejected the operation (HTTP 500); no user account change was confirmed.",
         "Confirm the backend is running, run `keldrow ping`, and retry only after the server is healthy.",
         spdlog::level::err, "cli operation failed: action=User creation failed reason=BACKEND_REJECTED"},
        {"422 on certificate operation", "Leaf generation failed", refusal(422),
         "The backend rejected the operation (HTTP 422); no certificate or lifecycle change was confirmed.",
         "Review the command inputs and run `keldrow ca status` before retrying.", spdlog::level::warn,
         "cli operation rejected: action=Leaf generation failed reason=BACKEND_REJECTED"},
        {"family not configured on 409", "CA status failed", refusal(409, "PKI_FAMILY_NOT_CONFIGURED"),
         "No active PKI family is configured for the selected scope; no certificate or lifecycle change was "
         "attempted.",
         "Configure the server-side PKI family for the selected scope, then rerun the command.",
         spdlog::level::warn, "cli operation rejected: action=CA status failed reason=CONFIGURATION"},
        {"lower-case code matches nothing", "CA status failed", refusal(409, "pki_family_not_configured"),
         "The server rejected the operation because its current state conflicts with this request; no "
         "certificate "
         "or lifecycle change was confirmed.",
         "Run `keldrow ca status`, review the current server state, and retry only with the current version "
         "or "
         "matching Root material.",
         spdlog::level::warn, "cli operation rejected: action=CA status failed reason=CONFLICT"},
        {"root mismatch", "Intermediate activation failed",
         refusal(400, "INTERMEDIATE_ROOT_MISMATCH", "mismatch"),
         "The active Intermediate is not cryptographically linked to the active Root; no certificate or "
         "lifecycle "
         "change was confirmed.",
         "Run `keldrow ca status` and `keldrow ca intermediate status` to inspect the active Root and "
         "Intermediate "
         "before retrying.",
         spdlog::level::warn,
         "cli operation rejected: action=Intermediate activation failed reason=BACKEND_REJECTED"},
        {"400 without message", "Login failed", refusal(400),
         "The server could not understand the request. Check the command syntax and documentation, then try "
         "again.",
         "Review the command inputs and run `keldrow ca status` before retrying.", spdlog::level::warn,
         "cli operation rejected: action=Login failed reason=BACKEND_REJECTED"},
        {"404 other", "Root download failed", refusal(404),
         "The requested resource was not found in the selected scope.",
         "Run `keldrow ca status` to confirm the requested Root or Intermediate exists in this scope.",
         spdlog::level::warn, "cli operation rejected: action=Root download failed reason=BACKEND_REJECTED"},
        {"404 user", "Credential state lookup failed", refusal(404),
         "The requested user account was not found in the selected server state.",
         "Run `keldrow users list`, review the current account state, and retry with the current identifier "
         "or "
         "version.",
         spdlog::level::warn,
         "cli operation rejected: action=Credential state lookup failed reason=BACKEND_REJECTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.console.clear();
        sink->entries.clear();
        fail(c.action, failureOf(c.failure));
        EXPECT_EQ(capture.console.err(), c.message + " [correlationId=srv-id-1]\n");
        // The hint goes to standard output after an empty line, apart from the message on the
        // error stream; comparing both streams whole also catches a line that lands on the wrong
        // one.
        EXPECT_EQ(capture.console.out(), "\nNext: " + c.hint + "\n");
        const LogEntry line = logLine();
        EXPECT_EQ(line.level, c.level);
        EXPECT_EQ(line.text, c.logLine + " correlationId=srv-id-1");
    }
}

// A server ID is trimmed first and then kept or replaced as a whole; it is not shortened to fit. A
// text of 128 letters passes and one of 129 does not, an inner space or an é rules the ID out, and
// the text <absent> fares no better than an empty one.
TEST_F(FailureSinkTest, OnlyAUsableServerIdIsShown) {
    struct Case {
        std::string id;
        // Without a value the server's ID must be dropped and a new UUID shown in its place.
        std::optional<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"abc.DEF_1:2-3", "abc.DEF_1:2-3"},
        {std::string(128, 'a'), std::string(128, 'a')},
        {"  padded\n", "padded"},
        {"has space", std::nullopt},
        {std::string(129, 'a'), std::nullopt},
        {"<absent>", std::nullopt},
        {"", std::nullopt},
        {"\u00e9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        capture.console.clear();
        sink->entries.clear();
        fail("Ping failed", failureOf(refusal(500, std::nullopt, std::nullopt, c.id)));
        const std::string id = shownId();
        if (c.shown) {
            EXPECT_EQ(id, *c.shown);
        } else {
            // A generated ID cannot be predicted, so only its form is checked.
            EXPECT_TRUE(std::regex_match(id, uuidPattern)) << id;
        }
        // Holds for kept and generated IDs alike: if the screen and the log had different ones, an
        // ID quoted by a user would not lead to the log entry.
        EXPECT_NE(logLine().text.find("correlationId=" + id), std::string::npos);
    }
}

TEST_F(FailureSinkTest, UnreachableServer) {
    // The values 3 and 1 cover the plural and the singular wording.
    for (int attempts : {3, 1}) {
        SCOPED_TRACE(attempts);
        capture.console.clear();
        sink->entries.clear();
        // No phase is given, and the default one is reported as a connection that was never made.
        fail("Ping failed", failureOf(KeldrowUnavailableException(attempts, nullptr)));
        const std::string id = shownId();
        EXPECT_TRUE(std::regex_match(id, uuidPattern)) << id;
        // The expected text is built around the ID just read back, so this line checks everything
        // but the ID, whose form the check above has settled.
        EXPECT_EQ(capture.console.err(),
                  std::string("Could not connect to the backend after ") + std::to_string(attempts) +
                      (attempts == 1 ? " attempt." : " attempts.") +
                      " Check that the server is running and try again. [correlationId=" + id + "]\n");
        EXPECT_EQ(capture.console.out(),
                  "\nNext: check that the backend is running, then run `keldrow ping` again.\n");
        const LogEntry line = logLine();
        // An unreachable server counts as a warning, and its log line carries the number of
        // attempts in place of a reason.
        EXPECT_EQ(line.level, spdlog::level::warn);
        EXPECT_EQ(line.text, "cli operation unavailable: action=Ping failed attempts=" +
                                 std::to_string(attempts) + " correlationId=" + id);
    }
}

// What the failure says depends on how far the request got: "could not connect"
// only without a connection; once written, that the server may have acted, in
// the words of the change the request asked for.
TEST_F(FailureSinkTest, AServerWithoutAWholeAnswerIsToldByHowFarTheRequestGot) {
    using client::RequestPhase;
    // Shared by the cases that ask for a change. `mayHave` completes the sentence "the server may
    // have ..." and `check` is printed after "Next: ", so both must read well in those places.
    auto change = std::make_shared<client::RequestChange>();
    change->mayHave = "issued a leaf certificate";
    change->check = "Run `keldrow cert list` to see whether it did.";
    const std::string healthy = "\nNext: check that the backend is running, then run `keldrow ping` again.\n";
    struct Case {
        std::string label;
        KeldrowUnavailableException failure;
        std::string shown;
        std::string next;
    };
    // In the phases NOT_CONNECTED and CONNECTED the change is left unmentioned, as the server did
    // not receive the request. From WRITTEN on, its words replace both the advice to try again and
    // the usual next step, since repeating the request could make the change twice. The flag after
    // the phase, and not the phase itself, selects "could not be read" over "No whole answer
    // arrived", as the last case shows with WRITTEN. The cases without a change keep the usual
    // advice and give their 3 attempts in brackets.
    const std::vector<Case> cases{
        {"no connection, a change",
         KeldrowUnavailableException(1, nullptr, RequestPhase::NOT_CONNECTED, false, change),
         "Could not connect to the backend after 1 attempt. Check that the server is running and try again.",
         healthy},
        {"the write broke", KeldrowUnavailableException(1, nullptr, RequestPhase::CONNECTED, false, change),
         "The connection to the backend broke before the request was sent, after 1 attempt; the server did "
         "not "
         "receive it. Check that the server is running and try again.",
         healthy},
        {"written, a change", KeldrowUnavailableException(1, nullptr, RequestPhase::WRITTEN, false, change),
         "No whole answer arrived from the backend after the request was sent, so the server may have issued "
         "a "
         "leaf certificate.",
         "\nNext: Run `keldrow cert list` to see whether it did.\n"},
        {"a status line, a change",
         KeldrowUnavailableException(1, nullptr, RequestPhase::STATUS_LINE, false, change),
         "No whole answer arrived from the backend after the request was sent, so the server may have issued "
         "a "
         "leaf certificate.",
         "\nNext: Run `keldrow cert list` to see whether it did.\n"},
        {"an unreadable head, a change",
         KeldrowUnavailableException(1, nullptr, RequestPhase::HEAD_LINES, true, change),
         "The backend's answer could not be read, so the server may have issued a leaf certificate.",
         "\nNext: Run `keldrow cert list` to see whether it did.\n"},
        {"written, a reading", KeldrowUnavailableException(3, nullptr, RequestPhase::BODY),
         "No whole answer arrived from the backend after the request was sent (3 attempts). Check that the "
         "server "
         "is running and try again.",
         healthy},
        {"an unreadable head, a reading",
         KeldrowUnavailableException(3, nullptr, RequestPhase::WRITTEN, true),
         "The backend's answer could not be read (3 attempts). Check that the server is running and try "
         "again.",
         healthy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        capture.console.clear();
        sink->entries.clear();
        // One action serves all cases, so the differences in the text come from the failure alone.
        fail("Leaf generation failed", failureOf(c.failure));
        EXPECT_EQ(capture.console.err(), c.shown + " [correlationId=" + shownId() + "]\n");
        EXPECT_EQ(capture.console.out(), c.next);
    }
}

// An exception that is also a user-facing failure, with a different text on each side: what()
// gives "Disk full." and userMessage() gives "The disk is full.", so a check can tell which of the
// two was shown.
class UnexpectedUserFailure final : public util::StateError, public failure::CliUserFacingFailure {
  public:
    UnexpectedUserFailure() : util::StateError("Disk full.") {}
    // False makes the log entry an error that says "failed", where the expected failures of the
    // same table are warnings that say "rejected".
    bool expected() const override { return false; }
    failure::CliFailureReason reason() const override { return failure::CliFailureReason::FILESYSTEM; }
    std::string userMessage() const override { return "The disk is full."; }
};

TEST_F(FailureSinkTest, UserFacingFailures) {
    // Holds a line break and more than 700 characters. Its expected text is taken from
    // CliUx::safeLine, so the case proves that the message passes through that function, not what
    // the function makes of it.
    const std::string longMessage = "line one\nline two " + std::string(700, 'x');
    struct Case {
        std::string name;
        std::string action;
        // A pointer lets one table hold failures of different classes without slicing them.
        std::exception_ptr failure;
        std::string message;
        std::string out;
        spdlog::level::level_enum level;
        std::string logStart;
    };
    // The reason in the log is the one the failure carries, not one derived from the action. A
    // blank message falls back to a text built from the action, and a blank hint counts as none:
    // standard output then stays empty, without even the leading empty line.
    const std::vector<Case> cases = {
        {"with hint", "Login failed",
         failureOf(failure::CliUserMessageException("No session was saved.",
                                                    failure::CliFailureReason::SESSION_RECOVERY,
                                                    std::optional<std::string>("run `keldrow auth device`"))),
         "No session was saved.", "\nNext: run `keldrow auth device`\n", spdlog::level::warn,
         "cli operation rejected: action=Login failed reason=SESSION_RECOVERY"},
        {"blank message, no hint", "CA create failed",
         failureOf(failure::CliUserMessageException("  ", failure::CliFailureReason::USER_INPUT)),
         "CA create failed failed", "", spdlog::level::warn,
         "cli operation rejected: action=CA create failed reason=USER_INPUT"},
        {"blank hint", "CA create failed",
         failureOf(failure::CliUserMessageException("Bad.", failure::CliFailureReason::USER_INPUT,
                                                    std::optional<std::string>(" \n"))),
         "Bad.", "", spdlog::level::warn,
         "cli operation rejected: action=CA create failed reason=USER_INPUT"},
        {"long multi-line message", "CA create failed",
         failureOf(failure::CliUserMessageException(longMessage, failure::CliFailureReason::USER_INPUT)),
         *CliUx::safeLine(longMessage, std::nullopt), "", spdlog::level::warn,
         "cli operation rejected: action=CA create failed reason=USER_INPUT"},
        {"not expected", "Leaf generation failed", failureOf(UnexpectedUserFailure()), "The disk is full.",
         "", spdlog::level::err, "cli operation failed: action=Leaf generation failed reason=FILESYSTEM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.console.clear();
        sink->entries.clear();
        fail(c.action, c.failure);
        const std::string id = shownId();
        // These failures bring no server ID, so a generated one is expected.
        EXPECT_TRUE(std::regex_match(id, uuidPattern)) << id;
        EXPECT_EQ(capture.console.err(), c.message + " [correlationId=" + id + "]\n");
        EXPECT_EQ(capture.console.out(), c.out);
        const LogEntry line = logLine();
        EXPECT_EQ(line.level, c.level);
        EXPECT_EQ(line.text, c.logStart + " correlationId=" + id);
    }
    // The capture still holds the last case, the unexpected failure, because clearing happens at
    // the start of each round. A case added after it would leave this check looking at another
    // text.
    const std::string err = capture.console.err();
    EXPECT_EQ(err.find("Disk full."), std::string::npos);
}

TEST_F(FailureSinkTest, OtherFailuresGetTheFixedTextAndKeepTheirMessageInTheLog) {
    // Here the ID follows the sentence directly and has no brackets, so shownId() would find
    // nothing and the test cuts the ID out by position.
    const std::string tail =
        " Review the command inputs and server status, then retry only after the cause is understood. "
        "Diagnostics "
        "correlation ID: ";
    struct Case {
        std::string action;
        std::exception_ptr failure;
        std::string start;
    };
    // The middle sentence depends on the action even when the failure is the same: a listing says
    // that no change was attempted, an update that none was confirmed. The int and the null
    // pointer check that failures without a message are handled too; null has to be told apart
    // before any rethrow, as std::rethrow_exception must not be given a null pointer. The action
    // "\n" is blank and is replaced by a general name.
    const std::vector<Case> cases = {
        {"User listing failed", failureOf(util::ArgumentError("secret detail")),
         "User listing failed could not be completed safely. No user account change was attempted."},
        {"User update failed", failureOf(util::ArgumentError("secret detail")),
         "User update failed could not be completed safely. No user account change was confirmed."},
        {"Leaf generation failed", failureOf(client::KeldrowClientException("secret detail")),
         "Leaf generation failed could not be completed safely. No certificate or lifecycle change was "
         "confirmed."},
        {"ca status failed", failureOf(std::runtime_error("secret detail")),
         "ca status failed could not be completed safely. No certificate or lifecycle change was confirmed."},
        {"Login failed", failureOf(util::StateError("secret detail")),
         "Login failed could not be completed safely. No requested change was confirmed."},
        {"Login failed", failureOf(42),
         "Login failed could not be completed safely. No requested change was confirmed."},
        {"Login failed", nullptr,
         "Login failed could not be completed safely. No requested change was confirmed."},
        {"\n", failureOf(util::StateError("secret detail")),
         "CLI operation could not be completed safely. No requested change was confirmed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        capture.console.clear();
        sink->entries.clear();
        fail(c.action, c.failure);
        const std::string err = capture.console.err();
        // Must be an ASSERT: substr() below throws when its start lies beyond the end of the text,
        // and this prefix check rules that out.
        ASSERT_TRUE(err.starts_with(c.start + tail)) << err;
        const std::string id = err.substr(c.start.size() + tail.size(), 36);
        EXPECT_TRUE(std::regex_match(id, uuidPattern)) << id;
        // The 36 characters of the UUID and one newline make 37, so nothing can follow the ID, and
        // "secret detail" has no place left to appear.
        EXPECT_EQ(err.size(), c.start.size() + tail.size() + 37);
        EXPECT_EQ(capture.console.out(), "");
        const LogEntry line = logLine();
        EXPECT_EQ(line.level, spdlog::level::err);
        const std::string logAction = c.action == "\n" ? "cli operation" : c.action;
        EXPECT_EQ(line.text,
                  "cli operation failed unexpectedly: action=" + logAction + " correlationId=" + id);
    }
}

TEST_F(FailureSinkTest, TheLogLineCarriesTheFailureChain) {
    std::exception_ptr cause = failureOf(util::StateError("socket closed"));
    // Wraps one failure in another, which gives a chain of two entries to look for.
    fail("Ping failed", failureOf(util::CausedStateError("request failed", cause)));
    ASSERT_EQ(sink->entries.size(), 1u);
    // Reads the raw entry, because logLine() would cut off the very part under test.
    const std::string& text = sink->entries.front().text;
    // The leading newline in the expected text shows that the chain starts on a line of its own,
    // below the log line. The outer failure comes first and its cause after it, each with its full
    // type name.
    EXPECT_NE(
        text.find("\nkeldrow::util::CausedStateError: request failed\nCaused by: keldrow::util::StateError: "
                  "socket closed"),
        std::string::npos)
        << text;
    EXPECT_EQ(capture.console.err().find("socket closed"), std::string::npos);
}

TEST_F(FailureSinkTest, WithoutEmojiTheTextsStayTheSame) {
    // This run without emoji gives the texts to compare with. It needs a failure with a fixed
    // server ID: a generated one would differ between the two runs and break the comparison.
    fail("Ping failed", failureOf(refusal(503)));
    const std::string plainErr = capture.console.err();
    const std::string plainOut = capture.console.out();
    capture.console.clear();
    capture.withEmoji();
    fail("Ping failed", failureOf(refusal(503)));
    EXPECT_EQ(capture.console.err(), "\u274C " + plainErr);
    // `plainOut` begins with the newline of the empty line, and the symbol belongs after it. So
    // that newline is written first and substr(1) drops it from the old text: "\nNext: ..."
    // becomes a newline, the symbol, two spaces and "Next: ...".
    EXPECT_EQ(capture.console.out(), "\n\U0001F58A\uFE0F  " + plainOut.substr(1));
}

}  // namespace
}  // namespace keldrow::cli::console
