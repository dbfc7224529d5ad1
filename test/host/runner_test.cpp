/*
 * Checks the host at two levels. The first tests work in process: they parse run flags, load the
 * fake module and run its suite with RunSuite, then read the RunOutcome it filled. A Module must
 * be loaded before it is run, and a call that cannot do its work returns false and explains itself
 * in the error string. The later tests start the station program as its own process in a temporary
 * folder and judge it by its exit code, its output and the record files it leaves. Both levels
 * rely on the fake module's fixed lists: FullSet picks three tests, ShortSet five with a stop at
 * the fourth.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "host/records/results.h"
#include "host/run/event_pipe.h"
#include "host/run/module.h"
#include "host/run/run_flags.h"
#include "host/run/runner.h"
#include "test/host/station_process.h"
#include "test/support/temp_folder.h"

namespace {

// The build passes the folder of the built programs in as a macro, so the tests load the libraries
// of this same build and not installed ones.
const std::string kBin = STATION_BIN_DIR;
const std::string kFake = kBin + "/libfake_module.so";

// Names and numbers may be mixed and are joined bit by bit: ShortSet is 0x800000, so with 0x10000
// it gives 0x810000. A space after the comma is accepted, and a number without 0x is decimal, so
// 1024 is 0x400.
TEST(RunFlags, NamesNumbersAndMixes) {
    std::string error;
    EXPECT_EQ(host::ParseRunFlags("FullSet,JigAttached,UseServer,CalibrationRun", &error), 0x70080u);
    EXPECT_EQ(host::ParseRunFlags("0x70080", &error), 0x70080u);
    EXPECT_EQ(host::ParseRunFlags("1024", &error), 0x400u);
    EXPECT_EQ(host::ParseRunFlags("ShortSet, 0x10000", &error), 0x810000u);
    // One bad part refuses the whole list, even when the part before it is good, and the error
    // names that part.
    EXPECT_FALSE(host::ParseRunFlags("FullSet,Bogus", &error));
    EXPECT_NE(error.find("Bogus"), std::string::npos);
    // Nothing at all, a prefix without digits and a trailing comma are refused; none of them is
    // read as zero flags.
    EXPECT_FALSE(host::ParseRunFlags("", &error));
    EXPECT_FALSE(host::ParseRunFlags("0x", &error));
    EXPECT_FALSE(host::ParseRunFlags("FullSet,", &error));
    // The text has an order of its own, not the order typed: the same four flags went in above
    // with FullSet first. A value that cannot be told in names is shown whole in hex.
    EXPECT_EQ(host::RunFlagsText(0x70080), "CalibrationRun,UseServer,JigAttached,FullSet");
    EXPECT_EQ(host::RunFlagsText(0x40000001), "0x40000001");
}

// The fake module's second test writes what it found on entry into its result text, which is how
// the state RunSuite prepares for each test can be seen from outside.
TEST(Runner, PreparesEachTestAndKeepsTheResultLines) {
    host::Module module;
    std::string error;
    ASSERT_TRUE(module.Load(kFake, &error)) << error;
    host::RunOutcome outcome;
    ASSERT_TRUE(host::RunSuite(module, 2, FullSet, {}, &outcome, &error)) << error;
    ASSERT_EQ(outcome.tests.size(), 3u);
    EXPECT_EQ(outcome.versionText, "Fake 0.01");
    // A test that touches nothing passes with an empty text.
    EXPECT_EQ(outcome.tests[0].status, Passed);
    EXPECT_EQ(outcome.tests[0].resultText, "");
    // The next test saw status Passed, an empty text, the first line and no second line yet.
    EXPECT_EQ(outcome.tests[1].resultText, "entry status 2 text ''; line0 'Untouched Passed'; line1 null");
    // A Warning does not stop the run, yet AllPassed is false with one in it.
    EXPECT_EQ(outcome.tests[2].status, Warning);
    EXPECT_EQ(outcome.serialNumber, 470010002u);
    EXPECT_FALSE(outcome.stopped);
    EXPECT_FALSE(outcome.AllPassed());
    // Report item separators never reach a result line.
    EXPECT_EQ(host::ResultLine(outcome.tests[2]), "Warns Warning a b c ");
}

// A run whose records can no longer be kept ends before the next test, a station fault, and
// the panel's run-end says which check failed and after which test.
TEST(Runner, AFaultEndsTheRunBeforeTheNextTestAndThePanelHearsWhy) {
    host::Module module;
    std::string error;
    ASSERT_TRUE(module.Load(kFake, &error)) << error;
    // EventPipe writes to fds[1], as it would to the panel, and the test reads the other end. The
    // events are read only after the run, so all of them must fit in the pipe's buffer.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // From here on this name hides the system's pipe function, so the call that makes the
    // descriptors has to come first.
    host::EventPipe pipe(fds[1]);
    size_t ended = 0;
    // Counts ended tests. The count lives outside the struct so that the fault callback below can
    // read it too.
    struct Counter : host::RunEvents {
        size_t* ended;
        void TestEnded(const host::RunOutcome&, const host::TestRecord&) override { ++*ended; }
    } counter;
    counter.ended = &ended;
    // Both listeners hear the same run: the counter drives the fault, the pipe carries what the
    // panel would get.
    host::EventFanOut events({&counter, &pipe});
    host::RunControl control{
        &events, false, nullptr, [&ended](host::CheckLine* check) {
            // The fault appears once two tests have ended. With the count at 0 or 1 the run goes
            // on; at 2, after Inspect, the check is filled in and true ends the run, so the third
            // test never starts.
            if (ended < 2) return false;
            *check = {CheckFailed, "the run's journal could not be made durable", "make room", "station"};
            return true;
        }};
    host::RunOutcome outcome;
    // RunSuite still returns true: the run took place, and how it ended is in the outcome.
    ASSERT_TRUE(host::RunSuite(module, 2, FullSet, control, &outcome, &error)) << error;
    // The read loop below ends only at end of file, which comes when no write end is open. With
    // this one left open, read would wait for ever.
    close(fds[1]);
    EXPECT_EQ(outcome.tests.size(), 2u);
    EXPECT_EQ(outcome.Status(), "station-fault");
    ASSERT_EQ(outcome.failedChecks.size(), 1u);
    std::string text;
    char chunk[4096];
    // A read may stop in the middle of an event, so the bytes are gathered first and split into
    // lines afterwards.
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    nlohmann::json end;
    std::istringstream lines(text);
    // Each line is one JSON event. Only run-end is kept; if none came, the value stays null and
    // the checks below fail.
    for (std::string line; std::getline(lines, line);) {
        auto event = nlohmann::json::parse(line);
        if (event["event"] == "run-end") end = event;
    }
    EXPECT_EQ(end["status"], "station-fault");
    // The reason names the last test that ended, so an operator can see how far the unit got.
    EXPECT_EQ(end["reason"], "stopped after Inspect");
    ASSERT_EQ(end["checks"].size(), 1u);
    EXPECT_EQ(end["checks"][0]["checked"], "the run's journal could not be made durable");
    EXPECT_EQ(end["checks"][0]["outcome"], "failed");
}

// testCount is the length of the list, tests only what ran: the list has five, Stops is the fourth
// and the one after it leaves no entry.
TEST(Runner, StopsOnTheFirstReturnOfOne) {
    host::Module module;
    std::string error;
    ASSERT_TRUE(module.Load(kFake, &error)) << error;
    host::RunOutcome outcome;
    ASSERT_TRUE(host::RunSuite(module, 2, ShortSet, {}, &outcome, &error));
    EXPECT_EQ(outcome.testCount, 5);
    ASSERT_EQ(outcome.tests.size(), 4u);
    EXPECT_EQ(outcome.tests.back().name, "Stops");
    EXPECT_TRUE(outcome.stopped);
}

// The scanned serial can be compared only once the unit has told its own, which happens in
// Inspect. A wrong unit is thus found after two tests, and the third does not run.
TEST(Runner, AUnitThatIsNotTheOneScannedStopsTheRunOnceItReportsItsSerial) {
    host::Module module;
    std::string error;
    ASSERT_TRUE(module.Load(kFake, &error)) << error;
    struct Case {
        uint32_t flags;
        uint64_t scanned;
        size_t ran;  // Inspect (the second test) reports 470010002
        std::string reason;
    } cases[] = {
        {FullSet, 470010555, 2, "wrong unit: scanned 470010555, unit reports 470010002"},
        {FullSet, 470010002, 3, ""},                 // the right unit
        {FullSet, 0, 3, ""},                         // nothing scanned
        {FullSet | AssignSerial, 470010555, 4, ""},  // the run gives the serial: ends at Stops
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scanned);
        host::RunControl control;
        control.scannedSerial = c.scanned;
        host::RunOutcome outcome;
        // A wrong unit is a finished run with a bad result, so RunSuite returns true; false is for
        // a run that could not be made.
        ASSERT_TRUE(host::RunSuite(module, 2, c.flags, control, &outcome, &error)) << error;
        EXPECT_EQ(outcome.tests.size(), c.ran);
        EXPECT_EQ(outcome.stopReason, c.reason);
        if (!c.reason.empty()) { EXPECT_EQ(outcome.Status(), "failed"); }
    }
}

// Three ways to fail before any test runs: a suite number the module lacks, a library that does
// not exist, and a real library that has no SuiteDescriptors. The last error must name the symbol,
// since the file itself is there.
TEST(Runner, UnknownSuiteAndBadModules) {
    host::Module module;
    std::string error;
    ASSERT_TRUE(module.Load(kFake, &error));
    host::RunOutcome outcome;
    EXPECT_FALSE(host::RunSuite(module, 3, FullSet, {}, &outcome, &error));
    EXPECT_NE(error.find("suite 3"), std::string::npos);
    host::Module missing;
    EXPECT_FALSE(missing.Load("/nonexistent/libnothing.so", &error));
    host::Module noTable;
    EXPECT_FALSE(noTable.Load(kBin + "/libcvm.so", &error));
    EXPECT_NE(error.find("SuiteDescriptors"), std::string::npos);
}

using station_test::FilesIn;
using station_test::ReadJson;
using station_test::RunStation;

// The codes keep four kinds of ending apart: 0 is success, 1 a unit or a check that did not pass,
// 2 a command or module that cannot be used, 3 a station that cannot keep its records.
TEST(StationProgram, ExitCodes) {
    support::TempFolder temp("station-exit");
    const std::string folder = temp.Path();
    // This folder is never made, so no JUnit file can be written in it. The run command answers
    // that with 3, as a station fault; the check command answers with 1, because finding it is its
    // job.
    std::string junitFolder = folder + "/no-such-folder";
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string shows;
    } cases[] = {
        {{"run", "--suite", "2", "--flags", "FullSet", "--module", kFake}, 1, "Warns"},
        {{"list", "--suite", "2", "--flags", "ShortSet", "--module", kFake}, 0, "NeverRuns"},
        {{"run", "--suite", "2", "--flags", "NoSuchFlag", "--module", kFake},
         2,
         "unknown run flag \"NoSuchFlag\"; the run flags are RestoreFactory AssignSerial"},
        {{"run", "--suite", "7", "--flags", "FullSet", "--module", kFake}, 2, "no suite 7"},
        {{"run", "--suite", "2", "--flags", "FullSet", "--module", "/nonexistent.so"}, 2, "cannot load"},
        {{"run", "--suite", "2", "--flags", "FullSet", "--module", kBin + "/libcvm.so"}, 2, "SuiteDescriptors"},
        {{"run", "--suite", "2", "--flags", "FullSet", "--module", kFake, "--junit", junitFolder + "/run.xml"},
         3,
         "JUnit file " + junitFolder + "/run.xml cannot be written"},
        // A module without checks: only the host's own, which a file in the results' place fails.
        {{"check", "--suite", "2", "--flags", "FullSet", "--module", kFake},
         0,
         "the test module has no checks of its own"},
        {{"check", "--suite", "2", "--flags", "FullSet", "--module", kFake, "--results", folder + "/x/y", "--junit",
          junitFolder + "/j.xml"},
         1,
         "JUnit file " + junitFolder + "/j.xml cannot be written"},
        {{"run", "--suite", "2", "--flags", "FullSet", "--module", kFake, "--results", kFake + "/r"},
         3,
         "station fault: 1 check failed, no test was run"},
        {{"results", "--since", "18.12.2026"}, 2, "YYYY-MM-DD"},
        {{"frobnicate"}, 2, ""},
        {{"--help"}, 0, "results"},
        {{"run", "--help"}, 0, "--flags"},
        {{"--version"}, 0, "station " STATION_VERSION},
    };
    // Each command runs in the same folder, one after the other. The checks are EXPECTs with the
    // command line in their message, so a bad row is named and the rows after it still run.
    for (const Case& c : cases) {
        auto [code, output] = RunStation(folder, c.arguments);
        std::string shown;
        for (const auto& a : c.arguments) shown += a + " ";
        EXPECT_EQ(code, c.exitCode) << shown << "\n" << output;
        EXPECT_NE(output.find(c.shows), std::string::npos) << shown << "\n" << output;
    }
}

// ShortSet gives a run with a warning and a stop, so one record shows passed, warned, failed and
// unreached tests together.
TEST(StationProgram, RecordsTheRunAsJsonAndJUnit) {
    support::TempFolder temp("station-records");
    const std::string dir = temp.Path();
    auto [code, output] =
        RunStation(dir, {"run", "--suite", "2", "--flags", "ShortSet", "--station", "bench-7", "--module", kFake,
                         "--results", dir + "/results", "--junit", dir + "/run.xml"});
    EXPECT_EQ(code, 1) << output;
    // The run ends with the status and a recap of what did not pass.
    EXPECT_NE(output.find("did not pass:\n  Warns: Warning  a;b{c}\n  Stops: Failed  Comm Error: (1228)\n"
                          "status: failed\n"),
              std::string::npos)
        << output;
    // The run stopped and no unit is on the bus: the message names the bus folder.
    EXPECT_NE(output.find("no unit on the USB bus folder " + dir + "/no-bus (CVM_USB_BUS), which does not exist"),
              std::string::npos)
        << output;
    auto records = FilesIn(dir + "/results", ".json");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(FilesIn(dir + "/results", ".journal").empty());
    // The name carries the serial the unit reported and the suite, so a record can be found
    // without opening it.
    EXPECT_NE(records[0].filename().string().find("unit-470010002-suite2-"), std::string::npos);
    auto record = ReadJson(records[0]);
    EXPECT_EQ(record["schema"], 1);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["station"], "bench-7");
    EXPECT_EQ(record["suite"], 2);
    // Flags are kept as hex text, not as a number: 0x800000 is ShortSet.
    EXPECT_EQ(record["runFlags"], "0x800000");
    EXPECT_EQ(record["moduleVersion"], "Fake 0.01");
    EXPECT_EQ(record["serialNumber"], 470010002u);
    EXPECT_EQ(record["stopped"], true);
    // Every listed test, the one after the stop marked not-run.
    ASSERT_EQ(record["tests"].size(), 5u);
    EXPECT_EQ(record["tests"][3]["name"], "Stops");
    EXPECT_EQ(record["tests"][3]["status"], "Failed");
    EXPECT_EQ(record["tests"][3]["resultText"], "Comm Error: (1228)");
    EXPECT_EQ(record["tests"][4]["status"], "not-run");
    EXPECT_TRUE(record["tests"][0].contains("durationSeconds"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/run.xml"));
}

// Makes two runs that differ in the identity arguments, each with its own results folder, so that
// each folder holds exactly one record.
TEST(StationProgram, RecordsWhoRanWhichUnitWhereAndStopsOnTheWrongUnit) {
    support::TempFolder temp("station-identity");
    const std::string dir = temp.Path();
    auto [code, output] =
        RunStation(dir, {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake, "--results", dir + "/wrong",
                         "--operator", "Ana Ruiz", "--fixture", "left", "--scanned-serial", "470010555"});
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("wrong unit: scanned 470010555, unit reports 470010002"), std::string::npos) << output;
    auto records = FilesIn(dir + "/wrong", ".json");
    ASSERT_EQ(records.size(), 1u);
    auto record = ReadJson(records[0]);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["reason"], "wrong unit: scanned 470010555, unit reports 470010002");
    EXPECT_EQ(record["stopped"], true);
    EXPECT_EQ(record["serialNumber"], 470010002u);
    // Both serials are kept: the one scanned and, in serialNumber, the one the unit reported.
    EXPECT_EQ(record["scannedSerial"], 470010555u);
    EXPECT_EQ(record["operator"], "Ana Ruiz");
    EXPECT_EQ(record["fixture"], "left");
    EXPECT_EQ(record["step"], "no-jig");
    EXPECT_EQ(record["schema"], 1) << "fields added keep the schema";
    ASSERT_EQ(record["tests"].size(), 3u);
    // Inspect keeps its own Passed. The wrong unit shows in the run's status and reason, not in a
    // test's result.
    EXPECT_EQ(record["tests"][1]["status"], "Passed");
    EXPECT_EQ(record["tests"][2]["status"], "not-run");

    // Without them the record says it knows none of them.
    std::tie(code, output) =
        RunStation(dir, {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake, "--results", dir + "/plain"});
    records = FilesIn(dir + "/plain", ".json");
    ASSERT_EQ(records.size(), 1u) << output;
    record = ReadJson(records[0]);
    // A key may be absent or null; both mean that the station was not told.
    for (const char* key : {"operator", "fixture", "scannedSerial", "reason"})
        EXPECT_TRUE(!record.contains(key) || record[key].is_null()) << key << ": " << record.dump();
    EXPECT_EQ(record["tests"][2]["status"], "Warning");

    // `station results` counts the runs by unit and step, and finds a unit by its serial.
    std::tie(code, output) = RunStation(dir, {"results", "--results", dir + "/wrong"});
    // Exit code 0 although the run shown failed: results reports on runs and does not judge them.
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("no-jig           1 units,   1 attempts  first-pass yield   0.0 %  yield   0.0 %"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("(no-jig, by Ana Ruiz)\n  wrong unit: scanned 470010555, unit reports 470010002\n"),
              std::string::npos)
        << output;
    // A serial that is not a number is a usage error, refused before any run.
    EXPECT_EQ(RunStation(dir, {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake, "--scanned-serial", "x"})
                  .first,
              2);
}

// No --module is given, so the station loads its default module. Listing needs no unit: the bus
// folder Station sets does not even exist.
TEST(StationProgram, ListsTheRealModule) {
    support::TempFolder temp("station-list");
    auto [code, output] = RunStation(temp.Path(), {"list", "--suite", "2", "--flags", "0x70080"});
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("ZOredoD4 1.27"), std::string::npos) << output;
}

}  // namespace
