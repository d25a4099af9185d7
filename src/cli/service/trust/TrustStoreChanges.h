#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/InterruptCleanup.h"

namespace keldrow::cli::service::trust {

// The changes an installer makes to a trust store outside keldrow, each run
// with the check after it as one step for an interrupt (bounded by the runner's
// time-out for the tools it runs): the tool that writes the store is never cut
// short, and an interrupt that came in acts once the change is over.
// `noticeAfter` reads the store and says what it holds and the command that
// undoes or finishes the change; its words, when there are any, are kept for
// as long as the installer lives (the run), so that an interrupt after the
// change, before the run has said what it did, still names it. A failure of
// `change` is raised once the step is over.
class TrustStoreChanges {
  public:
    void change(const std::function<void()>& change, const std::function<std::string()>& noticeAfter);

  private:
    std::vector<util::InterruptCleanup::Registration> notices_;
};

}  // namespace keldrow::cli::service::trust
