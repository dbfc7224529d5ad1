#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>
#include <string>

#include "host/module.h"
#include "host/run_flags.h"
#include "host/results.h"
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

std::string TempDir(const std::string& tag) {
    auto dir = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

TEST(StationProgram, ExitCodes) {
    std::string results = TempDir("station-exit");
    std::string keep = " --results " + results;
    struct Case {
        std::string arguments;
        int exitCode;
        std::string shows;
    } cases[] = {
        {"run --suite 2 --flags FullSet --module " + kFake + keep, 1, "Warns"},
        {"list --suite 2 --flags ShortSet --module " + kFake, 0, "NeverRuns"},
        {"run --suite 2 --flags NoSuchFlag --module " + kFake, 2, "unknown run flag \"NoSuchFlag\""},
        {"run --suite 7 --flags FullSet --module " + kFake, 2, "no suite 7"},
        {"run --suite 2 --flags FullSet --module /nonexistent.so", 2, "cannot load"},
        {"run --suite 2 --flags FullSet --module " + kBin + "/libcvm.so", 2, "SuiteDescriptors"},
        // A module without checks: only the host's own, which a file in the results' place fails.
        {"check --suite 2 --flags FullSet --module " + kFake + keep, 0, "the test module has no checks of its own"},
        {"check --suite 2 --flags FullSet --module " + kFake + " --results " + results + "/x/y --junit " + results +
             "/none/j.xml", 1, "JUnit file " + results + "/none/j.xml cannot be written"},
        {"run --suite 2 --flags FullSet --module " + kFake + " --results " + kFake + "/r", 3,
         "station fault: 1 check failed, no test was run"},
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

TEST(StationProgram, RecordsTheRunAsJsonAndJUnit) {
    std::string dir = TempDir("station-records");
    Command r = RunStation("run --suite 2 --flags ShortSet --station bench-7 --module " + kFake + " --results " + dir +
                           "/results --junit " + dir + "/run.xml");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    std::vector<std::filesystem::path> records;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/results")) records.push_back(e.path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].filename().string().find("unit-470010002-suite2-"), std::string::npos);
    std::ifstream in(records[0]);
    auto record = nlohmann::json::parse(in);
    EXPECT_EQ(record["station"], "bench-7");
    EXPECT_EQ(record["suite"], 2);
    EXPECT_EQ(record["runFlags"], "0x800000");
    EXPECT_EQ(record["moduleVersion"], "Fake 0.01");
    EXPECT_EQ(record["serialNumber"], 470010002u);
    EXPECT_EQ(record["stopped"], true);
    ASSERT_EQ(record["tests"].size(), 4u);
    EXPECT_EQ(record["tests"][3]["name"], "Stops");
    EXPECT_EQ(record["tests"][3]["status"], "Failed");
    EXPECT_EQ(record["tests"][3]["resultText"], "Comm Error: (1228)");
    EXPECT_TRUE(record["tests"][0].contains("durationSeconds"));
    std::ifstream xmlFile(dir + "/run.xml");
    std::stringstream xml;
    xml << xmlFile.rdbuf();
    EXPECT_NE(xml.str().find("tests=\"5\" failures=\"2\" skipped=\"1\""), std::string::npos) << xml.str();
    EXPECT_NE(xml.str().find("<failure type=\"Failed\" message=\"Comm Error: (1228)\"/>"), std::string::npos);
    EXPECT_NE(xml.str().find("name=\"NeverRuns\"><skipped"), std::string::npos);
}

TEST(Results, TextsAreEscapedAndMadePrintable) {
    host::RunOutcome outcome;
    outcome.suite = 2;
    outcome.testCount = 1;
    outcome.names = {"A<B>&\"C\""};
    host::TestRecord t;
    t.name = outcome.names[0];
    t.status = Failed;
    t.resultText = std::string("bad \xff\x01 byte");
    outcome.tests = {t};
    host::RunIdentity id{"s", "m", ""};
    std::string xml = host::RunJUnitXml(outcome, id);
    EXPECT_NE(xml.find("name=\"A&lt;B&gt;&amp;&quot;C&quot;\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("bad ?? byte"), std::string::npos);
    auto json = nlohmann::json::parse(host::RunRecordJson(outcome, id));
    EXPECT_EQ(json["tests"][0]["resultText"], "bad ?? byte");
}

TEST(StationProgram, ListsTheRealModule) {
    Command r = RunStation("list --suite 2 --flags 0x70080");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("ZOredoD4 1.27"), std::string::npos) << r.output;
}

}  // namespace
