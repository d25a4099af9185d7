#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CliCommand.h"
#include "cli/config/CliCommandContext.h"
#include "cli/service/ca/CaStorageRequest.h"
#include "util/PrintedCommand.h"

namespace keldrow::cli::command::ca {

// The options of every command that works on the local CA store: where local CA
// material lives and for which origin, team and environment. Nothing here talks
// to a server; the origin only keys the store.
class CaStorageOptions {
  public:
    // The scope as the settings chain resolved it, and the request built from it.
    struct ResolvedStorage {
        config::CliCommandContext::ResolvedScope scope;
        service::ca::CaStorageRequest request;
    };

    // Declares the five options on the command.
    void declare(CliCommandDeclaration& declaration);

    // Resolves the scope through the context (values given here are stored for
    // the origin) and builds the request. `defaultLocation` stands in for a
    // missing or blank `--storage-location`.
    ResolvedStorage resolve(config::CliCommandContext& context,
                            const std::optional<std::string>& defaultLocation = std::nullopt) const;

    config::CliCommandContext::ResolvedScope resolveScope(config::CliCommandContext& context) const;

    // Fails with ArgumentError "Resolved CA scope is required" or "Invalid
    // --storage-param value. Expected key=value: " and the entry as typed; a
    // scope value that PkiScope refuses fails with its own message.
    service::ca::CaStorageRequest toRequest(
        const std::optional<config::CliCommandContext::ResolvedScope>& scope,
        const std::optional<std::string>& defaultLocation = std::nullopt) const;

    // A command to print for the user about the same local store: `words`,
    // then each of these options as this run was given it.
    util::PrintedCommand printedCommand(std::string_view words) const;

    // How help names the default of `--storage-location`, which depends on the
    // configuration.
    static constexpr std::string_view locationDefault =
        "(default: the configured CA home, keldrow.cli.ca.home)";

    // The option values as typed.
    std::optional<std::string> teamCode;
    std::optional<std::string> environment;
    std::string storageImplementation = "fs";
    std::optional<std::string> storageLocation;
    std::vector<std::string> storageParams;
};

}  // namespace keldrow::cli::command::ca
