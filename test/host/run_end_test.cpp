// How a run ends, and the record each ending leaves: signals, a killed station, a folder in
// use, records that cannot be written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test/host/station_process.h"
#include "test/support/temp_folder.h"

namespace {

using station_test::FilesIn;
using station_test::kFake;
using station_test::kGatedFlags;
using station_test::ReadJson;
using station_test::RunStation;
using station_test::Station;
using station_test::Statuses;

// Arguments for a run that stops halfway at a known point: the gate test, third of the five in
// this list, blocks until a line comes on stdin. A test can then signal, kill or disturb the
// station while exactly two tests have ended and one is running.
std::vector<std::string> GatedRun(const std::string& folder) {
    return {"run", "--suite", "2", "--flags", kGatedFlags, "--module", kFake, "--results", folder + "/results"};
}

struct SignalCase {
    const char* name;
    std::vector<int> signals;  // sent while the gate test runs
    bool releaseGate;          // the gate test then ends on its own
    std::vector<std::string> statuses;
};

// Each case holds the station at the gate, sends its signals and checks the exit code and the one
// record left behind.
class SignalEnding : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalEnding, EndsTheRunAndRecordsItAsInterrupted) {
    const SignalCase& c = GetParam();
    support::TempFolder temp("station-signal");
    const std::string folder = temp.Path();
    // No other argument or environment is needed: Station points the bus at an absent folder of
    // its own, so cases running in parallel do not meet there.
    Station station(folder, GatedRun(folder));
    // What a test prints shows while it runs, not when it ends.
    ASSERT_TRUE(station.WaitFor("waiting for the gate")) << station.Output();
    for (int s : c.signals) {
        station.Signal(s);
        // Each signal must be seen to have been taken before the next goes out, because two
        // SIGINTs pending together are merged into one by the system and the station would count
        // only the first. After the second signal the text is already in the output, so this
        // returns at once.
        if (c.signals.size() > 1) { ASSERT_TRUE(station.WaitFor("again to end it now")) << station.Output(); }
    }
    // The gate opens only after the station has said it will end the run. Sent earlier, the line
    // could let the gate test finish and the next test start before the signal was handled, and
    // the fourth status would no longer be not-run.
    if (c.releaseGate) {
        ASSERT_TRUE(station.WaitFor("the run ends after the test that is running")) << station.Output();
        station.Send("gate opened\n");
    }
    // The same code holds for SIGINT and SIGTERM. It is an exit by the station itself: Wait gives
    // a negative number for a process that a signal ended.
    EXPECT_EQ(station.Wait(), 130) << station.Output();
    auto records = FilesIn(folder + "/results", ".json");
    ASSERT_EQ(records.size(), 1u) << station.Output();
    // The journal lasts only as long as the run; once the JSON record stands, none may be left for
    // the next run to finish.
    EXPECT_TRUE(FilesIn(folder + "/results", ".journal").empty());
    auto record = ReadJson(records[0]);
    EXPECT_EQ(record["status"], "interrupted");
    // A first signal lets the gate test end, so it counts as Passed and the two after it are
    // not-run. A second one cuts it short, so the third status is interrupted.
    EXPECT_EQ(Statuses(record), c.statuses);
    // The unit's serial number, given before the signal, is in the record.
    EXPECT_EQ(record["serialNumber"], 470010002u);
    // Three tests that passed do not make a passed run when two were never reached.
    EXPECT_EQ(record["passed"], false);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalEnding,
    ::testing::Values(SignalCase{"Interrupt", {SIGINT}, true, {"Passed", "Passed", "Passed", "not-run", "not-run"}},
                      SignalCase{"Terminate", {SIGTERM}, true, {"Passed", "Passed", "Passed", "not-run", "not-run"}},
                      SignalCase{"SecondInterrupt",
                                 {SIGINT, SIGINT},
                                 false,
                                 {"Passed", "Passed", "interrupted", "not-run", "not-run"}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// SIGKILL cannot be caught, so what the station knew must already be in its journal. The test
// follows that journal through three steps: left by the dead run, shown by results, then turned
// into a record by the next run.
TEST(KilledStation, LeavesAJournalThatResultsShowsAndTheNextRunRecordsAsIncomplete) {
    support::TempFolder temp("station-kill");
    const std::string folder = temp.Path();
    {
        Station station(folder, GatedRun(folder));
        ASSERT_TRUE(station.WaitFor("waiting for the gate")) << station.Output();
        station.Signal(SIGKILL);
        // Wait also reaps the process, so the station is truly gone before its journal is touched.
        EXPECT_EQ(station.Wait(), -SIGKILL);
    }
    ASSERT_EQ(FilesIn(folder + "/results", ".journal").size(), 1u);
    // A torn line, as a station killed while writing leaves it, is dropped.
    {
        // The text is half a JSON object with no line end, added after the journal's good lines.
        // The inner block closes the stream, which flushes it before the next station reads the
        // file.
        std::ofstream torn(FilesIn(folder + "/results", ".journal")[0], std::ios::app);
        torn << "{\"type\":\"test\",\"index\":2,\"sta";
    }
    // results only reads: the journal stays, shown as incomplete.
    auto [shownCode, shown] = RunStation(folder, {"results"});
    EXPECT_EQ(shownCode, 0);
    EXPECT_NE(shown.find("unit 470010002  suite 2  incomplete"), std::string::npos) << shown;
    ASSERT_EQ(FilesIn(folder + "/results", ".journal").size(), 1u);

    // The next run in the folder finishes the journal before it starts.
    auto [code, output] = RunStation(folder, {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake});
    // The 1 comes from this run's own Warns test, which ends in Warning; finishing the old journal
    // does not change the exit code.
    EXPECT_EQ(code, 1) << output;
    EXPECT_NE(output.find("was left by a station that died; recorded as incomplete"), std::string::npos) << output;
    EXPECT_TRUE(FilesIn(folder + "/results", ".journal").empty());
    auto records = FilesIn(folder + "/results", ".json");
    // One record is for the dead run and one for the run just made. No --results was given, so
    // both being here also shows that the default is the results folder in the working folder.
    ASSERT_EQ(records.size(), 2u);
    nlohmann::json incomplete;
    // The records are told apart by status, as their order depends on the file names. If none is
    // incomplete, the value stays null and the check after the loop fails.
    for (const auto& r : records) {
        auto record = ReadJson(r);
        if (record["status"] == "incomplete") incomplete = record;
    }
    ASSERT_TRUE(incomplete.is_object()) << output;
    // The gate test was running when the station died: its start line names it.
    EXPECT_EQ(Statuses(incomplete),
              (std::vector<std::string>{"Passed", "Passed", "interrupted", "not-run", "not-run"}));
    EXPECT_TRUE(incomplete["tests"][2].contains("startTime"));
    EXPECT_EQ(incomplete["serialNumber"], 470010002u);
    EXPECT_TRUE(incomplete.contains("note"));
}

// One station holds both its working folder and its bus folder while it waits at the gate. Each
// case then shares just one of the two with it, so the refusal can have only one cause.
TEST(FolderLocks, ASecondRunOnTheFolderOrTheBusIsRefusedNamingTheHolder) {
    support::TempFolder temp("station-lock");
    const std::string folder = temp.Path();
    support::TempFolder otherTemp("station-lock-other");
    const std::string other = otherTemp.Path();
    std::filesystem::create_directories(folder + "/usb");
    std::string bus = "CVM_USB_BUS=" + folder + "/usb";
    Station first(folder, GatedRun(folder), {bus});
    ASSERT_TRUE(first.WaitFor("waiting for the gate")) << first.Output();
    std::string holder = "pid " + std::to_string(first.Pid());
    struct Case {
        std::string where;
        std::vector<std::string> environment;
        std::string names;
    } cases[] = {
        {folder, {}, "the working folder"},
        {other, {bus}, "the USB bus folder (CVM_USB_BUS)"},
    };
    for (const Case& c : cases) {
        Station second(c.where, {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake}, c.environment);
        second.CloseInput();
        EXPECT_EQ(second.Wait(), 3) << second.Output();
        EXPECT_NE(second.Output().find(c.names), std::string::npos) << second.Output();
        EXPECT_NE(second.Output().find(holder), std::string::npos) << second.Output();
        // Untouched is the first test of the list, so its name in the output would mean that the
        // run had begun.
        EXPECT_EQ(second.Output().find("Untouched"), std::string::npos) << "a test ran: " << second.Output();
    }
    // The refused stations must leave the holder alone: its run goes on and passes.
    first.Send("gate opened\n");
    EXPECT_EQ(first.Wait(), 0) << first.Output();
}

TEST(RecordWrites, ResultsFolderCheckedBeforeTheRun) {
    support::TempFolder temp("station-unwritable");
    const std::string folder = temp.Path();
    // A path below a regular file cannot be created whatever the user's rights, so this also fails
    // for root, where a read-only folder would not. The temporary stream closes at the end of the
    // statement, before the station starts.
    std::ofstream(folder + "/blocker") << "a file where the results folder should go\n";
    auto [code, output] = RunStation(folder, {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake,
                                              "--results", folder + "/blocker/results"});
    EXPECT_EQ(code, 3) << output;
    EXPECT_NE(output.find("station fault"), std::string::npos) << output;
    EXPECT_NE(output.find(folder + "/blocker/results"), std::string::npos) << output;
    EXPECT_EQ(output.find("Untouched"), std::string::npos) << "a test ran: " << output;
}

// Only the JUnit path is bad here; the results folder can be written, so a record is still made
// although no test ran.
TEST(RecordWrites, ABadJUnitPathIsAStationFaultWithItsCheckInTheRecord) {
    support::TempFolder temp("station-junit-fault");
    const std::string folder = temp.Path();
    auto [code, output] = RunStation(
        folder, {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake, "--junit", folder + "/none/run.xml"});
    EXPECT_EQ(code, 3) << output;
    auto records = FilesIn(folder + "/results", ".json");
    ASSERT_EQ(records.size(), 1u) << output;
    auto record = ReadJson(records[0]);
    EXPECT_EQ(record["status"], "station-fault");
    ASSERT_EQ(record["checks"].size(), 1u);
    EXPECT_EQ(record["checks"][0]["from"], "station");
    EXPECT_NE(record["checks"][0]["checked"].get<std::string>().find(folder + "/none/run.xml"), std::string::npos);
    // The record lists the three tests of the suite even though the fault came before the first.
    EXPECT_EQ(Statuses(record), (std::vector<std::string>{"not-run", "not-run", "not-run"}));
}

TEST(RecordWrites, ARecordLostAtTheEndExitsNonZero) {
    support::TempFolder temp("station-lost");
    const std::string folder = temp.Path();
    Station station(folder, GatedRun(folder));
    ASSERT_TRUE(station.WaitFor("waiting for the gate")) << station.Output();
    // The results folder goes away while the run is on, and a file takes its place.
    std::filesystem::remove_all(folder + "/results");
    // A file under the folder's name keeps the station from simply making the folder again when it
    // writes the record.
    std::ofstream(folder + "/results") << "not a folder\n";
    station.Send("gate opened\n");
    EXPECT_EQ(station.Wait(), 3) << station.Output();
    EXPECT_NE(station.Output().find("the run's record could not be written"), std::string::npos) << station.Output();
    // No file takes it, so standard error has it whole.
    const std::string lead = "station: the run's record, which no file could take:\n";
    size_t at = station.Output().find(lead);
    ASSERT_NE(at, std::string::npos) << station.Output();
    // The record is one line of JSON after the lead. It is cut at the line end because other
    // output may follow, and a text that does not parse gives a value that is not an object, not
    // an exception.
    std::string line = station.Output().substr(at + lead.size());
    auto record = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    // The unit passed, and the record says so; the exit code 3 is for the record that was lost.
    EXPECT_EQ(record["status"], "passed");
    EXPECT_EQ(record["mac"], "90.2E.87.00.21.05");
    EXPECT_EQ(record["tests"].size(), 5u);
}

}  // namespace
