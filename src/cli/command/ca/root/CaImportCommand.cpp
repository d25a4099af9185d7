/*
 * Brings an existing root certificate and private key into the local store and prints the
 * resulting record. Storage is resolved first, then the passphrase, and only then does the service
 * get the two file paths. One passphrase serves both to open an encrypted source key and to
 * protect the stored copy.
 */
#include "cli/command/ca/root/CaImportCommand.h"

#include "cli/CliServices.h"
#include "cli/command/ca/CaCommandPassphraseResolver.h"
#include "cli/command/ca/root/CaRootOutput.h"
#include "cli/console/CliUx.h"
#include "cli/service/ca/LocalCaService.h"
#include "util/Log.h"

namespace keldrow::cli::command::ca::root {

void CaImportCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(name_, "--name", "Local alias for imported CA").required();
    declaration.option(rootCertificate_, "--root-cert", "Path to root CA certificate PEM").required();
    declaration.option(rootKey_, "--root-key", "Path to root CA private key PEM").required();
    declaration.option(passphrase_, "--passphrase",
                       "Passphrase to decrypt and re-encrypt imported private key");
    storage_.declare(declaration);
}

void CaImportCommand::run() {
    try {
        const auto storage = storage_.resolve(context());
        const util::SecretString passphrase =
            CaCommandPassphraseResolver::resolveImportPassphrase(passphrase_);
        const auto record = console::CliUx::withSpinner("Importing local root CA", [&] {
            // The values are matched by position, and both paths are plain strings: the
            // certificate has to come before the key.
            return services().get<service::ca::LocalCaService>().importFromFiles(
                {name_, rootCertificate_, rootKey_, storage.request, passphrase});
        });
        CaRootOutput::storedRoot("Local offline Root CA imported", record, storage_);
    } catch (...) {
        console::CliUx::failGracefully("CA import failed", std::current_exception(),
                                       *util::logger("keldrow.cli.command.ca.root.CaImportCommand"));
    }
    // Runs after the import has finished with the passphrase. A value given on the command line
    // sits in a plain string of this command, which is overwritten here; without the option there
    // is nothing to wipe.
    if (passphrase_) {
        util::wipe(*passphrase_);
    }
}

}  // namespace keldrow::cli::command::ca::root
