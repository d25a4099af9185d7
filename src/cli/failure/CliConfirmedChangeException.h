#pragma once

#include <exception>
#include <optional>
#include <string>

#include "cli/failure/CliUserFacingFailure.h"
#include "util/Errors.h"
#include "util/InterruptCleanup.h"

namespace keldrow::cli::failure {

// A change the server confirmed (a leaf issued, an Intermediate request
// created), or one the run made itself (a CA added to a trust store), which a
// command holds from then on: a local step that fails after it must not be
// reported as if nothing had been confirmed.
struct CliConfirmedChange {
    // What the server did: "The server issued leaf certificate <id>".
    std::string change;
    // What was left undone here: "its artifacts were not saved".
    std::string unfinished;
    // How to carry on without repeating the change.
    std::string nextAction;
    // Logged when the local failure has no reason of its own.
    CliFailureReason reason = CliFailureReason::INTERNAL;
};

// The failure of a local step after a confirmed change. The sink shows the
// change and how to carry on, and the local failure's own message only when
// that failure is meant for the user; the local failure is the cause, so the
// log line holds the change and the local message alike. Logged at ERROR.
class CliConfirmedChangeException : public util::StateError,
                                    public std::nested_exception,
                                    public CliUserFacingFailure {
  public:
    CliConfirmedChangeException(CliConfirmedChange change, std::exception_ptr localFailure);

    // The failure to hand to the sink: `failure` reported against the change
    // once there is one, else `failure` unchanged.
    static std::exception_ptr against(const std::optional<CliConfirmedChange>& change,
                                      std::exception_ptr failure);

    // Held while the change is unfinished: an interrupt of the run names it on
    // standard error, with how to carry on.
    static util::InterruptCleanup::Registration namedOnInterrupt(const CliConfirmedChange& change);

    bool expected() const override { return false; }
    std::optional<std::string> nextAction() const override { return change_.nextAction; }
    CliFailureReason reason() const override { return reason_; }
    std::string userMessage() const override { return userMessage_; }

  private:
    CliConfirmedChange change_;
    CliFailureReason reason_;
    std::string userMessage_;
};

}  // namespace keldrow::cli::failure
