/*
 * Turns the storage options as typed into a scope and a storage request, and back into a command
 * line for the user to run. resolve asks the context for the scope and then has toRequest parse
 * the parameters and settle the location. printedCommand reads the raw option values instead, so
 * it needs no resolved scope. Blank values are treated as not given in both directions.
 */
#include "cli/command/ca/CaStorageOptions.h"

#include <map>

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::command::ca {

namespace {

// Splits at the first equals sign and trims both sides: " mode = a=b " gives the key "mode" and
// the value "a=b". Blank entries are skipped.
std::map<std::string, std::string> parseParams(const std::vector<std::string>& entries) {
    std::map<std::string, std::string> params;
    for (const auto& entry : entries) {
        if (util::isBlank(entry)) {
            continue;
        }
        const auto equals = entry.find('=');
        const auto refuse = [&entry] {
            throw util::ArgumentError("Invalid --storage-param value. Expected key=value: " + entry);
        };
        // Catches "mode", "=x" and "mode=" before the entry is cut.
        if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size()) {
            refuse();
        }
        std::string key = util::trim(std::string_view(entry).substr(0, equals));
        std::string value = util::trim(std::string_view(entry).substr(equals + 1));
        // Trimming can empty a side that passed the first test, as in "mode= ", so both are
        // checked again.
        if (key.empty() || value.empty()) {
            refuse();
        }
        // A repeated key keeps its last value: "a=1" followed by "a=2" leaves a as 2.
        params[std::move(key)] = std::move(value);
    }
    return params;
}

}  // namespace

void CaStorageOptions::declare(CliCommandDeclaration& declaration) {
    declaration
        .option(teamCode, "--team-code", "Optional override: team code owning the local PKI custody scope")
        .hidden();
    declaration
        .option(environment, "--environment", "Optional override: environment code for local PKI custody")
        .hidden();
    // Help adds " (default: fs)" from the member.
    declaration.option(storageImplementation, "--storage-implementation",
                       "Optional override: storage implementation id");
    declaration.option(storageLocation, "--storage-location",
                       "Optional override: storage location " + std::string(locationDefault));
    declaration.option(storageParams, "--storage-param",
                       "Optional override: storage key=value parameter. Repeat as needed.");
}

CaStorageOptions::ResolvedStorage CaStorageOptions::resolve(
    config::CliCommandContext& context, const std::optional<std::string>& defaultLocation) const {
    auto scope = resolveScope(context);
    // The request must be built before the next line moves the scope away.
    auto request = toRequest(scope, defaultLocation);
    return ResolvedStorage{std::move(scope), std::move(request)};
}

util::PrintedCommand CaStorageOptions::printedCommand(std::string_view words) const {
    util::PrintedCommand command(words);
    const auto given = [&](std::string_view option, const std::optional<std::string>& value) {
        if (value && !util::isBlank(*value)) {
            command.option(option, *value);
        }
    };
    given("--team-code", teamCode);
    given("--environment", environment);
    // Comparing with a fresh object keeps the default in one place, the member initializer; an
    // explicitly typed "fs" is therefore not printed.
    if (storageImplementation != CaStorageOptions().storageImplementation) {
        command.option("--storage-implementation", storageImplementation);
    }
    given("--storage-location", storageLocation);
    for (const std::string& param : storageParams) {
        given("--storage-param", param);
    }
    return command;
}

config::CliCommandContext::ResolvedScope CaStorageOptions::resolveScope(
    config::CliCommandContext& context) const {
    return context.resolveScope(teamCode, environment);
}

service::ca::CaStorageRequest CaStorageOptions::toRequest(
    const std::optional<config::CliCommandContext::ResolvedScope>& scope,
    const std::optional<std::string>& defaultLocation) const {
    if (!scope) {
        throw util::ArgumentError("Resolved CA scope is required");
    }
    auto params = parseParams(storageParams);
    // A blank location falls back to defaultLocation, which may itself be empty; the request then
    // carries no location. A non-blank one is passed on untrimmed.
    const std::optional<std::string> location =
        storageLocation && !util::isBlank(*storageLocation) ? storageLocation : defaultLocation;
    return service::ca::CaStorageRequest(
        storageImplementation, location, std::move(params),
        cert::api::contract::scope::PkiScope(scope->teamCode, scope->environment), scope->origin);
}

}  // namespace keldrow::cli::command::ca
