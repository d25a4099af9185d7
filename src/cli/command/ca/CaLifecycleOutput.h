#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "cli/failure/CliConfirmedChangeException.h"
#include "util/Instant.h"
#include "util/PrintedCommand.h"
#include "util/Uuid.h"

namespace keldrow::cli::command::ca {

// The console pieces the server CA commands share: the lifecycle warning block,
// the end of a failed lifecycle change, and value texts.
class CaLifecycleOutput {
  public:
    CaLifecycleOutput() = delete;

    struct WarningRow {
        std::string_view label;
        std::string_view value;
    };
    // The warning line, an empty line, the section and its three warning rows,
    // an empty line.
    static void warningBlock(std::string_view warning, std::string_view section, const WarningRow (&rows)[3]);

    // What a refused change says when the server's state moved on (HTTP 409).
    struct Conflict {
        std::string_view logPrefix;    // "... conflict: correlationId=" without the id
        std::string_view warning;      // what did not happen
        std::string_view nextCommand;  // the "command" row
    };
    // A 409 refusal becomes the conflict warning with its log line and rows, and
    // the run fails; everything else goes to the failure sink as "<action> failed".
    static void handleFailure(std::string_view action, std::exception_ptr failure, const Conflict& conflict,
                              spdlog::logger& log) noexcept;

    // How to find out what the server did with a request about an Intermediate.
    static constexpr std::string_view intermediateCheck =
        "Run `keldrow ca intermediate status` to see whether it did.";
    // What the server may have done with an Intermediate request or an
    // activation whose answer did not arrive.
    static constexpr std::string_view requestCreated = "created an Intermediate request";
    static constexpr std::string_view activated = "activated the signed Intermediate";

    // The texts of one lifecycle command (retire or revoke of a Root or an
    // Intermediate).
    struct Wording {
        std::string_view warning;
        std::string_view section;
        WarningRow rows[3];
        std::string_view action;
        std::string_view spinner;
        std::string_view success;
        std::string_view statusRow;   // "familyStatus" or "status"
        std::string_view timeRow;     // "retiredAt" or "revokedAt"
        std::string_view versionRow;  // "rootVersion" or "version"
        std::string_view defaultReason;
        Conflict conflict;
        std::string_view logCategory;
        bool showsExpectedVersions;
        std::string_view done;  // "retired" or "revoked", as the server may have done it
    };

    // What a change answered, with the versions it sent.
    struct Outcome {
        std::optional<util::Uuid> id;
        std::optional<std::string> status;
        std::optional<util::Instant> endedAt;
        std::int64_t expectedVersion = 0;
        std::int64_t expectedFamilyVersion = 0;
        std::int64_t version = 0;
        std::int64_t familyVersion = 0;
    };

    // The success line and the rows of the outcome.
    static void printOutcome(const Wording& wording, const Outcome& outcome);

    // An Intermediate request the server created, left pending when a local
    // step after it fails: `unfinished` says what was not done here, `another`
    // what the operator should not start again before reviewing it, `status`
    // the `keldrow ca intermediate status` command of the run's server and
    // scope. The server's id is named only when it is a UUID, as the server
    // wrote it.
    static failure::CliConfirmedChange createdIntermediateRequest(const std::optional<std::string>& requestId,
                                                                  std::string unfinished,
                                                                  std::string_view another,
                                                                  const util::PrintedCommand& status);

    // The id of a created request, checked as a UUID before anything names it
    // or a file name is made of it, and then used as the server wrote it (in
    // rows, the manifest and commands alike); fails with a
    // CliUserMessageException otherwise, which the change above names.
    static std::string checkedRequestId(const std::optional<std::string>& requestId);

    static void emptyLine();
    static std::optional<std::string> instantText(const std::optional<util::Instant>& instant);
};

}  // namespace keldrow::cli::command::ca
