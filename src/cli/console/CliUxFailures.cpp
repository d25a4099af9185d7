// The failure sink: how every handled failure becomes one error line, perhaps a
// "Next:" hint, and exactly one log line with the failure attached.
#include <algorithm>

#include "cli/console/CliUx.h"
#include "cli/failure/CliUserFacingFailure.h"
#include "client/KeldrowHttpException.h"
#include "client/KeldrowUnavailableException.h"
#include "util/Log.h"
#include "util/Record.h"
#include "util/Text.h"
#include "util/Uuid.h"

namespace keldrow::cli::console {

namespace {

using client::KeldrowHttpException;
using client::KeldrowUnavailableException;

// Both codes are matched before the HTTP status when the message and the hint are chosen, so a 409
// or a 404 carrying one of them gets the text for the code, not the text for the status.
constexpr std::string_view familyNotConfigured = "PKI_FAMILY_NOT_CONFIGURED";
constexpr std::string_view intermediateRootMismatch = "INTERMEDIATE_ROOT_MISMATCH";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Works on the wording of the action phrase, lower-cased, since no typed operation is passed in.
// "User listing failed" matches through "user", and "Credential state lookup failed" through
// "credential state". Rewording a phrase at a call site can therefore change the message and the
// hint that are printed.
bool isUserOperation(std::string_view action) {
    const std::string lower = util::toLowerCase(action);
    return contains(lower, "user") || contains(lower, "credential state");
}

// Only asked once `isUserOperation` has matched. It picks between "attempted" and "confirmed" in
// the text for an unexpected failure.
bool isReadOnlyUserOperation(std::string_view action) {
    const std::string lower = util::toLowerCase(action);
    return contains(lower, "listing") || contains(lower, "lookup") || contains(lower, "state");
}

// `rfind` with position 0 can only match at the start, so it is a prefix test: "CA status failed"
// passes. Elsewhere "ca" counts only with a space after it, which keeps a word like "location"
// from matching. Callers test for a user operation first, so a phrase naming both a user and a
// certificate is treated as a user operation.
bool isCertificateOperation(std::string_view action) {
    const std::string lower = util::toLowerCase(action);
    return contains(lower, "certificate") || contains(lower, "leaf") || contains(lower, "intermediate") ||
           contains(lower, "root") || contains(lower, "ca ") || lower.rfind("ca", 0) == 0;
}

// Plain ASCII ranges, independent of the locale. Spaces, "=" and brackets are refused, so an
// accepted id stays one token in the log line and inside "[correlationId=...]".
bool isCorrelationIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
}

// The server's id when it sent a usable one; a new random id for everything else.
std::string correlationId(const KeldrowHttpException* refusal) {
    if (refusal != nullptr) {
        // With no fallback, a missing or blank id comes back as nullopt and leads to the random id
        // below.
        const auto cleaned = CliUx::safeLine(refusal->correlationId(), std::nullopt);
        // The limit counts bytes, which equal characters here because only ASCII passes the check.
        // An id of 128 characters is kept; one of 129 is replaced as a whole, not cut, since a
        // shortened id would no longer match the server's.
        if (cleaned && !cleaned->empty() && cleaned->size() <= 128 &&
            std::all_of(cleaned->begin(), cleaned->end(), isCorrelationIdCharacter)) {
            return *cleaned;
        }
    }
    return util::Uuid::random().toString();
}

std::string withId(std::string_view message, std::string_view id) {
    return std::string(message) + " [correlationId=" + std::string(id) + "]";
}

// An absent code matches nothing, and a present one must match exactly, including case.
bool hasCode(const KeldrowHttpException& refusal, std::string_view code) {
    return refusal.errorCode() && *refusal.errorCode() == code;
}

// The reason appears only in the log line. The configuration code wins over the status, so a 409
// that carries it is logged as CONFIGURATION, while a 409 with the mismatch code is still logged
// as CONFLICT.
std::string httpFailureReason(const KeldrowHttpException& refusal) {
    if (hasCode(refusal, familyNotConfigured)) {
        return "CONFIGURATION";
    }
    return refusal.statusCode() == 409 ? "CONFLICT" : "BACKEND_REJECTED";
}

// Goes from the most specific source to the least: the known codes, then 409, then the server's
// own message, then a fixed text for the status, then a generic sentence. Each step returns, so
// reordering them changes what is printed.
std::string httpFailureMessage(std::string_view action, const KeldrowHttpException& refusal) {
    const int status = refusal.statusCode();
    const bool user = isUserOperation(action);
    const bool certificate = !user && isCertificateOperation(action);
    if (hasCode(refusal, familyNotConfigured)) {
        return "No active PKI family is configured for the selected scope; no certificate or lifecycle "
               "change was "
               "attempted.";
    }
    if (hasCode(refusal, intermediateRootMismatch)) {
        return "The active Intermediate is not cryptographically linked to the active Root; no certificate "
               "or "
               "lifecycle change was confirmed.";
    }
    // Placed before the server's message is looked at, so a conflict always gets one of these
    // fixed texts, which say that no change was confirmed.
    if (status == 409) {
        if (user) {
            return "The server rejected the operation because the user account changed or conflicts with "
                   "current "
                   "account state; no user account change was confirmed.";
        }
        if (certificate) {
            return "The server rejected the operation because its current state conflicts with this request; "
                   "no "
                   "certificate or lifecycle change was confirmed.";
        }
        return "The server rejected the operation because its current state conflicts with this request; no "
               "requested change was confirmed.";
    }
    // The server's text is used only when something is left of it after cleaning. For 401 and 403
    // it is passed over in favour of the fixed texts below.
    if (const auto message = CliUx::safeLine(refusal.errorMessage(), std::nullopt);
        message && status != 401 && status != 403) {
        return *message;
    }
    // Reached by 401 and 403 in every case without a known code, and by other statuses only when
    // the server sent no usable message.
    switch (status) {
        case 400:
            return "The server could not understand the request. Check the command syntax and documentation, "
                   "then "
                   "try again.";
        case 401:
            return "Authentication failed. Sign in again and retry the request.";
        case 403:
            return "You are authenticated, but you are not authorized to perform this operation.";
        case 404:
            return user ? "The requested user account was not found in the selected server state."
                        : "The requested resource was not found in the selected scope.";
        default:
            break;
    }
    // A 503 without a message on a user operation gives "The backend rejected the operation (HTTP
    // 503); no user account change was confirmed."
    const std::string lead = "The backend rejected the operation (HTTP " + std::to_string(status) + "); ";
    if (user) {
        return lead + "no user account change was confirmed.";
    }
    if (certificate) {
        return lead + "no certificate or lifecycle change was confirmed.";
    }
    return lead + "no requested change was confirmed.";
}

// Uses the same precedence of codes over status as `httpFailureMessage`, so that hint and message
// fit together. Commands stand between backquotes and start with "keldrow " because `CliUx::next`
// recognizes them by that form and prints them whole.
std::string httpFailureNextAction(std::string_view action, const KeldrowHttpException& refusal) {
    const int status = refusal.statusCode();
    if (hasCode(refusal, familyNotConfigured)) {
        return "Configure the server-side PKI family for the selected scope, then rerun the command.";
    }
    if (hasCode(refusal, intermediateRootMismatch)) {
        return "Run `keldrow ca status` and `keldrow ca intermediate status` to inspect the active Root and "
               "Intermediate before retrying.";
    }
    const std::string_view healthy =
        "Confirm the backend is running, run `keldrow ping`, and retry only after the server is healthy.";
    // This branch returns in every case, so the certificate and access hints below never reach a
    // user operation. A 403 on one leads to the hint about inputs and permissions, not to signing
    // in again.
    if (isUserOperation(action)) {
        if (status == 404 || status == 409) {
            return "Run `keldrow users list`, review the current account state, and retry with the current "
                   "identifier or version.";
        }
        if (status >= 500) {
            return std::string(healthy);
        }
        return "Review the user command inputs and current permissions before retrying.";
    }
    if (status == 401 || status == 403) {
        return "Run `keldrow auth device` or `keldrow auth password` to recover access.";
    }
    if (status == 404) {
        return "Run `keldrow ca status` to confirm the requested Root or Intermediate exists in this scope.";
    }
    if (status == 409) {
        return "Run `keldrow ca status`, review the current server state, and retry only with the current "
               "version "
               "or matching Root material.";
    }
    if (status >= 500) {
        return std::string(healthy);
    }
    return "Review the command inputs and run `keldrow ca status` before retrying.";
}

std::string unexpectedFailureMessage(std::string_view action, std::string_view id) {
    // The dereference relies on the fallback, which is not blank, so a result is there even for an
    // empty action.
    const std::string subject = *CliUx::safeLine(action, "CLI operation");
    std::string change;
    if (isUserOperation(action)) {
        change = isReadOnlyUserOperation(action) ? "No user account change was attempted."
                                                 : "No user account change was confirmed.";
    } else if (isCertificateOperation(action)) {
        change = "No certificate or lifecycle change was confirmed.";
    } else {
        change = "No requested change was confirmed.";
    }
    return subject + " could not be completed safely. " + change +
           " Review the command inputs and server status, then retry only after the cause is understood. "
           "Diagnostics correlation ID: " +
           std::string(id);
}

// What came of a request without a whole answer: "could not connect" only when
// no connection was made; once the request was written, the server may have
// carried it out, and a request that changes its state says what it may have done.
std::string unavailableMessage(const KeldrowUnavailableException& unavailable) {
    // The number is spelled out with its noun: 1 gives "1 attempt", 3 gives "3 attempts".
    const int attempts = unavailable.attempts();
    const std::string count = std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
    if (!unavailable.mayHaveArrived()) {
        return (unavailable.phase() == client::RequestPhase::NOT_CONNECTED
                    ? "Could not connect to the backend after " + count
                    : "The connection to the backend broke before the request was sent, after " + count +
                          "; the server did not receive it") +
               ". Check that the server is running and try again.";
    }
    const std::string what = unavailable.unreadable()
                                 ? "The backend's answer could not be read"
                                 : "No whole answer arrived from the backend after the request was sent";
    // For a request that changes state, the text names the possible effect and leaves out "try
    // again", because repeating it blindly could carry the change out twice.
    if (const client::RequestChange* change = unavailable.change()) {
        return what + ", so the server may have " + change->mayHave + ".";
    }
    return what + " (" + count + "). Check that the server is running and try again.";
}

// Logs before printing, so the log line is already handed over if writing to the console throws.
// Statuses below 500 are logged as warnings, 500 and above as errors; the same id goes into both
// outputs.
void renderHttpFailure(std::string_view action, const std::string& logAction,
                       const KeldrowHttpException& refusal, std::exception_ptr failure, spdlog::logger& log) {
    const std::string id = correlationId(&refusal);
    const std::string reason = httpFailureReason(refusal);
    if (refusal.statusCode() < 500) {
        util::logFailure(log, spdlog::level::warn,
                "cli operation rejected: action=" + logAction + " reason=" + reason + " correlationId=" + id,
                failure);
    } else {
        util::logFailure(log, spdlog::level::err,
                "cli operation failed: action=" + logAction + " reason=" + reason + " correlationId=" + id,
                failure);
    }
    CliUx::error(withId(httpFailureMessage(action, refusal), id));
    CliUx::next(httpFailureNextAction(action, refusal));
}

// Prints no "Next:" line, since the message itself carries the advice and the id.
void renderUnexpectedFailure(std::string_view action, const std::string& logAction,
                             std::exception_ptr failure, spdlog::logger& log) {
    const std::string id = correlationId(nullptr);
    util::logFailure(log, spdlog::level::err,
            "cli operation failed unexpectedly: action=" + logAction + " correlationId=" + id, failure);
    CliUx::error(unexpectedFailureMessage(action, id));
}

void render(std::string_view action, std::exception_ptr failure, spdlog::logger& log) {
    const std::string logAction = *CliUx::safeLine(action, "cli operation");
    // `std::rethrow_exception` must not be given a null pointer, so this case has to be handled
    // before the try block.
    if (!failure) {
        renderUnexpectedFailure(action, logAction, failure, log);
        return;
    }
    try {
        // Rethrowing lets the catch clauses select by type; the specific clauses must stay ahead
        // of `std::exception`. An exception thrown inside one of these handlers is not caught by
        // its neighbours but leaves `render` for `failGracefully`.
        std::rethrow_exception(failure);
    } catch (const KeldrowUnavailableException& unavailable) {
        const std::string id = correlationId(nullptr);
        const int attempts = unavailable.attempts();
        util::logFailure(log, spdlog::level::warn,
                "cli operation unavailable: action=" + logAction + " attempts=" + std::to_string(attempts) +
                    " correlationId=" + id,
                failure);
        CliUx::error(withId(unavailableMessage(unavailable), id));
        // A request that changes state brings its own check to run before anything is repeated;
        // others get the general hint to ping.
        if (const client::RequestChange* change = unavailable.change()) {
            CliUx::next(change->check);
        } else {
            CliUx::next("check that the backend is running, then run `keldrow ping` again.");
        }
    } catch (const KeldrowHttpException& refusal) {
        renderHttpFailure(action, logAction, refusal, failure, log);
    } catch (const std::exception& other) {
        // The pointer form of the cast yields null for a failure that is not meant for users,
        // which then gets the generic text instead of its own.
        const auto* userFacing = dynamic_cast<const failure::CliUserFacingFailure*>(&other);
        if (userFacing == nullptr) {
            renderUnexpectedFailure(action, logAction, failure, log);
            return;
        }
        const std::string id = correlationId(nullptr);
        const std::string subject = *CliUx::safeLine(action, "CLI operation");
        const std::string message = *CliUx::safeLine(userFacing->userMessage(), subject + " failed");
        const std::string reason(util::enumName(userFacing->reason()));
        // Whether the failure was expected decides only the log level and wording; the console
        // output is the same.
        if (userFacing->expected()) {
            util::logFailure(
                log, spdlog::level::warn,
                "cli operation rejected: action=" + logAction + " reason=" + reason + " correlationId=" + id,
                failure);
        } else {
            util::logFailure(
                log, spdlog::level::err,
                "cli operation failed: action=" + logAction + " reason=" + reason + " correlationId=" + id,
                failure);
        }
        CliUx::error(message, id);
        // The hint as it is: `next` makes its words safe and keeps its commands whole.
        if (const auto hint = userFacing->nextAction(); hint && CliUx::safeLine(*hint, std::nullopt)) {
            CliUx::next(*hint);
        }
    } catch (...) {
        // Takes thrown values that do not derive from `std::exception`.
        renderUnexpectedFailure(action, logAction, failure, log);
    }
}

}  // namespace

void CliUx::failGracefully(std::string_view action, std::exception_ptr failure,
                           spdlog::logger& log) noexcept {
    // The command did not do what it was asked, whatever the rendering does.
    markRunFailed();
    // An exception leaving a `noexcept` function would end the process through `std::terminate`.
    // Whatever `render` logged or printed before throwing stays.
    try {
        render(action, failure, log);
    } catch (...) {
        // The sink is the end of a failure; a failure of its own must not escape
        // the command it serves.
    }
}

}  // namespace keldrow::cli::console
