// The bash completion the packages install, as bash runs it: for every subcommand, the options
// its --help lists, and the subcommands at the start of the line.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test/messages/run_program.h"
#include "test/support/temp_folder.h"

namespace {

using messages_test::RunProgram;

// The long options a help text lists.
std::set<std::string> HelpOptions(const std::string& help) {
    std::set<std::string> options;
    // The option must follow the line's start, a blank or a comma, so "-h,--help" gives "--help".
    // That character is matched too, which is why group 2 is taken.
    std::regex option(R"((^|[ ,])(--[a-z][a-z-]*))");
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  ", 0) != 0) continue;  // the option rows are indented
        for (std::sregex_iterator m(line.begin(), line.end(), option), end; m != end; ++m) options.insert((*m)[2]);
    }
    return options;
}

// What bash offers for the words of a line, the last one being completed.
std::set<std::string> Offered(const support::TempFolder& folder, const std::string& program,
                              const std::vector<std::string>& words) {
    // The quotes keep an empty word as a word: {""} becomes '' and asks for everything at the
    // start of the line. A word must not hold a single quote itself.
    std::string array;
    for (const auto& w : words) array += " '" + w + "'";
    // For corvane-sim this gives _corvane_sim_complete.
    std::string function = "_" + program + "_complete";
    for (char& c : function)
        if (c == '-') c = '_';
    // Sets by hand what bash sets on a Tab. COMP_WORDS[0] is the program, so the index of the last
    // word equals the number of words: for run and -- it is 2.
    std::string script = "source " + folder.Path("completion.bash") + "; COMP_WORDS=(" + program + array +
                         "); COMP_CWORD=" + std::to_string(words.size()) + "; " + function +
                         "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    folder.Write("line.sh", script);
    auto ran = RunProgram(folder.Path(), "/bin/bash", {folder.Path("line.sh")}, {});
    std::set<std::string> offered;
    std::istringstream lines(ran.output);
    // With an empty COMPREPLY printf still prints one blank line, which must not count as an
    // offer.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) offered.insert(line);
    return offered;
}

struct Program {
    std::string name;
    std::vector<std::string> subcommands;
};

class Completion : public ::testing::TestWithParam<Program> {};

// The program under test writes the completion script itself. Sets are compared for equality, so a
// missing option fails as much as one that --help does not list.
TEST_P(Completion, OffersWhatEachHelpLists) {
    const Program& p = GetParam();
    support::TempFolder folder("completion");
    auto script = RunProgram(folder.Path(), p.name, {"--completion", "bash"}, {});
    ASSERT_EQ(script.code, 0) << script.output;
    folder.Write("completion.bash", script.output);

    std::set<std::string> top = Offered(folder, p.name, {""});
    for (const std::string& sub : p.subcommands) EXPECT_TRUE(top.count(sub)) << p.name << " does not offer " << sub;
    // Starts with one empty command, which stands for the program without a subcommand.
    std::vector<std::vector<std::string>> commands{{}};
    for (const std::string& sub : p.subcommands) commands.push_back({sub});
    for (const auto& command : commands) {
        std::vector<std::string> help = command;
        help.push_back("--help");
        auto shown = RunProgram(folder.Path(), p.name, help, {});
        ASSERT_EQ(shown.code, 0) << shown.output;
        std::set<std::string> listed = HelpOptions(shown.output);
        // Without this, an empty help list and an empty offer would compare equal.
        ASSERT_FALSE(listed.empty()) << shown.output;
        std::vector<std::string> line = command;
        // A bare "--" as the word to complete asks for all the long options.
        line.push_back("--");
        std::set<std::string> offered = Offered(folder, p.name, line);
        EXPECT_EQ(offered, listed) << p.name << " " << (command.empty() ? "" : command[0]);
    }
    // A prefix narrows the offer.
    if (!p.subcommands.empty()) {
        // Drops the last letter: "lis" must still offer "list". Other offers for that prefix are
        // not checked.
        std::string first = p.subcommands[0];
        EXPECT_EQ(Offered(folder, p.name, {first.substr(0, first.size() - 1)}).count(first), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Completion,
                         ::testing::Values(Program{"station", {"list", "run", "results", "check", "demo", "serve"}},
                                           Program{"testserver", {"report", "migrate"}}, Program{"corvane-sim", {}}),
                         [](const auto& caseInfo) {
                             // Test names may hold only letters, digits and underscores, so the
                             // dash has to go.
                             std::string name = caseInfo.param.name;
                             return name == "corvane-sim" ? std::string("corvane_sim") : name;
                         });

}  // namespace
