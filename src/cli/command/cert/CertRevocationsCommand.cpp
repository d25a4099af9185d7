/*
 * Checks the requested limit, resolves server and scope, fetches the revocation events and prints
 * a count followed by one section per event. Rows are printed while the events are walked, so an
 * event lacking a needed field stops the output there, after the rows already printed, and the
 * failure sink reports it.
 */
#include "cli/command/cert/CertRevocationsCommand.h"

#include "cli/CliServices.h"
#include "cli/console/CliUx.h"
#include "cli/service/leaf/CertificateAuditCommandService.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/Record.h"

namespace keldrow::cli::command::cert {

namespace {

// Returns a reference into the given optional, so the result is valid only while the event lives.
// An absent value throws StateError naming the field, for example "The server's audit event has no
// result."
template <class T>
const T& required(const std::optional<T>& value, const char* field) {
    if (!value) {
        throw util::StateError(std::string("The server's audit event has no ") + field + ".");
    }
    return *value;
}

}  // namespace

void CertRevocationsCommand::declareOptions(CliCommandDeclaration& declaration) {
    // Left out, the option keeps the field's initial 50. The range in this help text is enforced
    // in run(), so the two must change together.
    declaration.option(limit_, "--limit", "Maximum events to return (1-100)");
}

void CertRevocationsCommand::run() {
    const auto log = util::logger("keldrow.cli.command.cert.CertRevocationsCommand");
    try {
        // Checked before anything, so a refused limit stores no setting of this run.
        if (limit_ < 1 || limit_ > 100) {
            throw util::ArgumentError("--limit must be between 1 and 100");
        }
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        auto& audit = services().get<service::leaf::CertificateAuditCommandService>();
        const auto events = console::CliUx::withSpinner("Fetching certificate revocations", [&] {
            return audit.listRevocations(baseUrl, scope.teamCode, scope.environment, limit_);
        });
        console::CliUx::success("Certificate revocation audit");
        console::CliUx::row("count", std::to_string(events.size()));
        for (const auto& event : events) {
            console::CliUx::emptyLine();
            // A missing event type is shown as "null" and does not stop the listing, unlike the
            // fields read through required().
            console::CliUx::section(
                "\U0001F6AB " + (event.eventType ? util::enumName(*event.eventType) : std::string("null")));
            console::CliUx::row("occurredAt", required(event.occurredAt, "occurredAt").toString());
            console::CliUx::row("resourceType", util::enumName(required(event.resourceType, "resourceType")));
            console::CliUx::row("resourceId", required(event.resourceId, "resourceId").toString());
            console::CliUx::row("resourceKey", event.resourceKey);
            console::CliUx::row("reasonCode", event.reasonCode);
            console::CliUx::row("result", util::enumName(required(event.result, "result")));
            console::CliUx::row("correlationId", event.correlationId);
        }
    } catch (const std::exception&) {
        console::CliUx::failGracefully("Certificate revocation listing failed", std::current_exception(),
                                       *log);
    }
}

}  // namespace keldrow::cli::command::cert
