/*
 * Adds --base-url to a command's own options and resolves the backend URL through the command's
 * context.
 */
#include "cli/config/CliCommandSupport.h"

namespace keldrow::cli::config {

void CliCommandSupport::declare(CliCommandDeclaration& declaration) {
    declareSharedOptions(declaration);
    declareOptions(declaration);
}

void CliCommandSupport::declareSharedOptions(CliCommandDeclaration& declaration) {
    // Binds baseUrl_, which resolveBaseUrl later passes on as the command-line value.
    declaration.option(baseUrl_, "--base-url", "Optional override: backend URL for this command");
}

void CliCommandSupport::declareOptions(CliCommandDeclaration&) {}

CliResolvedSetting CliCommandSupport::resolveBaseUrl() {
    return context().resolveBaseUrl(baseUrl_);
}

}  // namespace keldrow::cli::config
