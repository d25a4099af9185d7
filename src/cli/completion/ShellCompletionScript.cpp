/*
 * Turns the command tree into completion text by two different routes. For bash, the whole script
 * comes from BashCompletionGenerator, and hidden options are then cut out of that text, function
 * by function, with a table of names gathered by walking the same tree. For zsh, the script is
 * written here directly, one function per command, and hidden options are skipped while the specs
 * are built. The bash route therefore depends on the exact layout of the generated text, the zsh
 * route only on the tree.
 */
#include "cli/completion/ShellCompletionScript.h"

#include "cli/completion/BashCompletionGenerator.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::completion {

namespace {

// The part must not be empty, since an empty one is found again at the same place forever; the
// callers here pass quoted names. The search resumes where the cut was made, so text that joins up
// across a cut is not matched: removing "ab" from "aabb" leaves "ab".
void removeAll(std::string& text, std::string_view part) {
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
    }
}

// Cuts the hidden options out of one bash function: first their three-line
// case arms, then every other quoted mention.
void patchFunction(std::string& script, const std::string& function, const std::vector<std::string>& hidden) {
    // Matching the keyword and the "() {" as well keeps a function whose name is only the
    // beginning of a longer one from being taken for it. A function that is not found leaves the
    // script unchanged.
    const std::size_t start = script.find("function " + function + "() {");
    if (start == std::string::npos) {
        return;
    }
    // Only a closing brace alone at the start of a line ends the function; indented braces inside
    // the body do not match.
    const std::size_t close = script.find("\n}\n", start);
    if (close == std::string::npos) {
        return;
    }
    // Takes in the three characters of "\n}\n". Working on this slice alone leaves an option of
    // the same name in another command's function untouched.
    const std::size_t end = close + 3;
    std::string text = script.substr(start, end - start);
    for (const auto& name : hidden) {
        // The arms must go first: removing the quoted name first would leave an arm without its
        // pattern, which this text would no longer match.
        removeAll(text, "    '" + name + "')\n      return\n      ;;\n");
        removeAll(text, "'" + name + "'");
    }
    script.replace(start, end - start, text);
}

// In an _arguments spec the description stands between square brackets, so brackets inside it
// would end it early: "Use [x]" becomes "Use (x)". Line breaks become spaces to keep each spec on
// one line.
std::string sanitizeDescription(std::string_view description) {
    std::string out(description);
    for (char& c : out) {
        if (c == '[') {
            c = '(';
        } else if (c == ']') {
            c = ')';
        } else if (c == '\n') {
            c = ' ';
        }
    }
    return util::trim(out);
}

std::string labelOf(const CliOptionSpec& spec) {
    return spec.label.empty() ? "value" : spec.label;
}

// Builds the specs that _arguments reads, one for each spelling of an option. An option --team
// with description "Team code", label "team" and a required value gives "--team[Team code]:team:";
// with an optional value the first colon is doubled, and with maxArity 0 the part after the
// bracket is left out.
std::vector<std::string> argumentSpecs(const CliCommandNode& node) {
    std::vector<std::string> specs;
    for (const auto& option : node.options()) {
        if (option->hidden) {
            continue;
        }
        for (const auto& name : option->names) {
            std::string spec = name + "[" + sanitizeDescription(option->description) + "]";
            if (option->maxArity != 0) {
                spec += (option->minArity == 0 ? "::" : ":") + labelOf(*option) + ":";
            }
            specs.push_back(std::move(spec));
        }
    }
    for (const auto& parameter : node.parameters()) {
        if (!parameter->hidden) {
            // Parameter indexes start at 0 and zsh positions at 1, so index 0 becomes "1:".
            specs.push_back(std::to_string(parameter->index + 1) + ":" + labelOf(*parameter) + ":");
        }
    }
    if (!node.subcommands().empty()) {
        // The "->" actions make _arguments put "command" or "args" in $state, which the case
        // statement written by appendZshFunction branches on.
        specs.emplace_back("1:command:->command");
        specs.emplace_back("*::arg:->args");
    } else if (specs.empty()) {
        // The "_arguments -C" line always ends in a backslash, so at least one spec must follow
        // it; without this one, the next line of the function would be swallowed as an argument.
        specs.emplace_back("*::arg:");
    }
    return specs;
}

// Joins the path with underscores and replaces characters other than ASCII letters, digits and
// underscores: the path "config", "set-all" gives _keldrow_config_set_all. Definitions and calls
// both get their names here, so they agree.
std::string zshFunctionName(const std::vector<std::string>& path) {
    if (path.empty()) {
        return "_keldrow";
    }
    std::string name = "_keldrow";
    for (const auto& segment : path) {
        name.push_back('_');
        for (const char c : segment) {
            const bool plain =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            name.push_back(plain ? c : '_');
        }
    }
    return name;
}

void appendZshFunction(std::string& out, const CliCommandNode& node, const std::vector<std::string>& path) {
    const bool root = path.empty();
    out += zshFunctionName(path) + "() {\n";
    out += "  local state\n";
    out += "  local -a _keldrow_saved_words\n";
    out += "  local _keldrow_saved_current\n";
    if (!root) {
        // The parent's '*::arg:->args' has already narrowed words to this
        // command's name and what follows, which is where _arguments wants
        // them; only keep the parent's view to hand back.
        out += "  _keldrow_saved_words=(\"${words[@]}\")\n";
        out += "  _keldrow_saved_current=$CURRENT\n";
    }
    out += "  _arguments -C \\\n";
    const auto specs = argumentSpecs(node);
    for (std::size_t i = 0; i < specs.size(); ++i) {
        // Each spec but the last ends in a backslash, which keeps all of them in the one
        // _arguments call.
        out += "    " + util::singleQuoted(specs[i]) + (i + 1 < specs.size() ? " \\" : "") + "\n";
    }
    if (!node.subcommands().empty()) {
        out += "  case $state in\n";
        out += "    command)\n";
        out += "      local -a _keldrow_commands=(\n";
        for (const auto& child : node.subcommands()) {
            out += "        " +
                   util::singleQuoted(child->name() + ":" + sanitizeDescription(child->description())) + "\n";
        }
        out += "      )\n";
        out += "      _describe -t commands 'command' _keldrow_commands\n";
        out += "      ;;\n";
        out += "    args)\n";
        // The "*::" spec has cut words down to the remaining arguments, so its first element is
        // the sub-command's name.
        out += "      case $words[1] in\n";
        for (const auto& child : node.subcommands()) {
            auto childPath = path;
            childPath.push_back(child->name());
            out += "        " + child->name() + ") " + zshFunctionName(childPath) + " ;;\n";
        }
        out += "      esac\n";
        out += "      ;;\n";
        out += "  esac\n";
    }
    // Nested _arguments calls change words and CURRENT, so both are put back before control
    // returns to the parent's function.
    if (!root) {
        out += "  words=(\"${_keldrow_saved_words[@]}\")\n";
        out += "  CURRENT=$_keldrow_saved_current\n";
    }
    out += "}\n";
    out += "\n";
}

// Root first, then each sub-command followed at once by its own sub-commands.
void appendZshFunctions(std::string& out, const CliCommandNode& node, const std::vector<std::string>& path) {
    // Writes only what lies below the node, never the node itself, which is why zsh() writes the
    // root's function separately.
    for (const auto& child : node.subcommands()) {
        auto childPath = path;
        childPath.push_back(child->name());
        appendZshFunction(out, *child, childPath);
        appendZshFunctions(out, *child, childPath);
    }
}

}  // namespace

std::string ShellCompletionScript::generate(std::string_view shell, const CliCommandNode& root) {
    const std::string name = util::toLowerCase(util::trim(shell));
    if (name != "bash" && name != "zsh") {
        throw util::ArgumentError("Shell must be bash or zsh");
    }
    return name == "bash" ? bash(root) : zsh(root);
}

std::string ShellCompletionScript::bash(const CliCommandNode& root) {
    std::string script = BashCompletionGenerator::generate(root, scriptName);
    HiddenOptionTable table;
    collectHiddenOptions(root, {}, table);
    for (const auto& [function, hidden] : table) {
        patchFunction(script, function, hidden);
    }
    return script;
}

void ShellCompletionScript::collectHiddenOptions(const CliCommandNode& node,
                                                 const std::vector<std::string>& path,
                                                 HiddenOptionTable& table) {
    std::vector<std::string> hidden;
    for (const auto& option : node.options()) {
        if (option->hidden) {
            hidden.insert(hidden.end(), option->names.begin(), option->names.end());
        }
    }
    // The name comes from the generator's own naming function, so patchFunction can find it in the
    // script. A command without hidden options gets an entry too; its empty list changes nothing.
    table.emplace_back(BashCompletionGenerator::functionName(scriptName, path), std::move(hidden));
    // The name and each alias are walked as separate paths, so functions generated under an alias
    // are patched too. Spellings multiply with depth: a child with one alias under a parent with
    // one alias adds four entries.
    for (const auto& child : node.subcommands()) {
        std::vector<std::string> names{child->name()};
        names.insert(names.end(), child->aliases().begin(), child->aliases().end());
        for (const auto& name : names) {
            auto childPath = path;
            childPath.push_back(name);
            collectHiddenOptions(*child, childPath, table);
        }
    }
}

std::string ShellCompletionScript::zsh(const CliCommandNode& root) {
    // compinit reads the #compdef tag from the first line of a file, so nothing may be written
    // before it.
    std::string out = "#compdef keldrow\n\n";
    appendZshFunction(out, root, {});
    appendZshFunctions(out, root, {});
    // Autoloaded from fpath, the file is _keldrow's body: it defines the
    // functions and must then complete the first Tab too. Sourced, it only
    // registers them.
    out += "if [ \"$funcstack[1]\" = \"_keldrow\" ]; then\n";
    out += "  _keldrow \"$@\"\n";
    out += "else\n";
    out += "  compdef _keldrow keldrow\n";
    out += "fi\n";
    return out;
}

}  // namespace keldrow::cli::completion
