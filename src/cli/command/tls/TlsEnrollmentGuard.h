#pragma once

#include <functional>
#include <string_view>

namespace keldrow::cli::command::tls {

// The failure handling of `tls tofu` and `tls replace`. A refusal of the origin,
// trust-profile, discovery or connection-store checks is reported by the
// command itself: one WARN line "<deniedLine>: reason=<message>" in its log
// category, the message as the error line and `refusalNextStep`, without a
// correlation id. Any other failure goes to the failure sink as `failureAction`.
struct TlsEnrollmentGuard {
    std::string_view logCategory;
    std::string_view deniedLine;
    std::string_view refusalNextStep;
    std::string_view failureAction;

    void run(const std::function<void()>& work) const;
};

}  // namespace keldrow::cli::command::tls
