/*
 * Revokes one leaf after its id has been given twice, then deals with its local artifacts. A plain
 * HTTP 409 goes to alreadyRevoked(), which either finishes the run as if the revocation had just
 * happened or hands it back to be reported as a conflict; other failures go to the failure sink.
 * Both success paths end in handleLocalArtifacts(), so a purge starts only once the leaf is taken
 * to be revoked.
 */
#include "cli/command/cert/CertRevokeCommand.h"

#include <typeinfo>

#include "cli/CliServices.h"
#include "cli/console/CliUx.h"
#include "cli/service/leaf/LeafCommandService.h"
#include "cli/service/leaf/LeafLocalArtifactPurger.h"
#include "client/KeldrowHttpException.h"
#include "client/PendingServerChange.h"
#include "util/Errors.h"
#include "util/Log.h"
#include "util/Paths.h"
#include "util/Record.h"
#include "util/Text.h"

namespace keldrow::cli::command::cert {

namespace {

constexpr std::string_view logCategory = "keldrow.cli.command.cert.CertRevokeCommand";
constexpr std::string_view alreadyRevokedCode = "LEAF_ALREADY_REVOKED";

}  // namespace

void CertRevokeCommand::declareOptions(CliCommandDeclaration& declaration) {
    // required() on both ids is what lets run() dereference the optionals without testing them.
    declaration.option(issuanceId_, "--issuance-id", "Leaf issuance ID").required();
    declaration.option(confirm_, "--confirm", "Must exactly match --issuance-id").required();
    declaration.option(reason_, "--reason", "Audit reason");
    declaration.flag(purgeLocal_, "--purge-local",
                     "After server revocation, remove the matching local artifact directory");
    declaration.option(outDir_, "--out-dir", "Parent directory containing issuance artifact directories");
}

void CertRevokeCommand::run() {
    const auto log = util::logger(logCategory);
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        // Compares the parsed ids, not the typed text; a mismatch throws before the revocation
        // request is made.
        if (*confirm_ != *issuanceId_) {
            throw util::ArgumentError("--confirm must match --issuance-id");
        }
        auto& leaves = services().get<service::leaf::LeafCommandService>();
        // Set up before the request because a failure during it, such as a lost reply, leaves open
        // whether the server acted. The second text points to the listing that settles it.
        client::PendingServerChange pending(
            "revoked leaf certificate " + issuanceId_->toString(),
            "Run " + printedCommand("keldrow cert list").quoted() + " to see whether it did.");
        const auto result = console::CliUx::withSpinner("Revoking leaf certificate", [&] {
            return leaves.revoke(baseUrl, scope.teamCode, scope.environment, *issuanceId_, reason_);
        });
        const auto& response = result.response;
        console::CliUx::success("Leaf certificate revoked");
        // Reached only when revoke() has returned and success was printed; an exception before
        // this point leaves the object unreleased when the stack unwinds.
        pending.release();
        console::CliUx::row("issuanceId", response.issuanceId ? std::optional(response.issuanceId->toString())
                                                              : std::nullopt);
        console::CliUx::row(
            "status", console::CliUx::humanStatus(
                          response.status ? std::optional(util::enumName(*response.status)) : std::nullopt));
        console::CliUx::row(
            "revokedAt", response.revokedAt ? std::optional(response.revokedAt->toString()) : std::nullopt);
        console::CliUx::row("version", std::to_string(response.version));
        handleLocalArtifacts("Certificate revocation succeeded");
    } catch (const client::KeldrowHttpException& refusal) {
        // The handler also catches classes derived from KeldrowHttpException, so typeid compares
        // the dynamic type and lets through just the base class itself with status 409. A derived
        // exception, even with 409, or a plain 403 goes to the failure sink.
        if (typeid(refusal) != typeid(client::KeldrowHttpException) || refusal.statusCode() != 409) {
            console::CliUx::failGracefully("Leaf revocation failed", std::current_exception(), *log);
            return;
        }
        log->warn("leaf revocation conflict: issuanceId={} correlationId={}", issuanceId_->toString(),
                  refusal.correlationId());
        // True means the outcome and the local artifacts were already dealt with; false falls
        // through to the conflict rows, and nothing local is purged.
        if (alreadyRevoked(refusal)) {
            return;
        }
        console::CliUx::conflict(
            "Leaf revocation was rejected because server state changed; no certificate was revoked.");
        console::CliUx::row("correlationId", refusal.correlationId());
        console::CliUx::row("command", "keldrow cert list");
    } catch (const std::exception&) {
        console::CliUx::failGracefully("Leaf revocation failed", std::current_exception(), *log);
    }
}

bool CertRevokeCommand::alreadyRevoked(const client::KeldrowHttpException& refusal) {
    // The refusal's code says so, or the scope lists the leaf as revoked now (a
    // revocation by someone else between the listing and ours).
    std::optional<service::leaf::LeafCommandService::LeafSummary> listed;
    // run() calls this from inside a catch handler, and an exception leaving it would not reach
    // the sibling std::exception handler. A failed lookup is therefore logged and kept here;
    // listed stays empty and the refusal's code alone decides.
    try {
        const auto scope = resolveScope();
        listed = services().get<service::leaf::LeafCommandService>().find(serverUrl(), scope.teamCode,
                                                                          scope.environment, *issuanceId_);
    } catch (const std::exception&) {
        util::logFailure(
            *util::logger(logCategory), spdlog::level::warn,
            "leaf listing after a revocation conflict failed: issuanceId=" + issuanceId_->toString(),
            std::current_exception());
    }
    // Case and surrounding blanks do not matter, so " revoked " counts, while an absent leaf or
    // status does not.
    const bool listedRevoked =
        listed && listed->status && util::equalsIgnoreCase(util::trim(*listed->status), "REVOKED");
    // Either sign is enough. With another error code and a listed status of "ACTIVE" both are
    // missing, so the caller reports a conflict.
    if (refusal.errorCode() != alreadyRevokedCode && !listedRevoked) {
        return false;
    }
    util::logger(logCategory)
        ->info("leaf already revoked: issuanceId={} correlationId={}", issuanceId_->toString(),
               refusal.correlationId());
    console::CliUx::warn("Leaf certificate was already revoked; the server changed nothing.");
    console::CliUx::row("issuanceId", issuanceId_->toString());
    console::CliUx::row("status", console::CliUx::humanStatus("REVOKED"));
    // The time is known only from the listing, so the row is left out when the lookup failed or
    // gave none.
    if (listed && listed->revokedAt) {
        console::CliUx::row("revokedAt", listed->revokedAt->toString());
    }
    console::CliUx::row("correlationId", refusal.correlationId());
    handleLocalArtifacts("The certificate is revoked");
    return true;
}

void CertRevokeCommand::handleLocalArtifacts(std::string_view revoked) const {
    if (purgeLocal_) {
        purgeLocalArtifacts(revoked);
    } else {
        console::CliUx::row("localArtifacts", "Left unchanged (use --purge-local to remove them)");
    }
}

void CertRevokeCommand::purgeLocalArtifacts(std::string_view revoked) const {
    // The revocation stands whatever happens here; a failure is only a warning.
    try {
        const auto removed =
            services().get<service::leaf::LeafLocalArtifactPurger>().purge(outDir_, *issuanceId_);
        console::CliUx::row("localArtifacts", "Purged: " + removed.string());
    } catch (const std::exception& failure) {
        // An empty what() is replaced by the exception's type name, so that the warning still
        // gives a reason.
        const std::string reason = *failure.what() != '\0' ? failure.what() : util::typeName(failure);
        // The warning itself must not fail, or it would hide the revocation.
        std::string outDir = outDir_.string();
        // Making the path absolute can throw; the log line then shows the directory as it was
        // given.
        try {
            outDir = util::absoluteNormalized(outDir_).string();
        } catch (const std::exception&) {
        }
        util::logger(logCategory)
            ->warn("Local leaf artifact purge did not complete: issuanceId={} outDir={} reason={}",
                   issuanceId_->toString(), outDir, reason);
        console::CliUx::warn(std::string(revoked) + ", but local artifacts were not purged: " + reason);
    }
}

}  // namespace keldrow::cli::command::cert
