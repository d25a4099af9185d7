/*
 * Runs each change and its notice inside one interrupt deferral, and collects the notice
 * registrations in the object, so they last as long as it does.
 */
#include "cli/service/trust/TrustStoreChanges.h"

#include <exception>

namespace keldrow::cli::service::trust {

void TrustStoreChanges::change(const std::function<void()>& change,
                               const std::function<std::string()>& noticeAfter) {
    std::exception_ptr failure;
    {
        const auto wholeChange = util::InterruptCleanup::defer();
        try {
            change();
        } catch (...) {
            // Kept until the deferral has ended, so that noticeAfter also runs after a failed
            // change.
            failure = std::current_exception();
        }
        if (const std::string text = noticeAfter(); !text.empty()) {
            // Each text that is not empty adds a registration; earlier ones stay in place.
            notices_.push_back(util::InterruptCleanup::noticeOnInterrupt(text));
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace keldrow::cli::service::trust
