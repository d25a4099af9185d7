/*
 * Saves the public PEM text of one issuance: run() fixes the steps, while the derived class
 * supplies the fetch through download() and the wording through Texts. The scope lookup comes
 * first, then the fetch, then the file, so an exception at one step leaves the later ones undone
 * and prints no success rows.
 */
#include "cli/command/cert/LeafPublicDownloadCommand.h"

#include "cli/CliServices.h"
#include "cli/console/CliUx.h"
#include "cli/service/PublicMaterialFileWriter.h"
#include "cli/service/leaf/LeafCommandService.h"
#include "util/Log.h"

namespace keldrow::cli::command::cert {

// Copying Texts copies string views, not characters, so the text behind them must outlive the
// command, as string literals do. Name and description are passed to the base class as strings of
// their own.
LeafPublicDownloadCommand::LeafPublicDownloadCommand(const Texts& texts)
    : CliScopedCommandSupport(std::string(texts.name), std::string(texts.description)), texts_(texts) {}

void LeafPublicDownloadCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(issuanceId_, "--issuance-id", "Leaf issuance ID").required();
    declaration.option(outDir_, "--out-dir", std::string(texts_.outDirDescription));
    declaration.flag(force_, "--force", std::string(texts_.forceDescription));
}

void LeafPublicDownloadCommand::run() {
    const auto log = util::logger(texts_.logCategory);
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        auto& leaves = services().get<service::leaf::LeafCommandService>();
        // The issuance must belong to the selected scope before anything is fetched.
        leaves.find(baseUrl, scope.teamCode, scope.environment, *issuanceId_);
        const std::string pem = console::CliUx::withSpinner(
            texts_.spinner, [&] { return download(leaves, baseUrl, *issuanceId_); });
        const std::string fileName = "leaf-" + issuanceId_->toString() + std::string(texts_.suffix);
        const auto path = service::PublicMaterialFileWriter::writePem(pem, outDir_, fileName, force_);
        console::CliUx::success(texts_.success);
        console::CliUx::row("issuanceId", issuanceId_->toString());
        console::CliUx::row("path", path.string());
        console::CliUx::row("writeMode",
                            force_ ? "replaced only after explicit --force" : "created without overwrite");
        console::CliUx::row("privateKey", "Not downloaded");
    } catch (const std::exception&) {
        console::CliUx::failGracefully(texts_.failureAction, std::current_exception(), *log);
    }
}

}  // namespace keldrow::cli::command::cert
