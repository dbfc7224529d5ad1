// The manual pages the packages install, against the programs: every option a program's help
// lists (each subcommand's too) is on its page, and every option the page names is one the
// program takes; m5update's page, written by hand, lists every code of the README's table.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test/messages/run_program.h"
#include "test/support/temp_folder.h"

namespace {

using messages_test::RunProgram;

// A file that cannot be opened gives an empty string rather than an error, so callers check what
// they got.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page's text with roff's escaped minus signs as plain ones.
std::string PageText(const std::string& program) {
    std::string page = ReadFile(std::string(STATION_BIN_DIR) + "/../packaging/man/" + program + ".1");
    // Turns "\-\-suite" into "--suite". Each replacement shortens the text by one character, so
    // the loop ends.
    for (size_t at; (at = page.find("\\-")) != std::string::npos;) page.replace(at, 2, "-");
    return page;
}

// Takes options from anywhere in the text, usage lines included. The character before must not be
// a letter, digit, underscore or dash, so "a--b" gives nothing, and the name must end in a letter,
// so "--flag-" gives "--flag".
std::set<std::string> LongOptions(const std::string& text) {
    std::set<std::string> options;
    std::regex option(R"((^|[^A-Za-z0-9_-])(--[a-z][a-z-]*[a-z]))");
    for (std::sregex_iterator m(text.begin(), text.end(), option), end; m != end; ++m) options.insert((*m)[2]);
    return options;
}

struct Program {
    std::string name;
    std::vector<std::string> subcommands;
};

class ManPage : public ::testing::TestWithParam<Program> {};

// Checks both directions: each option from the help texts must be on the page, and each option on
// the page must come from one of those texts.
TEST_P(ManPage, ListsTheOptionsTheProgramTakes) {
    const Program& p = GetParam();
    support::TempFolder folder("man-page");
    const std::string page = PageText(p.name);
    ASSERT_FALSE(page.empty()) << "no manual page for " << p.name << " (help2man missing?)";
    std::set<std::string> taken;
    std::vector<std::vector<std::string>> commands{{}};
    for (const std::string& sub : p.subcommands) commands.push_back({sub});
    // A copy on purpose: --help is added to it alone. It also makes command[0] valid in the
    // message for the program without a subcommand.
    for (auto command : commands) {
        command.push_back("--help");
        auto help = RunProgram(folder.Path(), p.name, command, {});
        ASSERT_EQ(help.code, 0) << help.output;
        for (const std::string& option : LongOptions(help.output)) {
            taken.insert(option);
            EXPECT_NE(page.find(option), std::string::npos)
                << p.name << " " << command[0] << ": " << option << " is not on the page";
        }
    }
    // Has to wait until every subcommand's help is in taken, since the page may name an option
    // that just one of them has.
    for (const std::string& named : LongOptions(page))
        EXPECT_TRUE(taken.count(named)) << p.name << "'s page names " << named << ", which it does not take";
}

INSTANTIATE_TEST_SUITE_P(Programs, ManPage,
                         ::testing::Values(Program{"station", {"list", "run", "results", "check", "demo", "serve"}},
                                           Program{"testserver", {"report", "migrate"}}, Program{"corvane-sim", {}},
                                           Program{"m5update", {}}),
                         [](const auto& caseInfo) {
                             // The dash is not allowed in a test name.
                             std::string name = caseInfo.param.name;
                             return name == "corvane-sim" ? std::string("corvane_sim") : name;
                         });

TEST(ManPage, M5UpdateListsTheCodesOfTheReadme) {
    const std::string readme = ReadFile(std::string(STATION_SOURCE_DIR) + "/README.md");
    size_t table = readme.find("| code | meaning |");
    ASSERT_NE(table, std::string::npos);
    const std::string page = PageText("m5update");
    // The table ends at the first blank line. If none follows, the length computed from npos runs
    // past the end and substr cuts it to the rest of the file.
    std::istringstream rows(readme.substr(table, readme.find("\n\n", table) - table));
    int codes = 0;
    for (std::string row; std::getline(rows, row);) {
        std::smatch code;
        // Only rows that begin with numbers count, so the header and its rule are skipped; "| 12,
        // 13 | text |" gives "12, 13".
        if (!std::regex_search(row, code, std::regex(R"(^\| ([0-9][0-9, ]*) \|)"))) continue;
        ++codes;
        // The newline makes the match whole: ".B 1" is not satisfied by ".B 12".
        EXPECT_NE(page.find(".B " + code[1].str() + "\n"), std::string::npos) << code[1] << " is not on the page";
    }
    // Guards against a table whose rows no longer fit the pattern, which would otherwise pass with
    // nothing checked.
    EXPECT_GT(codes, 20);
}

}  // namespace
