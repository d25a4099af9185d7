#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config/ConfigurationSource.h"
#include "util/Errors.h"

namespace keldrow::cli::config {

// A configuration value that cannot be used: a reference without a value, a
// reference cycle, a required key without a value, a value of the wrong form or
// an unreadable configuration file.
class ConfigurationError : public util::StateError, public std::nested_exception {
  public:
    explicit ConfigurationError(const std::string& message, std::exception_ptr cause = nullptr)
        : util::StateError(message), std::nested_exception(util::nestedCause(cause)) {}
};

// A resolved value with the source that gave it.
struct ConfigurationValue {
    std::string value;
    ConfigurationSource source;
    bool operator==(const ConfigurationValue&) const = default;
};

// The configuration of one process: five sources, strongest first, asked key by
// key. A source holding an empty text for a key counts as not having it.
//
// Values may hold references "${name}" or "${name:default}", resolved through the
// same chain (so a name can be a key or an environment variable) and nestable
// ("${a:${b:x}}"); "\${" stands for a literal "${". Environment variables and
// ".env" entries are found under the key itself or its upper-case underscore form
// (`keldrow.cli.home` -> `KELDROW_CLI_HOME`).
class CliConfiguration {
  public:
    using Entries = std::map<std::string, std::string, std::less<>>;

    struct Sources {
        Entries arguments;
        Entries environment;
        Entries dotenv;
        Entries applicationProperties;
        Entries builtIn;
    };

    explicit CliConfiguration(Sources sources);

    // The process's configuration: `arguments` (the -D definitions), then the
    // environment, ".env" and "config/application.properties" under
    // `workingDirectory`, then the built-in table. `user.home` and `user.dir` are
    // set from the process unless an argument gave them. Missing files count as
    // empty; an unreadable one fails with ConfigurationError.
    static CliConfiguration load(Entries arguments, const std::filesystem::path& workingDirectory);

    // Takes every "-Dkey=value" argument (a non-empty key, then "=") out of the
    // list and returns them; a later definition of a key wins.
    static Entries takeArguments(std::vector<std::string>& arguments);

    // The upper-case underscore form under which the environment holds `key`.
    static std::string environmentName(std::string_view key);

    // Sets an argument-level value only when no argument gave the key, not even an
    // empty one.
    void setDefaultProperty(std::string_view key, std::string_view value);

    // The resolved value of `key`, or nothing when no source has it.
    std::optional<ConfigurationValue> find(std::string_view key) const;
    std::optional<std::string> text(std::string_view key) const;
    // Fails with ConfigurationError when no source has the key.
    std::string require(std::string_view key) const;
    // "true"/"false" (also yes/no, on/off, 1/0), any case; absent gives `fallback`.
    bool flag(std::string_view key, bool fallback) const;
    // A duration: whole seconds ("60"), a number with "ms", "s", "m", "h" or "d"
    // ("60s"), or an ISO-8601 duration ("PT1M"). Fails when absent or malformed.
    std::chrono::milliseconds duration(std::string_view key) const;

  private:
    struct Raw {
        const std::string* value;
        ConfigurationSource source;
    };
    std::optional<Raw> lookup(std::string_view key) const;
    std::string expand(std::string_view key, std::string_view value, std::vector<std::string>& stack) const;
    std::optional<std::string> resolve(std::string_view key, std::vector<std::string>& stack) const;

    Sources sources_;
};

// The user's home directory: HOME, else the account's home, else "/".
std::string userHomeDirectory();

// Parses the duration forms of `CliConfiguration::duration`; nothing for any other text.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace keldrow::cli::config
