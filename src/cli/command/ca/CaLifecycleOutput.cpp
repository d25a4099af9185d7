/*
 * Turns the results and failures of CA changes into console output, and checks the request ids a
 * server returns. printOutcome shows a change that succeeded, while handleFailure separates a 409
 * refusal from other errors and words it as a conflict. The two functions for created Intermediate
 * requests share requestUuid, so an id is used only after it parses as a UUID. Nothing is kept
 * between calls.
 */
#include "cli/command/ca/CaLifecycleOutput.h"

#include "cli/console/CliConsole.h"
#include "cli/console/CliUx.h"
#include "cli/failure/CliUserMessageException.h"
#include "client/KeldrowHttpException.h"

namespace keldrow::cli::command::ca {

void CaLifecycleOutput::emptyLine() {
    console::processConsole().write(console::CliStream::OUT, "\n");
}

std::optional<std::string> CaLifecycleOutput::instantText(const std::optional<util::Instant>& instant) {
    return instant ? std::optional<std::string>(instant->toString()) : std::nullopt;
}

void CaLifecycleOutput::printOutcome(const Wording& wording, const Outcome& outcome) {
    console::CliUx::success(wording.success);
    console::CliUx::row("issuanceId",
                        outcome.id ? std::optional<std::string>(outcome.id->toString()) : std::nullopt);
    console::CliUx::row(wording.statusRow, console::CliUx::humanStatus(outcome.status));
    console::CliUx::row(wording.timeRow, instantText(outcome.endedAt));
    // The versions sent come before the versions answered: with 3 sent and 4 answered, the
    // expectedVersion row shows 3 and the later version row shows 4.
    if (wording.showsExpectedVersions) {
        console::CliUx::row("expectedVersion", std::to_string(outcome.expectedVersion));
        console::CliUx::row("expectedFamilyVersion", std::to_string(outcome.expectedFamilyVersion));
    }
    console::CliUx::row(wording.versionRow, std::to_string(outcome.version));
    console::CliUx::row("familyVersion", std::to_string(outcome.familyVersion));
}

void CaLifecycleOutput::warningBlock(std::string_view warning, std::string_view section,
                                     const WarningRow (&rows)[3]) {
    console::CliUx::warn(warning);
    emptyLine();
    console::CliUx::section(section);
    for (const WarningRow& row : rows) {
        console::CliUx::warnRow(row.label, row.value);
    }
    emptyLine();
}

void CaLifecycleOutput::handleFailure(std::string_view action, std::exception_ptr failure,
                                      const Conflict& conflict, spdlog::logger& log) noexcept {
    // std::rethrow_exception requires a non-null pointer, so a null failure goes to the failure
    // sink directly.
    if (!failure) {
        console::CliUx::failGracefully(std::string(action) + " failed", failure, log);
        return;
    }
    // Two nested blocks are needed because an exception thrown inside a handler is not caught by
    // its sibling handlers. The outer block receives refusals other than 409, failures of other
    // types, and errors raised while the conflict is being reported. The function is noexcept, so
    // an exception that escaped would terminate the process.
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const client::KeldrowHttpException& refusal) {
            // The exception type is final: this matches it exactly, no subtype.
            if (refusal.statusCode() != 409) {
                throw;
            }
            log.warn("{}{}", conflict.logPrefix, refusal.correlationId());
            console::CliUx::conflict(conflict.warning);
            console::CliUx::row("correlationId", refusal.correlationId());
            console::CliUx::row("command", conflict.nextCommand);
        }
    } catch (...) {
        console::CliUx::failGracefully(std::string(action) + " failed", std::current_exception(), log);
    }
}

namespace {

// The id as the server wrote it, when it is a UUID.
std::optional<std::string> requestUuid(const std::optional<std::string>& requestId) {
    if (!requestId) {
        return std::nullopt;
    }
    try {
        // Parsing is only a test and its result is dropped; the caller gets the server's own
        // spelling.
        util::Uuid::parse(*requestId);
        return requestId;
    } catch (const util::ArgumentError&) {
        return std::nullopt;
    }
}

}  // namespace

failure::CliConfirmedChange CaLifecycleOutput::createdIntermediateRequest(
    const std::optional<std::string>& requestId, std::string unfinished, std::string_view another,
    const util::PrintedCommand& status) {
    // A missing or malformed id does not stop the message: it then speaks of "an Intermediate
    // request" and "the pending requests", and the bad text is not shown.
    const auto id = requestUuid(requestId);
    const std::string request = id ? "pending request " + *id : "the pending requests";
    return failure::CliConfirmedChange{
        .change = id ? "The server created Intermediate request " + *id
                     : "The server created an Intermediate request",
        .unfinished = std::move(unfinished),
        .nextAction =
            "Run " + status.quoted() + " to review " + request + " before " + std::string(another) + ".",
        .reason = failure::CliFailureReason::CERTIFICATE_MATERIAL,
    };
}

std::string CaLifecycleOutput::checkedRequestId(const std::optional<std::string>& requestId) {
    if (const auto id = requestUuid(requestId)) {
        return *id;
    }
    throw failure::CliUserMessageException("The server's answer named no valid Intermediate request id.",
                                           failure::CliFailureReason::BACKEND_REJECTED);
}

}  // namespace keldrow::cli::command::ca
