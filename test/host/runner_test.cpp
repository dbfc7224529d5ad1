#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "host/module.h"
#include "host/run_flags.h"
#include "host/runner.h"

namespace {

const std::string kBin = STATION_BIN_DIR;
const std::string kFake = kBin + "/libfake_module.so";

TEST(RunFlags, NamesNumbersAndMixes) {
    std::string error;
    EXPECT_EQ(host::ParseRunFlags("FullSet,JigAttached,UseServer,CalibrationRun", &error), 0x70080u);
    EXPECT_EQ(host::ParseRunFlags("0x70080", &error), 0x70080u);
    EXPECT_EQ(host::ParseRunFlags("1024", &error), 0x400u);
    EXPECT_EQ(host::ParseRunFlags("ShortSet, 0x10000", &error), 0x810000u);
    EXPECT_FALSE(host::ParseRunFlags("FullSet,Bogus", &error));
    EXPECT_NE(error.find("Bogus"), std::string::npos);
    EXPECT_FALSE(host::ParseRunFlags("", &error));
    EXPECT_FALSE(host::ParseRunFlags("0x", &error));
    EXPECT_FALSE(host::ParseRunFlags("FullSet,", &error));
    EXPECT_EQ(host::RunFlagsText(0x70080), "CalibrationRun,UseServer,JigAttached,FullSet");
    EXPECT_EQ(host::RunFlagsText(0x40000001), "0x40000001");
}

TEST(Runner, PreparesEachTestAndKeepsTheResultLines) {
    host::Module module;
    std::string error;
    ASSERT_TRUE(module.Load(kFake, &error)) << error;
    host::RunOutcome outcome;
    ASSERT_TRUE(host::RunSuite(module, 2, FullSet, nullptr, &outcome, &error)) << error;
    ASSERT_EQ(outcome.tests.size(), 3u);
    EXPECT_EQ(outcome.versionText, "Fake 0.01");
    // A test that touches nothing passes with an empty text.
    EXPECT_EQ(outcome.tests[0].status, Passed);
    EXPECT_EQ(outcome.tests[0].resultText, "");
    // The next test saw status Passed, an empty text, the first line and no second line yet.
    EXPECT_EQ(outcome.tests[1].resultText, "entry status 2 text ''; line0 'Untouched Passed'; line1 null");
    EXPECT_EQ(outcome.tests[2].status, Warning);
    EXPECT_EQ(outcome.serialNumber, 470010002u);
    EXPECT_FALSE(outcome.stopped);
    EXPECT_FALSE(outcome.AllPassed());
    // Report item separators never reach a result line.
    EXPECT_EQ(host::ResultLine(outcome.tests[2]), "Warns Warning a b c ");
}

TEST(Runner, StopsOnTheFirstReturnOfOne) {
    host::Module module;
    std::string error;
    ASSERT_TRUE(module.Load(kFake, &error)) << error;
    host::RunOutcome outcome;
    ASSERT_TRUE(host::RunSuite(module, 2, ShortSet, nullptr, &outcome, &error));
    EXPECT_EQ(outcome.testCount, 5);
    ASSERT_EQ(outcome.tests.size(), 4u);
    EXPECT_EQ(outcome.tests.back().name, "Stops");
    EXPECT_TRUE(outcome.stopped);
}

TEST(Runner, UnknownSuiteAndBadModules) {
    host::Module module;
    std::string error;
    ASSERT_TRUE(module.Load(kFake, &error));
    host::RunOutcome outcome;
    EXPECT_FALSE(host::RunSuite(module, 3, FullSet, nullptr, &outcome, &error));
    EXPECT_NE(error.find("suite 3"), std::string::npos);
    host::Module missing;
    EXPECT_FALSE(missing.Load("/nonexistent/libnothing.so", &error));
    host::Module noTable;
    EXPECT_FALSE(noTable.Load(kBin + "/libcvm.so", &error));
    EXPECT_NE(error.find("SuiteDescriptors"), std::string::npos);
}

struct Command {
    int exitCode;
    std::string output;
};

Command RunStation(const std::string& arguments) {
    std::string command = kBin + "/station " + arguments + " 2>&1";
    Command result{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 512> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(StationProgram, ExitCodes) {
    struct Case {
        std::string arguments;
        int exitCode;
        std::string shows;
    } cases[] = {
        {"run --suite 2 --flags FullSet --module " + kFake, 1, "Warns"},
        {"list --suite 2 --flags ShortSet --module " + kFake, 0, "NeverRuns"},
        {"run --suite 2 --flags NoSuchFlag --module " + kFake, 2, "unknown run flag \"NoSuchFlag\""},
        {"run --suite 7 --flags FullSet --module " + kFake, 2, "no suite 7"},
        {"run --suite 2 --flags FullSet --module /nonexistent.so", 2, "cannot load"},
        {"run --suite 2 --flags FullSet --module " + kBin + "/libcvm.so", 2, "SuiteDescriptors"},
        {"frobnicate", 2, ""},
        {"--help", 0, "list"},
        {"run --help", 0, "--flags"},
    };
    for (const Case& c : cases) {
        Command r = RunStation(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.shows), std::string::npos) << c.arguments << "\n" << r.output;
    }
}

TEST(StationProgram, ListsTheRealModule) {
    Command r = RunStation("list --suite 2 --flags 0x70080");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("ZOredoD4 1.27"), std::string::npos) << r.output;
}

}  // namespace
