/*
 * Turns a CLI11 command tree into a bash function that completes its command line. Two recursive
 * walks build the two case lists of the script: Paths gives the steps that find which subcommand
 * the typed words have reached, Cases the words to offer there. In the script, a word that leads
 * to no known path, such as an option, leaves the path as it was. Both lists must spell paths
 * alike, joined by single spaces, or the second case finds no match.
 */
#include "platform/completion.h"

#include <CLI/CLI.hpp>

#include <string>

namespace platform {

namespace {

// The words a command takes next: its options' names and its subcommands'.
std::string Words(const CLI::App& command) {
    std::string words;
    auto add = [&words](const std::string& word) { words += (words.empty() ? "" : " ") + word; };
    // The call with a filter lists the declared subcommands; without one, CLI11 gives those met in
    // a parse.
    for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; }))
        if (!sub->get_group().empty()) add(sub->get_name());
    // Positionals have neither long nor short names, so they add nothing.
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_group().empty()) continue;  // hidden
        for (const std::string& name : option->get_lnames()) add("--" + name);
        for (const std::string& name : option->get_snames()) add("-" + name);
    }
    return words;
}

// One case per command path ("", "report", ...): the words after it.
void Cases(const CLI::App& command, const std::string& path, std::string* out) {
    *out += "        \"" + path + "\") words=\"" + Words(command) + "\" ;;\n";
    // Hidden subcommands are walked too: they are not offered, but once typed their own words are.
    for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; }))
        Cases(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
}

// Each subcommand path the walk may step into, for the loop that finds where the line is.
void Paths(const CLI::App& command, const std::string& path, std::string* out) {
    for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
        std::string next = path.empty() ? sub->get_name() : path + " " + sub->get_name();
        *out += "            \"" + next + "\") path=\"" + next + "\" ;;\n";
        // For "report" with a subcommand "day" this adds "report", then "report day".
        Paths(*sub, next, out);
    }
}

}  // namespace

std::string BashCompletion(const CLI::App& app, const std::string& program) {
    std::string function = "_" + program + "_complete";
    // "my-tool" gives the function _my_tool_complete; the complete line still names the program as
    // it is.
    for (char& c : function)
        if (c == '-') c = '_';
    std::string cases, paths;
    Cases(app, "", &cases);
    Paths(app, "", &paths);
    return "# bash completion for " + program + ", written by `" + program +
           " --completion bash` from its command tree\n" + function +
           "() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} path=\"\" words=\"\" i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        local next=\"${path:+$path }${COMP_WORDS[i]}\"\n"
           "        case \"$next\" in\n" +
           paths +
           "        esac\n"
           "    done\n"
           "    case \"$path\" in\n" +
           cases +
           "    esac\n"
           "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
           "}\n"
           "complete -o default -F " +
           function + " " + program + "\n";
}

}  // namespace platform
