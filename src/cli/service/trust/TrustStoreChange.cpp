/*
 * Runs the change and then the notice inside one interrupt deferral, and raises a failure of the
 * change only after that scope has closed.
 */
#include "cli/service/trust/TrustStoreChange.h"

#include <exception>

#include "util/InterruptCleanup.h"

namespace keldrow::cli::service::trust {

void changeStore(const std::function<void()>& change, const std::function<std::string()>& noticeAfter) {
    std::exception_ptr failure;
    {
        const auto wholeChange = util::InterruptCleanup::defer();
        try {
            change();
        } catch (...) {
            // Held back because a failed change may still have altered the store, so the notice
            // has to be worked out either way.
            failure = std::current_exception();
        }
        if (const std::string text = noticeAfter(); !text.empty()) {
            util::InterruptCleanup::noticeOnInterrupt(text).leaveToCleanup();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace keldrow::cli::service::trust
