/*
 * Turns a local failure that follows a confirmed change into one exception whose text names the
 * change first. The exception text and the interrupt notice both start from the same "<change>,
 * but <unfinished>" sentence, so they report the change alike. A cause meant for the user lends
 * its own reason and message; otherwise the change's reason stands.
 */
#include "cli/failure/CliConfirmedChangeException.h"

namespace keldrow::cli::failure {

namespace {

const CliUserFacingFailure* userFacing(std::exception_ptr failure) {
    if (!failure) {
        return nullptr;
    }
    // An exception_ptr cannot be asked for its type, so the failure is rethrown and sorted by the
    // catch clauses.
    try {
        std::rethrow_exception(failure);
    } catch (const CliUserFacingFailure& shown) {
        return &shown;
    } catch (...) {
        return nullptr;
    }
}

std::string summary(const CliConfirmedChange& change) {
    return change.change + ", but " + change.unfinished;
}

}  // namespace

CliConfirmedChangeException::CliConfirmedChangeException(CliConfirmedChange change,
                                                         std::exception_ptr localFailure)
    : util::StateError(summary(change)),
      std::nested_exception(util::nestedCause(localFailure)),
      change_(std::move(change)),
      reason_(change_.reason),
      userMessage_(std::string(what()) + ".") {
    // The exception object lives as long as `localFailure` does.
    if (const CliUserFacingFailure* shown = userFacing(localFailure)) {
        reason_ = shown->reason();
        userMessage_ += " " + shown->userMessage();
    } else {
        userMessage_ += " The cause is in the log under this correlation id.";
    }
}

std::exception_ptr CliConfirmedChangeException::against(const std::optional<CliConfirmedChange>& change,
                                                        std::exception_ptr failure) {
    if (!change) {
        return failure;
    }
    // Copies the change, so the caller's optional stays filled and can serve a later failure too.
    return std::make_exception_ptr(CliConfirmedChangeException(*change, failure));
}

util::InterruptCleanup::Registration CliConfirmedChangeException::namedOnInterrupt(
    const CliConfirmedChange& change) {
    return util::InterruptCleanup::noticeOnInterrupt(summary(change) + ". " + change.nextAction);
}

}  // namespace keldrow::cli::failure
