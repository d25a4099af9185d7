/*
 * Downloads the server's public Root certificate for the resolved scope and writes it as a PEM
 * file. The content is fetched completely into memory before the writer is called, so a failed
 * download never gets as far as the target file. The path the writer returns is then used both in
 * the report and in the suggested inspection command.
 */
#include "cli/command/ca/root/CaRootDownloadCertificateCommand.h"

#include "cli/CliServices.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/console/CliUx.h"
#include "cli/service/PublicMaterialFileWriter.h"
#include "cli/service/ca/ApplicationRootCommandService.h"
#include "util/Log.h"
#include "util/PrintedCommand.h"

namespace keldrow::cli::command::ca::root {

void CaRootDownloadCertificateCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(outDir_, "--out-dir", "Directory for the public certificate");
    declaration.flag(force_, "--force", "Replace an existing public certificate after validation");
}

void CaRootDownloadCertificateCommand::run() {
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        const std::string bytes =
            console::CliUx::withSpinner("Downloading public server Root certificate", [&] {
                return services().get<service::ca::ApplicationRootCommandService>().downloadCertificate(
                    baseUrl, scope.teamCode, scope.environment);
            });
        // The file name is fixed and only the directory can be chosen; the force flag goes to the
        // writer, which handles an existing file.
        const auto path = service::PublicMaterialFileWriter::writePem(bytes, std::filesystem::path(outDir_),
                                                                      DEFAULT_FILENAME, force_);
        console::CliUx::success("Public Root certificate downloaded");
        console::CliUx::row("path", path.string());
        // Worded from the flag and not from what was on disk, so a forced run prints the first
        // text even if no file was there before.
        console::CliUx::row("writeMode",
                            force_ ? "Replaced only after explicit --force" : "Created without overwrite");
        console::CliUx::row("privateKey", "Not downloaded; this command handles public material only");
        CaLifecycleOutput::emptyLine();
        console::CliUx::section("\U0001F9ED Next");
        // Built from the path just written, so the command points at this very file; the fixed
        // arguments are added separately from the path.
        console::CliUx::commandRow("inspect", util::PrintedCommand("openssl x509")
                                                  .option("-in", path.string())
                                                  .words("-noout -subject -issuer -fingerprint -sha256"));
        console::CliUx::row("inventory", "keldrow ca root list");
    } catch (const std::exception&) {
        console::CliUx::failGracefully(
            "Root certificate download failed", std::current_exception(),
            *util::logger("keldrow.cli.command.ca.root.CaRootDownloadCertificateCommand"));
    }
}

}  // namespace keldrow::cli::command::ca::root
