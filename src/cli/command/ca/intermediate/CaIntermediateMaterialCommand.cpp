/*
 * Downloads one kind of public Intermediate material and writes it as a PEM file. The wording
 * table picks the kind, the option texts and the messages; the service returns the bytes with a
 * file name, and the file writer places them in the chosen directory.
 */
#include "cli/command/ca/intermediate/CaIntermediateMaterialCommand.h"

#include "cli/CliServices.h"
#include "cli/console/CliUx.h"
#include "cli/service/PublicMaterialFileWriter.h"
#include "util/Log.h"

namespace keldrow::cli::command::ca::intermediate {

void CaIntermediateMaterialCommand::declareOptions(CliCommandDeclaration& declaration) {
    declaration.option(outDir_, "--out-dir", std::string(wording_.outDirDescription));
    // Off by default; the value goes unchanged to the file writer, which handles an existing file.
    declaration.flag(force_, "--force", std::string(wording_.forceDescription));
}

void CaIntermediateMaterialCommand::run() {
    try {
        const client::BaseUrl& baseUrl = serverUrl();
        const auto scope = resolveScope();
        const auto download = console::CliUx::withSpinner(wording_.spinner, [&] {
            return services().get<service::ca::IntermediateCommandService>().download(
                baseUrl, scope.teamCode, scope.environment, wording_.kind);
        });
        // The file name comes from the download and the operator chooses only the directory, by
        // default the current one.
        const auto path = service::PublicMaterialFileWriter::writePem(
            download.bytes, std::filesystem::path(outDir_), download.filename, force_);
        // Printed after the write has returned, so a failed write never shows success.
        console::CliUx::success(wording_.success);
        console::CliUx::row("path", path.string());
        console::CliUx::row("writeMode",
                            force_ ? "replaced only after explicit --force" : "created without overwrite");
        console::CliUx::row("privateKey", "Not downloaded");
    } catch (const std::exception&) {
        console::CliUx::failGracefully(wording_.action, std::current_exception(),
                                       *util::logger(wording_.logCategory));
    }
}

}  // namespace keldrow::cli::command::ca::intermediate
