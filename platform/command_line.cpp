#include "platform/command_line.h"
#include "platform/completion.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include <string>
#include <vector>

namespace platform {

namespace {

// The options on the command line that no (sub)command knows: a misspelt option is what a user
// needs to hear of first, not the required option it leaves out.
std::vector<std::string> UnknownOptions(const CLI::App& app) {
    std::vector<std::string> unknown;
    for (const std::string& word : app.remaining(true))
        if (word.size() > 1 && word[0] == '-') unknown.push_back(word);
    return unknown;
}

}  // namespace

std::optional<int> ParseCommandLine(CLI::App& app, int argc, const char* const* argv) {
    // A program with subcommands shows them all at once too: its manual page is made from that.
    if (!app.get_subcommands([](const CLI::App*) { return true; }).empty() && app.get_help_all_ptr() == nullptr)
        app.set_help_all_flag("--help-all", "print the help of every subcommand and exit");
    // Not an option of the program's own (no help shows it): what the packages install as the
    // program's bash completion.
    if (argc == 3 && std::string(argv[1]) == "--completion" && std::string(argv[2]) == "bash") {
        std::string program = argv[0];
        program = program.substr(program.rfind('/') + 1);
        std::fputs(BashCompletion(app, app.get_name().empty() ? program : app.get_name()).c_str(), stdout);
        return 0;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {  // --help or --version: printed by exit, which gives 0
        return app.exit(e);
    } catch (const CLI::RequiredError& e) {
        std::vector<std::string> unknown = UnknownOptions(app);
        if (!unknown.empty()) {
            std::string words;
            for (const std::string& u : unknown) words += (words.empty() ? "" : " ") + u;
            app.exit(CLI::ExtrasError((unknown.size() == 1 ? "unknown option: " : "unknown options: ") + words,
                                      CLI::ExitCodes::ExtrasError));
        }
        app.exit(e);
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        app.exit(e);  // prints the message; CLI11's own exit codes are not the station's
        return kExitUsage;
    }
    return std::nullopt;
}

}  // namespace platform
