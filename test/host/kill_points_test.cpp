// A station killed (SIGKILL, by strace's fault injection) at each step that makes its records
// durable: journal create, each line appended, record written, renamed, folder synced, journal
// removed. After the next run in the folder there is exactly one record of the killed run (none
// when it died before its first line), the test it was running marked interrupted, no
// temporary left, and the next run says what it found.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test/host/station_process.h"
#include "test/support/temp_folder.h"

namespace {

using station_test::FilesIn;
using station_test::kFake;
using station_test::kGatedFlags;
using station_test::ReadJson;
using station_test::Station;
using station_test::Statuses;

const char* kStrace = "/usr/bin/strace";
// The calls by which the station makes its records durable.
const char* kTraced = "trace=openat,fsync,fdatasync,rename,unlink";
// The sanitizer build's leak check cannot run under ptrace; the rest of its checks can.
const std::vector<std::string> kTracedEnvironment = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
// The gated list's five tests, all passing once the gate line comes.
constexpr int kTests = 5;

std::vector<std::string> GatedRun(const std::string& folder) {
    return {"run", "--suite", "2", "--flags", kGatedFlags, "--module", kFake, "--results", folder + "/results"};
}

struct Call {
    std::string name;  // the system call
    std::string text;  // the whole line strace wrote
};

std::vector<Call> ReadTrace(const std::string& path) {
    std::vector<Call> calls;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t paren = line.find('(');
        if (paren == std::string::npos || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) continue;
        calls.push_back({line.substr(0, paren), line});
    }
    return calls;
}

// Where to kill: the step's name, and the call and its number among calls of its name.
struct KillPoint {
    std::string step;
    std::string call;
    int when = 0;
    int line = 0;  // for an append: which journal line (1: the run's, then a start and an end per test)
};

// The kill points of a run, read off the trace of a run that was let live: each durable step
// is the call that makes it last, killed before it returns.
std::vector<KillPoint> KillPoints(const std::vector<Call>& calls) {
    std::vector<KillPoint> points;
    std::map<std::string, int> count;
    std::string nextSync;  // the step that the next fsync finishes
    int lines = 0;
    for (const Call& c : calls) {
        int n = ++count[c.name];
        bool made = c.text.find("O_CREAT") != std::string::npos && c.text.find(" = -1 ") == std::string::npos;
        if (c.name == "openat" && made && c.text.find(".journal\"") != std::string::npos) {
            nextSync = "journal create";
        } else if (c.name == "openat" && made && c.text.find(".part-") != std::string::npos) {
            nextSync = "record write";
        } else if (c.name == "fdatasync") {
            points.push_back({"append line " + std::to_string(++lines), c.name, n, lines});
        } else if (c.name == "rename") {
            points.push_back({"rename", c.name, n});
            nextSync = "folder sync after the rename";
        } else if (c.name == "unlink" && c.text.find(".journal\")") != std::string::npos) {
            points.push_back({"journal unlink", c.name, n});
            nextSync = "folder sync after the journal unlink";
        } else if (c.name == "fsync" && !nextSync.empty()) {
            points.push_back({nextSync, c.name, n});
            nextSync.clear();
        }
    }
    return points;
}

// What the killed run's record should say for a kill at an append of line n.
std::vector<std::string> StatusesAfterLine(int line) {
    std::vector<std::string> statuses(kTests, "not-run");
    for (int k = 0; k < kTests; ++k) {
        int start = 2 * k + 2, end = 2 * k + 3;
        if (line >= end) statuses[k] = "Passed";
        else if (line == start) statuses[k] = "interrupted";
    }
    return statuses;
}

bool HasPart(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().find(".part-") != std::string::npos) return true;
    return false;
}

TEST(KillPoints, EveryDurableStepLeavesOneRecordOfTheRunAndTheRightMessage) {
    ASSERT_TRUE(std::filesystem::exists(kStrace)) << kStrace << " is missing: bash scripts/deps.sh installs it";
    std::vector<KillPoint> points;
    {
        support::TempFolder temp("station-trace");
        Station traced(temp.Path(), GatedRun(temp.Path()), kTracedEnvironment,
                       {kStrace, "-o", temp.Path() + "/trace", "-e", kTraced});
        traced.Send("gate opened\n");
        ASSERT_EQ(traced.Wait(), 0) << traced.Output();
        points = KillPoints(ReadTrace(temp.Path() + "/trace"));
    }
    std::set<std::string> steps;
    for (const KillPoint& p : points) steps.insert(p.step);
    // Every step was found in the trace: the run's line, a start and an end per test, the end line.
    for (const char* step : {"journal create", "record write", "rename", "folder sync after the rename",
                             "journal unlink", "folder sync after the journal unlink"})
        EXPECT_EQ(steps.count(step), 1u) << step;
    ASSERT_EQ(points.size(), 6u + 2 * kTests + 2) << "the durable calls changed; the trace's points no longer fit";

    for (const KillPoint& p : points) {
        SCOPED_TRACE(p.step + " (" + p.call + " #" + std::to_string(p.when) + ")");
        support::TempFolder temp("station-killed");
        const std::string folder = temp.Path(), results = folder + "/results";
        std::string inject = "inject=" + p.call + ":signal=KILL:when=" + std::to_string(p.when);
        Station killed(folder, GatedRun(folder), kTracedEnvironment,
                       {kStrace, "-o", "/dev/null", "-e", "trace=" + p.call, "-e", inject});
        killed.Send("gate opened\n");
        int code = killed.Wait();
        ASSERT_TRUE(code == -SIGKILL || code == 128 + SIGKILL) << code << "\n" << killed.Output();
        // What the kill left is the step's: a journal until it is removed, a record once renamed.
        bool renamed = p.step.rfind("folder sync after", 0) == 0 || p.step == "journal unlink";
        EXPECT_EQ(FilesIn(results, ".journal").size(), p.step == "folder sync after the journal unlink" ? 0u : 1u);
        EXPECT_EQ(FilesIn(results, ".json").size(), renamed ? 1u : 0u);
        EXPECT_EQ(HasPart(results), p.step == "record write" || p.step == "rename");

        // Before anything is finished, `station results` (and the pages, through the same reader)
        // shows the killed run once; none when it died before its first line.
        auto [shownCode, shown] = station_test::RunStation(folder, {"results"});
        EXPECT_EQ(shownCode, 0) << shown;
        size_t runs = 0;
        for (size_t at = shown.find(" suite 2 "); at != std::string::npos; at = shown.find(" suite 2 ", at + 1)) ++runs;
        EXPECT_EQ(runs, p.step == "journal create" ? 0u : 1u) << shown;

        Station next(folder, {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake});
        next.CloseInput();
        EXPECT_EQ(next.Wait(), 1) << next.Output();
        const std::string& said = next.Output();
        EXPECT_TRUE(FilesIn(results, ".journal").empty()) << said;
        EXPECT_FALSE(HasPart(results)) << said;

        // The next run's own record is the one it names; the others are the killed run's.
        std::vector<nlohmann::json> killedRecords;
        std::set<std::string> runIds;
        for (const auto& path : FilesIn(results, ".json")) {
            auto record = ReadJson(path);
            ASSERT_TRUE(record.is_object()) << path;
            EXPECT_TRUE(runIds.insert(record.value("runId", "")).second) << "two records of one run: " << said;
            if (said.find("results: results/" + path.filename().string() + "\n") == std::string::npos)
                killedRecords.push_back(record);
        }
        if (p.step == "journal create") {
            EXPECT_TRUE(killedRecords.empty()) << said;
            EXPECT_NE(said.find("held no run (empty before its first line"), std::string::npos) << said;
            EXPECT_NE(said.find("removed, nothing recorded"), std::string::npos) << said;
            continue;
        }
        ASSERT_EQ(killedRecords.size(), 1u) << said;
        const nlohmann::json& record = killedRecords[0];
        EXPECT_EQ(record["runId"].get<std::string>().size(), 36u);
        bool ended = p.line == 2 * kTests + 2 || p.line == 0;  // the end line was written
        if (!ended) {
            EXPECT_EQ(record["status"], "incomplete");
            EXPECT_EQ(Statuses(record), StatusesAfterLine(p.line)) << said;
            for (const auto& t : record["tests"])
                if (t["status"] == "interrupted") { EXPECT_TRUE(t.contains("startTime")) << t.dump(); }
            EXPECT_NE(said.find("was left by a station that died; recorded as incomplete"), std::string::npos) << said;
            continue;
        }
        EXPECT_EQ(record["status"], "passed");
        EXPECT_EQ(Statuses(record), StatusesAfterLine(2 * kTests + 2));
        if (renamed) {
            if (p.step != "folder sync after the journal unlink") {
                EXPECT_NE(said.find("was left after its run's record"), std::string::npos) << said;
            }
            EXPECT_EQ(said.find("recorded as"), std::string::npos) << said;
        } else {
            EXPECT_NE(said.find("was left before its record was written; recorded as passed"), std::string::npos)
                << said;
        }
        if (p.step == "record write" || p.step == "rename") {
            EXPECT_NE(said.find("left by a write that did not end"), std::string::npos) << said;
        }
    }
}

}  // namespace
