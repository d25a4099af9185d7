#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command {

void CliCommandSupport::declare(CliCommandDeclaration& declaration) {
    declareSharedOptions(declaration);
    declareOptions(declaration);
}

void CliCommandSupport::declareSharedOptions(CliCommandDeclaration& declaration) {
    declaration.option(baseUrl_, "--base-url", "Optional override: backend URL for this command");
}

void CliCommandSupport::declareOptions(CliCommandDeclaration&) {}

config::CliResolvedSetting CliCommandSupport::resolveBaseUrl() {
    checkSharedOptions();
    return context().resolveBaseUrl(baseUrl_);
}

void CliCommandSupport::checkSharedOptions() const {}

const client::BaseUrl& CliCommandSupport::serverUrl() {
    if (!serverUrl_) {
        serverUrl_.emplace(resolveBaseUrl().value());
    }
    return *serverUrl_;
}

}  // namespace keldrow::cli::command
