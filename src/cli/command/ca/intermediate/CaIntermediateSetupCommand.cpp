/*
 * Takes an Intermediate from request to activation in one run, on a machine that holds the
 * encrypted Root backup. run() checks the name and CSR path, has the server create the request,
 * writes the CSR, asks for the backup passphrase, signs, and activates the result. Two records
 * follow the request in between: created is attached to a local failure, and pendingNotice speaks
 * for it on an interrupt. Each takes over before the notice for the server call is dropped, so the
 * order of these steps matters.
 */
#include "cli/command/ca/intermediate/CaIntermediateSetupCommand.h"

#include <filesystem>
#include <regex>

#include "cli/CliServices.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/console/CliUx.h"
#include "cli/console/InteractiveInput.h"
#include "cli/failure/CliUserMessageException.h"
#include "cli/service/ca/IntermediateActivationService.h"
#include "cli/service/ca/IntermediateCommandService.h"
#include "cli/service/ca/IntermediateSigningService.h"
#include "client/PendingServerChange.h"
#include "util/Log.h"
#include "util/Text.h"

namespace keldrow::cli::command::ca::intermediate {

namespace {

using console::CliUx;

// A missing or blank option gives the default name inside the intermediate directory, relative to
// the current one: for int-dev the CSR goes to intermediate/int-dev.csr.pem. A given path is used
// as it stands.
std::filesystem::path resolvePath(const std::optional<std::string>& option, const std::string& defaultName) {
    if (!option || util::isBlank(*option)) {
        return std::filesystem::path("intermediate") / defaultName;
    }
    return *option;
}

// What an interrupt leaves of the request: the signing outputs are finished
// or kept by the interrupt, so the certificate may be in place already. The
// activate command is one to paste, with the run's server and scope and the
// replacement this run was allowed, without which it is refused.
failure::CliConfirmedChange interruptedRequest(failure::CliConfirmedChange created,
                                               const std::filesystem::path& certificate,
                                               const std::filesystem::path& chain,
                                               util::PrintedCommand activate, bool replaceActive) {
    // Made absolute so that the pasted command also works from another directory. The normalizing
    // is purely lexical, which matters because the file may not exist yet.
    const std::string certificatePath = std::filesystem::absolute(certificate).lexically_normal().string();
    activate.option("--intermediate-cert", certificatePath)
        .option("--chain", std::filesystem::absolute(chain).lexically_normal().string());
    if (replaceActive) {
        activate.words("--replace-active");
    }
    // created came in by value, so the caller's record keeps its own wording for local failures.
    created.unfinished = "it was not activated";
    // The old next action is read before it is overwritten and becomes the else branch: activate
    // if the certificate is there, otherwise do what the record advised before.
    created.nextAction = "If " + util::shellWord(certificatePath) + " is there, run " + activate.quoted() +
                         " to activate it; else: " + created.nextAction;
    return created;
}

}  // namespace

void CaIntermediateSetupCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration
        .option(name_, "--name",
                "Intermediate name: 3-64 lowercase letters, digits, '.', '_' or '-'; e.g. int-dev")
        .required();
    declaration.option(subjectDn_, "--subject-dn", "CSR subject DN, e.g. CN=keldrow-int-dev").required();
    declaration.flag(replaceActive_, "--replace-active",
                     "Explicitly allow replacement of the currently active Intermediate");
    declaration.option(algorithm_, "--algorithm", "Intermediate key algorithm: ecdsa-p256 or rsa-3072");
    declaration.option(backup_, "--backup", "Encrypted OpenPGP Root CA backup (.asc)").required();
    // The three output options have no default value here, because their defaults contain --name
    // and are worked out in run().
    declaration.option(csrOut_, "--csr-out",
                       "Optional CSR output path (default: intermediate/<name>.csr.pem)");
    declaration.option(certOut_, "--cert-out",
                       "Optional signed certificate output path (default: intermediate/<name>-signed.pem)");
    declaration.option(chainOut_, "--chain-out",
                       "Optional certificate chain output path (default: intermediate/<name>-chain.pem)");
}

void CaIntermediateSetupCommand::run() {
    const auto log = util::logger("keldrow.cli.command.ca.intermediate.CaIntermediateSetupCommand");
    // Between the server's answer and the activation the request exists only
    // there: a local failure in that stretch names it.
    std::optional<failure::CliConfirmedChange> created;
    // From the server's answer to the activation's, an interrupt names the
    // request and how to carry on.
    util::InterruptCleanup::Registration pendingNotice;
    // created and pendingNotice are declared outside the try: the handler needs the first, and the
    // second stays in being while the failure is reported.
    try {
        // regex_match has to cover the whole name: int-dev passes, Int-Dev fails on its capitals
        // and ab on its length. The name becomes part of the default file names, and the pattern
        // lets no path separator into them.
        static const std::regex namePattern("[a-z0-9._-]{3,64}");
        if (!std::regex_match(name_, namePattern)) {
            throw failure::CliUserMessageException(
                "Invalid intermediate name. Use 3-64 lowercase letters, digits, '.', '_' or '-' only (for "
                "example: "
                "int-dev).",
                failure::CliFailureReason::USER_INPUT,
                std::string("Rerun with a name such as --name int-dev."));
        }
        // Settled before the scope, since the origin chosen here decides which stored scope
        // applies.
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        const auto csrPath = resolvePath(csrOut_, name_ + ".csr.pem");
        const auto certificatePath = resolvePath(certOut_, name_ + "-signed.pem");
        const auto chainPath = resolvePath(chainOut_, name_ + "-chain.pem");
        auto& signing = services().get<service::ca::IntermediateSigningService>();
        // Done before the request is made, so that a bad CSR path leaves nothing behind on the
        // server.
        signing.requireCsrOutput(csrPath);

        // An optional, so that this notice can be ended in the middle of the block, as soon as the
        // next one has taken over.
        std::optional<client::PendingServerChange> requesting;
        requesting.emplace(std::string(CaLifecycleOutput::requestCreated),
                           std::string(CaLifecycleOutput::intermediateCheck));
        const auto response = CliUx::withSpinner("Creating intermediate request", [&] {
            return services().get<service::ca::IntermediateCommandService>().provision(
                baseUrl, scope.teamCode, scope.environment, name_, algorithm_, subjectDn_, replaceActive_);
        });
        // Filled before the ID is checked, so that a failure of the check still reports the
        // request.
        created = CaLifecycleOutput::createdIntermediateRequest(
            response.requestId, "it was not signed and activated", "setting up another one",
            printedCommand("keldrow ca intermediate status"));
        // Called for its check alone; the returned ID is not used.
        CaLifecycleOutput::checkedRequestId(response.requestId);
        // Gets a copy of created with the activation command added. That command carries this
        // run's name, output paths and replacement flag.
        pendingNotice = failure::CliConfirmedChangeException::namedOnInterrupt(interruptedRequest(
            *created, certificatePath, chainPath,
            printedCommand("keldrow ca intermediate activate").option("--name", name_), replaceActive_));
        // Dropped only now that pendingNotice stands, so an interrupt between the two still finds
        // one of them.
        requesting.reset();
        signing.writeCsrFile(csrPath, response.csrPem.value_or(""), "Unable to write file: ");
        CliUx::success("Intermediate request created");
        CliUx::row("requestId", response.requestId);
        CliUx::row("csr", std::filesystem::absolute(csrPath).string());
        CliUx::row("expiresAt", response.expiresAtUtc);

        // Asked for only once the request exists and outside a spinner, so the prompt has the
        // console to itself. A failure here is reported with the created request.
        const util::SecretString passphrase =
            console::InteractiveInput::readSecret("Root backup passphrase> ");
        // Built in memory from the server's answer; unlike the create command, no manifest file is
        // written.
        const auto manifest =
            service::ca::IntermediateSigningManifest::forRequest(response.requestId, response.csrPem);
        const auto result = CliUx::withSpinner("Signing Intermediate CSR", [&] {
            // Writes the certificate and chain to the given paths and returns them together with
            // the scope that the activation uses.
            return signing.sign(baseUrl, backup_, manifest, certificatePath, chainPath, passphrase);
        });
        CliUx::success("Intermediate certificate signed");
        CliUx::row("certificate", result.signedIntermediate.certificatePath.string());
        CliUx::row("chain", result.signedIntermediate.chainPath.string());

        // The activation's own refusals (a conflict among them) are the server's
        // answers and are reported as such.
        created.reset();
        // Set up while pendingNotice is still in place, so the activation call is covered by both.
        client::PendingServerChange activating(std::string(CaLifecycleOutput::activated),
                                               std::string(CaLifecycleOutput::intermediateCheck));
        // Passes on the signing result and its scope directly, where the separate activate command
        // starts from files named by the operator.
        const auto activated = CliUx::withSpinner("Activating signed Intermediate", [&] {
            return services().get<service::ca::IntermediateActivationService>().activate(
                baseUrl, result.scope, result.signedIntermediate, replaceActive_);
        });
        // The server has answered, so advice to activate the request would now be wrong. The
        // activation notice stays until the success line is out.
        pendingNotice.release();
        CliUx::success("Intermediate setup completed");
        activating.release();
        CliUx::row("issuanceId", activated.intermediateId);
        CliUx::row("status", CliUx::humanStatus(activated.status));
        CliUx::row("familyVersion", std::to_string(activated.familyVersion));
    } catch (const std::exception&) {
        // created is empty both before the server's first answer and after signing, so only
        // failures between those points name the request. For int-dev the conflict text starts
        // "intermediate setup conflict: name=int-dev correlationId=".
        CaLifecycleOutput::handleFailure(
            "Intermediate setup",
            failure::CliConfirmedChangeException::against(created, std::current_exception()),
            {"intermediate setup conflict: name=" + name_ + " correlationId=",
             "Intermediate setup was rejected because server state changed; no "
             "activation retry was attempted.",
             "keldrow ca intermediate status"},
            *log);
    }
}

}  // namespace keldrow::cli::command::ca::intermediate
