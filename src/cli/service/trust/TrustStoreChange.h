#pragma once

#include <functional>
#include <string>

namespace keldrow::cli::service::trust {

// Runs a change of a trust store outside keldrow and the check after it as one
// step for an interrupt (bounded by the runner's time-out for the tools it
// runs): the tool that writes the store is never cut short, and an interrupt
// that came in acts once the change is over. `noticeAfter` reads the store and
// says what it holds and the command that undoes or finishes the change; its
// words, when there are any, are kept for the rest of the run, so that an
// interrupt after the change, before the run has said what it did, still names
// it. A failure of `change` is raised once the step is over.
void changeStore(const std::function<void()>& change, const std::function<std::string()>& noticeAfter);

}  // namespace keldrow::cli::service::trust
