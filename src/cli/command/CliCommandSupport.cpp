/*
 * Gives server commands their --base-url option, resolves the URL on first use and builds
 * follow-up commands that reach the same server. The resolved setting is kept beside the parsed
 * URL, because the follow-up needs to know where the value came from.
 */
#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command {

using client::tls::origin::TlsOrigin;

void CliCommandSupport::declare(CliCommandDeclaration& declaration) {
    declareSharedOptions(declaration);
    declareOptions(declaration);
}

void CliCommandSupport::declareSharedOptions(CliCommandDeclaration& declaration) {
    declaration.option(baseUrl_, "--base-url", "Optional override: backend URL for this command");
}

void CliCommandSupport::declareOptions(CliCommandDeclaration&) {}

config::CliResolvedSetting CliCommandSupport::resolveBaseUrl() {
    // Must precede the resolving, which can store the origin; a derived class refuses bad option
    // values here.
    checkSharedOptions();
    return context().resolveBaseUrl(baseUrl_);
}

void CliCommandSupport::checkSharedOptions() const {}

const client::BaseUrl& CliCommandSupport::serverUrl() {
    if (!serverUrl_) {
        resolvedBaseUrl_.emplace(resolveBaseUrl());
        // If this throws, serverUrl_ stays empty and the next call resolves again.
        serverUrl_.emplace(resolvedBaseUrl_->value());
    }
    return *serverUrl_;
}

util::PrintedCommand CliCommandSupport::printedCommand(std::string_view words) {
    util::PrintedCommand command(words);
    // Called for its effect: it fills resolvedBaseUrl_, which the next line dereferences.
    serverUrl();
    const config::CliResolvedSetting& used = *resolvedBaseUrl_;
    const auto elsewhere = [&] {
        try {
            return TlsOrigin::normalize(context().resolveBaseUrl(std::nullopt).value()) !=
                   TlsOrigin::normalize(used.value());
        } catch (const std::exception&) {
            // When the origin of a run without the option cannot be worked out, the option is
            // printed, since a needless option does less harm than a wrong server.
            return true;
        }
    };
    if (used.source() == config::CliSettingSource::COMMAND_LINE || elsewhere()) {
        command.option("--base-url", used.value());
    }
    return command;
}

}  // namespace keldrow::cli::command
