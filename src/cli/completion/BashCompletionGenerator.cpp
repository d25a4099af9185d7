/*
 * Writes a bash completion script by walking the command tree. generate adds the header, has
 * appendFunction emit one function per command path, and ends with the complete line that
 * registers the root function. At completion time the root function reads the typed words from
 * index 1 and hands over to the function of a sub-command it meets, along with the index to go on
 * from. Definitions and calls both take their names from functionName, which keeps them in step.
 */
#include "cli/completion/BashCompletionGenerator.h"

#include <algorithm>

#include "util/Text.h"

namespace keldrow::cli::completion {

namespace {

// Lets through only characters that bash leaves alone inside double quotes and in the expansion
// done by compgen -W. An empty text is refused, as it would add nothing but a blank.
bool isPlainWord(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.' || c == '/' || c == ':' || c == '@' || c == '+' || c == ',' || c == '=';
    });
}

// The candidates as one word list for `compgen -W`, which splits on blanks and
// then expands each word: only plain words are offered.
std::string wordList(const std::vector<std::string>& candidates) {
    std::string out;
    for (const auto& candidate : candidates) {
        if (!isPlainWord(candidate)) {
            continue;
        }
        out += (out.empty() ? "" : " ") + candidate;
    }
    return out;
}

std::string array(std::string_view name, const std::vector<std::string>& words) {
    std::string out = "  local -a " + std::string(name) + "=(";
    for (std::size_t i = 0; i < words.size(); ++i) {
        out += (i == 0 ? "" : " ") + util::singleQuoted(words[i]);
    }
    return out + ")\n";
}

// The names a command is reached by from its parent, in order.
std::vector<std::string> namesOf(const CliCommandNode& node) {
    std::vector<std::string> names{node.name()};
    names.insert(names.end(), node.aliases().begin(), node.aliases().end());
    return names;
}

// Only the upper bound counts, so an option whose value is optional is treated as taking one.
bool takesValue(const CliOptionSpec& option) {
    return option.maxArity != 0;
}

// Appends the function for node and then, by recursion, those for its subtree. path holds the
// names from the root down to this node and is empty for the root itself. A sub-command with one
// alias is emitted twice, together with its subtree, because the alias is part of the function
// name.
void appendFunction(std::string& out, const CliCommandNode& node, std::string_view scriptName,
                    const std::vector<std::string>& path) {
    const std::string name = BashCompletionGenerator::functionName(scriptName, path);
    std::vector<std::string> commands;
    std::vector<std::pair<std::string, std::string>> dispatch;
    for (const auto& child : node.subcommands()) {
        for (const auto& childName : namesOf(*child)) {
            auto childPath = path;
            childPath.push_back(childName);
            commands.push_back(childName);
            dispatch.emplace_back(childName, BashCompletionGenerator::functionName(scriptName, childPath));
        }
    }
    std::vector<std::string> flags;
    std::vector<std::string> valued;
    for (const auto& option : node.options()) {
        auto& list = takesValue(*option) ? valued : flags;
        list.insert(list.end(), option->names.begin(), option->names.end());
    }

    out += "function " + name + "() {\n";
    out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
    out += array("commands", commands);
    out += array("flags", flags);
    out += array("valued", valued);
    // The root starts at 1 to skip the program's own name; a sub-command starts at the index its
    // caller passed as $1.
    out += std::string("  local i=") + (path.empty() ? "1" : "\"$1\"") + " word pending='' position=0\n";
    // Walk the words before the cursor: a sub-command hands over to its own
    // function; an option that takes a value skips it; anything else is a
    // positional parameter.
    out += "  while (( i < COMP_CWORD )); do\n";
    out += "    word=\"${COMP_WORDS[i]}\"\n";
    if (!dispatch.empty()) {
        out += "    case \"${word}\" in\n";
        for (const auto& [childName, function] : dispatch) {
            out +=
                "      " + util::singleQuoted(childName) + ") " + function + " \"$((i + 1))\"; return ;;\n";
        }
        out += "    esac\n";
    }
    // The blanks around list and word make this a whole-word match, so --out is not found inside
    // --output.
    out += "    if [[ \"${word}\" == -* && \" ${valued[*]} \" == *\" ${word} \"* ]]; then\n";
    // By default bash splits --role=admin into three words, and this step passes the =. With
    // --role at index 3, = at 4 and the cursor at 5, i becomes 4, 4 + 1 equals 5, and pending is
    // set to --role.
    out += "      [[ \"${COMP_WORDS[i + 1]}\" == \"=\" ]] && (( i += 1 ))\n";
    out += "      (( i + 1 == COMP_CWORD )) && pending=\"${word}\"\n";
    out += "      (( i += 2 ))\n";
    out += "    elif [[ \"${word}\" == -* ]]; then\n";
    out += "      (( i += 1 ))\n";
    out += "    else\n";
    out += "      (( position += 1, i += 1 ))\n";
    out += "    fi\n";
    out += "  done\n";
    bool anyValued = false;
    for (const auto& option : node.options()) {
        anyValued = anyValued || takesValue(*option);
    }
    if (anyValued) {
        out += "  case \"${pending}\" in\n";
        for (const auto& option : node.options()) {
            if (!takesValue(*option) || option->names.empty()) {
                continue;
            }
            std::string label;
            for (const auto& optionName : option->names) {
                label += (label.empty() ? "" : "|") + util::singleQuoted(optionName);
            }
            out += "    " + label + ")\n";
            // Without candidates COMPREPLY stays empty, and -o default on the complete line then
            // falls back to file names.
            if (!option->candidates.empty()) {
                out += "      COMPREPLY=($(compgen -W \"" + wordList(option->candidates) +
                       "\" -- \"${cur}\"))\n";
            }
            out += "      return\n";
            out += "      ;;\n";
        }
        out += "  esac\n";
    }
    out += "  [[ -n \"${pending}\" ]] && return\n";
    out += "  if [[ \"${cur}\" == -* ]]; then\n";
    out += "    COMPREPLY=($(compgen -W \"${flags[*]} ${valued[*]}\" -- \"${cur}\"))\n";
    out += "    return\n";
    out += "  fi\n";
    out += "  local words=\"${commands[*]}\"\n";
    bool anyCandidates = false;
    // Arms are written only for parameters with usable candidates. position counts the positional
    // words before the cursor, so arm 0 applies while the first one is being typed.
    for (const auto& parameter : node.parameters()) {
        anyCandidates = anyCandidates || !wordList(parameter->candidates).empty();
    }
    if (anyCandidates) {
        out += "  case \"${position}\" in\n";
        for (const auto& parameter : node.parameters()) {
            const std::string words = wordList(parameter->candidates);
            if (!words.empty()) {
                out += "    " + std::to_string(parameter->index) + ") words+=\" " + words + "\" ;;\n";
            }
        }
        out += "  esac\n";
    }
    out += "  COMPREPLY=($(compgen -W \"${words}\" -- \"${cur}\"))\n";
    out += "}\n";
    out += "\n";

    for (const auto& child : node.subcommands()) {
        for (const auto& childName : namesOf(*child)) {
            auto childPath = path;
            childPath.push_back(childName);
            appendFunction(out, *child, scriptName, childPath);
        }
    }
}

}  // namespace

// For example, my-tool gives _complete_my_tool: here a dash becomes an underscore, while
// functionName drops dashes from path names.
std::string BashCompletionGenerator::rootFunctionName(std::string_view scriptName) {
    std::string name = "_complete_";
    for (const char c : scriptName) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        name.push_back(plain ? c : '_');
    }
    return name;
}

// Script keldrow with the path users, credential-state gives
// _complete_keldrow_users_credentialstate. Sibling names must differ in more than dashes, or their
// functions would share one name.
std::string BashCompletionGenerator::functionName(std::string_view scriptName,
                                                  const std::vector<std::string>& path) {
    std::string name = rootFunctionName(scriptName);
    for (const auto& segment : path) {
        name.push_back('_');
        for (const char c : segment) {
            if (c != '-') {
                name.push_back(c);
            }
        }
    }
    return name;
}

std::string BashCompletionGenerator::generate(const CliCommandNode& root, std::string_view scriptName) {
    const std::string script(scriptName);
    std::string out;
    out += "#!/usr/bin/env bash\n";
    out += "#\n";
    out += "# Bash completion for " + script + ". Load it into the running shell with\n";
    out += "#   source <(" + script + " completion bash)\n";
    out += "# or save it as a file that bash-completion loads.\n";
    out += "\n";
    appendFunction(out, root, scriptName, {});
    // Bash looks completions up by command name, so the script name goes in unchanged and only the
    // function name is the converted form.
    out += "complete -o default -F " + rootFunctionName(scriptName) + " " + script + "\n";
    return out;
}

}  // namespace keldrow::cli::completion
