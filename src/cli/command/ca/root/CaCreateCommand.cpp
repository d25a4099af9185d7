/*
 * Creates a local root CA from the given name, key algorithm, storage location and passphrase,
 * then prints the stored record. The storage options are resolved before the passphrase, so a
 * failure there comes before any prompt. The service does the creation, and the handler turns
 * whatever is thrown into a reported failure.
 */
#include "cli/command/ca/root/CaCreateCommand.h"

#include "cli/CliServices.h"
#include "cli/command/ca/CaCommandPassphraseResolver.h"
#include "cli/command/ca/root/CaRootOutput.h"
#include "cli/console/CliUx.h"
#include "cli/service/ca/LocalCaService.h"
#include "util/Log.h"

namespace keldrow::cli::command::ca::root {

void CaCreateCommand::declare(CliCommandDeclaration& declaration) {
    declaration.option(name_, "--name", "Local CA name (lowercase, 3-64 chars)").required();
    declaration.option(algorithm_, "--algo", "CA key algorithm: ecdsa-p256 or rsa-3072");
    declaration.option(passphrase_, "--passphrase", "Passphrase for encrypting the CA private key");
    storage_.declare(declaration);
}

void CaCreateCommand::run() {
    try {
        const auto storage = storage_.resolve(context());
        // Held apart from the option string, which stays empty when the passphrase is prompted
        // for.
        const util::SecretString passphrase =
            CaCommandPassphraseResolver::resolveCreatePassphrase(passphrase_);
        const auto record = console::CliUx::withSpinner("Creating local offline root CA", [&] {
            return services().get<service::ca::LocalCaService>().create(
                {name_, algorithm_, storage.request, passphrase});
        });
        CaRootOutput::storedRoot("Local offline Root CA created", record, storage_);
    } catch (...) {
        console::CliUx::failGracefully("CA create failed", std::current_exception(),
                                       *util::logger("keldrow.cli.command.ca.root.CaCreateCommand"));
    }
    // The option value is an ordinary string owned by the command, separate from the secret handed
    // to the service, so it needs a wipe of its own.
    if (passphrase_) {
        util::wipe(*passphrase_);
    }
}

}  // namespace keldrow::cli::command::ca::root
