/*
 * Gathers settings from -D arguments, the environment, two property files and built-in defaults,
 * and answers by key from the first source with a non-empty value. takeArguments yields the
 * definitions that load takes, and load reads the other sources once. The typed readers then go
 * through find, which picks the raw text and its source and expands ${...} references, looking up
 * each named key in the same way. A bad reference or a malformed value therefore fails when its
 * key is read, not at load.
 */
#include "cli/config/CliConfiguration.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli/config/CliConfigurationDefaults.h"
#include "util/Properties.h"
#include "util/Text.h"

// POSIX leaves this declaration to the program. It must stay outside the namespaces, or it would
// name a different variable.
extern char** environ;

namespace keldrow::cli::config {

namespace {

// Deep enough for any honest chain of references, short enough to stop a cycle
// that runs through defaults.
constexpr std::size_t maxReferenceDepth = 32;

// Splits at the first "=", so "A=b=c" gives A the value "b=c". Entries without "=" or without a
// name are skipped, and the first of two equal names is kept.
CliConfiguration::Entries readEnvironment() {
    CliConfiguration::Entries entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos && equals > 0) {
            entries.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    return entries;
}

// A path that is missing or not a regular file gives no entries, since both files are optional.
// One that exists but cannot be opened, read or parsed is an error, so its settings are not
// silently ignored.
CliConfiguration::Entries readPropertiesFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in.is_open()) {
        // For an empty file this sets the fail bit on text, not on in, so the check below lets it
        // through as a file without entries.
        text << in.rdbuf();
    }
    if (!in.is_open() || in.bad()) {
        throw ConfigurationError("Unable to read configuration file " + path.string() + ".");
    }
    try {
        const auto entries = util::parseProperties(text.str());
        return CliConfiguration::Entries(entries.begin(), entries.end());
    } catch (const util::ArgumentError& e) {
        throw ConfigurationError("Unable to read configuration file " + path.string() + ".",
                                 std::current_exception());
    }
}

}  // namespace

// Tries HOME, then the user database, then "/". An empty HOME counts as unset. The directory found
// in the database points into the local buffer, so it has to be copied into the returned string.
std::string userHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

CliConfiguration::CliConfiguration(Sources sources) : sources_(std::move(sources)) {}

CliConfiguration CliConfiguration::load(Entries arguments, const std::filesystem::path& workingDirectory) {
    Sources sources;
    sources.arguments = std::move(arguments);
    sources.environment = readEnvironment();
    sources.dotenv = readPropertiesFile(workingDirectory / ".env");
    sources.applicationProperties =
        readPropertiesFile(workingDirectory / "config" / "application.properties");
    for (auto& setting : builtInDefaults()) {
        sources.builtIn.emplace(std::string(setting.key), std::move(setting.value));
    }
    CliConfiguration configuration(std::move(sources));
    // These two go in after the -D arguments and do not replace them, so a definition given by the
    // user wins. As they are stored among the arguments, they still outrank the environment and
    // the files.
    configuration.setDefaultProperty(keys::userHome, userHomeDirectory());
    configuration.setDefaultProperty(keys::userDir, workingDirectory.string());
    return configuration;
}

// Moves each "-Dkey=value" out of the argument list and leaves the rest in order. The split is at
// the first "=": "-Da=b=c" sets a to "b=c". "-Dkey" without "=" and "-D=x" without a key stay in
// the list, and a later definition of the same key replaces an earlier one.
CliConfiguration::Entries CliConfiguration::takeArguments(std::vector<std::string>& arguments) {
    Entries definitions;
    std::erase_if(arguments, [&definitions](const std::string& argument) {
        const std::size_t equals = argument.find('=');
        if (argument.rfind("-D", 0) != 0 || equals == std::string::npos || equals <= 2) {
            return false;
        }
        definitions.insert_or_assign(argument.substr(2, equals - 2), argument.substr(equals + 1));
        return true;
    });
    return definitions;
}

// Turns "backend.url" into "BACKEND_URL". Only ASCII letters and digits are kept, whatever the
// locale; each other byte becomes an underscore.
std::string CliConfiguration::environmentName(std::string_view key) {
    std::string name;
    name.reserve(key.size());
    for (char c : key) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name.push_back(!alphanumeric ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return name;
}

void CliConfiguration::setDefaultProperty(std::string_view key, std::string_view value) {
    sources_.arguments.try_emplace(std::string(key), std::string(value));
}

// An empty value counts as unset, so the search goes on to the next source and an empty variable
// cannot hide a setting from a file. The result points into sources_ and is valid only while those
// entries stay unchanged.
std::optional<CliConfiguration::Raw> CliConfiguration::lookup(std::string_view key) const {
    auto found = [](const Entries& entries, std::string_view name) -> const std::string* {
        const auto it = entries.find(name);
        return it == entries.end() || it->second.empty() ? nullptr : &it->second;
    };
    if (const auto* value = found(sources_.arguments, key)) {
        return Raw{value, ConfigurationSource::ARGUMENT};
    }
    const std::string environmentKey = environmentName(key);
    // Both spellings are tried in the environment before .env is looked at, so BACKEND_URL in the
    // environment beats backend.url in the file. The other sources know only the exact key.
    for (const auto& [entries, source] : {std::pair{&sources_.environment, ConfigurationSource::ENVIRONMENT},
                                          std::pair{&sources_.dotenv, ConfigurationSource::DOTENV_FILE}}) {
        if (const auto* value = found(*entries, key)) {
            return Raw{value, source};
        }
        if (const auto* value = found(*entries, environmentKey)) {
            return Raw{value, source};
        }
    }
    if (const auto* value = found(sources_.applicationProperties, key)) {
        return Raw{value, ConfigurationSource::APPLICATION_PROPERTIES};
    }
    if (const auto* value = found(sources_.builtIn, key)) {
        return Raw{value, ConfigurationSource::BUILT_IN};
    }
    return std::nullopt;
}

// The stack holds the keys now being expanded. If a refers to b and b to a, the second visit to a
// finds it there and throws. Each key is popped when done, so one value may name the same key
// twice side by side. Nesting beyond the depth limit fails with the same message.
std::optional<std::string> CliConfiguration::resolve(std::string_view key,
                                                     std::vector<std::string>& stack) const {
    const auto raw = lookup(key);
    if (!raw) {
        return std::nullopt;
    }
    if (std::find(stack.begin(), stack.end(), key) != stack.end() || stack.size() >= maxReferenceDepth) {
        throw ConfigurationError("Configuration key " + std::string(key) + " refers to itself.");
    }
    stack.emplace_back(key);
    std::string value = expand(key, *raw->value, stack);
    stack.pop_back();
    return value;
}

std::string CliConfiguration::expand(std::string_view key, std::string_view value,
                                     std::vector<std::string>& stack) const {
    std::string out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        // A backslash before "${" yields a literal "${". Expanded text is appended to the output
        // and not scanned again, so the literal also survives when another key refers to this one.
        if (value.compare(pos, 3, "\\${") == 0) {
            out += "${";
            pos += 3;
            continue;
        }
        if (value.compare(pos, 2, "${") != 0) {
            out.push_back(value[pos++]);
            continue;
        }
        // Find the matching "}" and the first ":" outside nested references.
        std::size_t depth = 0;
        // In "${a:${b:c}}" the colon at 3 is taken, the one at 7 is skipped because depth is 1,
        // and the brace at 10 ends the reference. The name is then "a" and the default "${b:c}".
        std::size_t colon = std::string_view::npos;
        std::size_t end = pos + 2;
        for (; end < value.size(); ++end) {
            if (value.compare(end, 2, "${") == 0) {
                ++depth;
                ++end;
            } else if (value[end] == '}') {
                if (depth == 0) {
                    break;
                }
                --depth;
            } else if (value[end] == ':' && depth == 0 && colon == std::string_view::npos) {
                colon = end;
            }
        }
        if (end >= value.size()) {
            throw ConfigurationError("Configuration key " + std::string(key) +
                                     " has a reference without its closing brace.");
        }
        const std::size_t nameEnd = colon == std::string_view::npos ? end : colon;
        // The name is expanded first, so a reference may build the key it asks for from another
        // reference.
        const std::string name = expand(key, value.substr(pos + 2, nameEnd - pos - 2), stack);
        if (auto referenced = resolve(name, stack)) {
            out += *referenced;
        } else if (colon != std::string_view::npos) {
            // The default is expanded only when the key has no value, so a broken reference inside
            // an unused default does no harm.
            out += expand(key, value.substr(colon + 1, end - colon - 1), stack);
        } else {
            throw ConfigurationError("Configuration key " + std::string(key) + " refers to " + name +
                                     ", which has no value.");
        }
        pos = end + 1;
    }
    return out;
}

// The reported source is where the key's own raw text was found, even if its references took their
// values from elsewhere. The dereference below holds because lookup has already found the key and
// the stack starts empty.
std::optional<ConfigurationValue> CliConfiguration::find(std::string_view key) const {
    const auto raw = lookup(key);
    if (!raw) {
        return std::nullopt;
    }
    std::vector<std::string> stack;
    auto value = resolve(key, stack);
    return ConfigurationValue{std::move(*value), raw->source};
}

std::optional<std::string> CliConfiguration::text(std::string_view key) const {
    auto found = find(key);
    if (!found) {
        return std::nullopt;
    }
    return std::move(found->value);
}

// The result can still be empty: "${a:}" is a non-empty raw value that expands to nothing when a
// is unset.
std::string CliConfiguration::require(std::string_view key) const {
    auto value = text(key);
    if (!value) {
        throw ConfigurationError("Configuration key " + std::string(key) + " has no value.");
    }
    return std::move(*value);
}

// The fallback covers only a key without a value. A word that is not recognised throws, so a
// typing error is not taken for the fallback.
bool CliConfiguration::flag(std::string_view key, bool fallback) const {
    const auto value = text(key);
    if (!value) {
        return fallback;
    }
    const std::string word = util::toLowerCase(util::trim(*value));
    if (word == "true" || word == "yes" || word == "on" || word == "1") {
        return true;
    }
    if (word == "false" || word == "no" || word == "off" || word == "0") {
        return false;
    }
    throw ConfigurationError("Configuration key " + std::string(key) + " must be true or false.");
}

std::chrono::milliseconds CliConfiguration::duration(std::string_view key) const {
    const std::string value = require(key);
    if (auto parsed = parseDuration(value)) {
        return *parsed;
    }
    throw ConfigurationError("Configuration key " + std::string(key) + " is not a duration: " + value);
}

namespace {

// Digits with an optional fraction, as a count of `unitMillis`; nothing when
// malformed or too large.
std::optional<long long> scaledNumber(std::string_view digits, long long unitMillis) {
    const std::size_t dot = digits.find('.');
    const std::string_view whole = digits.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : digits.substr(dot + 1);
    // ".5" is accepted, but "5." and "." are not. A second dot ends up in the fraction and fails
    // the digit check, as does a minus sign in either part.
    if ((whole.empty() && fraction.empty()) || (dot != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    auto allDigits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!allDigits(whole) || !allDigits(fraction) || whole.size() > 12) {
        return std::nullopt;
    }
    long long result = 0;
    for (char c : whole) {
        result = result * 10 + (c - '0');
    }
    result *= unitMillis;
    long long scale = unitMillis;
    for (char c : fraction) {
        // Each fraction digit counts for a tenth of the one before, in whole milliseconds. "1.5"
        // minutes is 60000 + 5 * 6000 = 90000. What falls below a millisecond is dropped: "1.2345"
        // seconds gives 1234.
        scale /= 10;
        result += (c - '0') * scale;
    }
    return result;
}

// Adds up number and letter pairs: "P1DT2H" is 86400000 + 7200000 = 93600000 milliseconds.
std::optional<std::chrono::milliseconds> parseIsoDuration(std::string_view text) {
    // P[nD][T[nH][nM][n[.f]S]], letters in either case.
    const std::string upper = util::toUpperCase(text);
    std::string_view rest(upper);
    if (rest.empty() || rest.front() != 'P') {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    long long total = 0;
    bool inTime = false;
    bool any = false;
    while (!rest.empty()) {
        if (rest.front() == 'T') {
            if (inTime) {
                return std::nullopt;
            }
            inTime = true;
            rest.remove_prefix(1);
            continue;
        }
        const std::size_t unit = rest.find_first_not_of("0123456789.");
        // Refuses a letter without a number before it and a number without a letter after it.
        if (unit == 0 || unit == std::string_view::npos) {
            return std::nullopt;
        }
        long long millis = 0;
        switch (rest[unit]) {
            case 'D':
                // Days count only before the T, and hours, minutes and seconds only after it. A
                // zero here marks a letter in the wrong place, so "P1M" is refused and not read as
                // one minute.
                millis = inTime ? 0 : 86'400'000;
                break;
            case 'H':
                millis = inTime ? 3'600'000 : 0;
                break;
            case 'M':
                millis = inTime ? 60'000 : 0;
                break;
            case 'S':
                millis = inTime ? 1'000 : 0;
                break;
            default:
                break;
        }
        if (millis == 0) {
            return std::nullopt;
        }
        const auto amount = scaledNumber(rest.substr(0, unit), millis);
        if (!amount) {
            return std::nullopt;
        }
        total += *amount;
        any = true;
        rest.remove_prefix(unit + 1);
    }
    // Refuses "P" and "PT", which contain no amount.
    if (!any) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(total);
}

}  // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    const std::string trimmed = util::trim(text);
    std::string_view value(trimmed);
    if (value.empty()) {
        return std::nullopt;
    }
    if (value.front() == 'P' || value.front() == 'p') {
        return parseIsoDuration(value);
    }
    struct Unit {
        std::string_view suffix;
        long long millis;
    };
    // "ms" before "m" and "s", so the longer suffix wins.
    static constexpr Unit units[] = {
        {"ms", 1}, {"s", 1'000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
    // The first suffix that matches decides, even if the number before it is malformed. "250ms"
    // gives 250; were "s" tried first, "250m" would be left and fail. No space may stand between
    // number and unit.
    for (const Unit& unit : units) {
        if (value.size() > unit.suffix.size() &&
            util::toLowerCase(value.substr(value.size() - unit.suffix.size())) == unit.suffix) {
            const std::string_view number = value.substr(0, value.size() - unit.suffix.size());
            // A millisecond is the smallest unit the result can hold, so a fraction of one is
            // refused and not cut off.
            if (unit.millis == 1 && number.find('.') != std::string_view::npos) {
                return std::nullopt;
            }
            if (auto amount = scaledNumber(number, unit.millis)) {
                return std::chrono::milliseconds(*amount);
            }
            return std::nullopt;
        }
    }
    // A number without a unit means seconds and must be whole: "30" gives 30000, while "1.5" is
    // refused.
    if (auto seconds = scaledNumber(value, 1'000); seconds && value.find('.') == std::string_view::npos) {
        return std::chrono::milliseconds(*seconds);
    }
    return std::nullopt;
}

}  // namespace keldrow::cli::config
