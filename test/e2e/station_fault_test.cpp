// Set-up faults on an emulated bench: each is named by the station's checks before the first
// test, ends the run as a station fault (exit code 3, a station-fault record, no test run), and
// leaves the unit and the test server as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "host/commands/run_command.h"
#include "host/demo/emulated_bench.h"

namespace {

// Breaks one piece of a working bench at a time, runs the station on it, puts the piece back and
// goes on to the next. SetUp keeps the text of station.toml as the started bench holds it, and a
// fault in the settings edits that text and not the file's current one. One bench serves the whole
// table of faults, so each has to be mended before the next is made, and a last run on it shows
// what the faulted runs left behind. The second test drives `station check` through a shell and
// reads its JSON and exit status.
const std::string kBin = STATION_BIN_DIR;
constexpr uint32_t kCalibration = FullSet | JigAttached | UseServer | CalibrationRun | AssignSerial | AssignMac;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream truncates the file and closes at the end of the statement, so the text is
// complete before a run reads it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Replaces the first line of text that starts with prefix (the whole line) by line.
std::string ReplaceLine(std::string text, const std::string& prefix, const std::string& line) {
    // The newline in the search ties the prefix to the start of a line; the very first line of the
    // text can therefore not match, and without a match the text comes back unchanged.
    size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) return text;
    // Searching from at + 1 skips the newline just matched. In "a\nport = \"x\"\nb" at is 1 and
    // end is 12, so the 10 characters from 2 are replaced and both newlines stay; an empty
    // replacement leaves an empty line.
    size_t end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at - 1, line);
}

// Runs a command, returns its stdout and exit status.
std::string Command(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // Without a pipe, status keeps the caller's value, so callers set it beforehand to something
    // that is not a pass.
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    // The pipe is read to its end first, so the command can't block on a full pipe; pclose then
    // waits for it and gives a wait status, which holds an exit code only if the command was not
    // ended by a signal.
    int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

class StationFaults : public ::testing::Test {
protected:
    void SetUp() override {
        host::EmulatedBench::Options options;
        options.binDir = kBin;
        std::string error;
        ASSERT_TRUE(bench.Start(options, &error)) << error;
        ASSERT_TRUE(bench.StartUnit(R"({"model": "m4", "pro": true})", &error)) << error;
        // Read only after Start, which has to have made the bench folder and its station.toml.
        settings = ReadFile(bench.Dir() + "/station.toml");
    }

public:
    // Public, with the members below, because the lambdas of a TEST_F body belong to a derived
    // class and could not reach protected members through a StationFaults&.
    std::string Path(const std::string& name) const { return bench.Dir() + "/" + name; }

    host::EmulatedBench bench;
    std::string settings;
};

// One row of the fault table: make breaks the bench, mend undoes exactly that, and named must
// occur in the text of at least one failed check.
struct Fault {
    const char* name;
    std::function<void(StationFaults&)> make;
    std::function<void(StationFaults&)> mend;
    const char* named;  // a failed check holds this text
};

TEST_F(StationFaults, EachSetUpFaultStopsTheRunBeforeTheUnitIsTouched) {
    // Takes a plain function pointer, so the edits passed in must be lambdas without captures.
    auto settingsAs = [](std::string (*change)(std::string)) {
        return [change](StationFaults& t) { WriteFile(t.Path("station.toml"), change(t.settings)); };
    };
    auto restoreSettings = [](StationFaults& t) { WriteFile(t.Path("station.toml"), t.settings); };
    auto moveAway = [](const char* name) {
        // The new name goes in front: "away-M4recovery_006606.bin" no longer fits M4recovery_*,
        // which a suffix might still do.
        return [name](StationFaults& t) { std::filesystem::rename(t.Path(name), t.Path(std::string("away-") + name)); };
    };
    auto moveBack = [](const char* name) {
        return [name](StationFaults& t) { std::filesystem::rename(t.Path(std::string("away-") + name), t.Path(name)); };
    };
    const Fault faults[] = {
        {"keys missing",
         settingsAs([](std::string s) { return ReplaceLine(ReplaceLine(s, "identity =", ""), "port = \"", ""); }),
         restoreSettings, "missing settings meter.port, flash_keys.identity"},
        {"no meter", settingsAs([](std::string s) { return ReplaceLine(s, "port = \"", "port = \"/dev/no-meter\""); }),
         restoreSettings, "meter port /dev/no-meter cannot be opened"},
        {"wrong password", settingsAs([](std::string s) { return ReplaceLine(s, "password =", "password = 0x1"); }),
         restoreSettings, "refuses the station's identification (401)"},
        {"clock scale",
         settingsAs([](std::string s) { return ReplaceLine(s, "mode =", "mode = \"virtual\"\nscale = -20.0"); }),
         restoreSettings, "clock.scale must be a number above 0"},
        {"clock mode", settingsAs([](std::string s) { return ReplaceLine(s, "mode =", "mode = \"fast\""); }),
         restoreSettings, "setting clock.mode must be"},
        {"no network file", moveAway("ZORedoD4.cfg"), moveBack("ZORedoD4.cfg"), "ZORedoD4.cfg cannot be read"},
        {"no recovery image", moveAway("M4recovery_006606.bin"), moveBack("M4recovery_006606.bin"),
         "recovery image: no file named M4recovery_*"},
        {"results not writable",
         [](StationFaults& t) {
             // A plain file takes the folder's place, which also deletes the records of the
             // earlier faults; each was read in its own pass. Mending removes only the file, so
             // the last run starts with no results path at all.
             std::filesystem::remove_all(t.Path("results"));
             WriteFile(t.Path("results"), "a file");
         },
         [](StationFaults& t) { std::filesystem::remove(t.Path("results")); }, "results is not a folder"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        fault.make(*this);
        host::RunOutcome outcome;
        std::string record;
        // EXPECT and not ASSERT, so a wrong result still reaches the mend and the remaining faults
        // are tried.
        EXPECT_EQ(bench.Run(2, kCalibration, false, &outcome, &record), host::kExitStationFault);
        EXPECT_TRUE(outcome.stationFault);
        EXPECT_TRUE(outcome.tests.empty());
        bool named = false;
        for (const host::CheckLine& line : outcome.failedChecks)
            named |= line.checked.find(fault.named) != std::string::npos;
        EXPECT_TRUE(named) << (outcome.failedChecks.empty() ? "no failed check" : outcome.failedChecks[0].checked);
        // With no folder to write to there is no record, so this fault is told by its name in the
        // table; renaming it there means changing it here.
        if (std::string(fault.name) != "results not writable") {
            ASSERT_FALSE(record.empty());
            auto json = nlohmann::json::parse(ReadFile(record));
            EXPECT_EQ(json["status"], "station-fault");
            EXPECT_EQ(json["passed"], false);
            // Every listed test is in the record, none of them run.
            ASSERT_FALSE(json["tests"].empty());
            for (const auto& t : json["tests"]) EXPECT_EQ(t["status"], "not-run");
            ASSERT_FALSE(json["checks"].empty());
            EXPECT_NE(json.dump().find(fault.named), std::string::npos);
        } else {
            EXPECT_TRUE(record.empty());
        }
        fault.mend(*this);
    }
    // Mended, the same run passes, and the unit and the server are as they were: the unit still
    // carries its default serial and MAC, and the server hands out its first serial and MAC now.
    host::RunOutcome run;
    std::string record;
    EXPECT_EQ(bench.Run(2, kCalibration, false, &run, &record), host::kExitPassed);
    // Guards the indexes 11 and 12 below. A serial or MAC used up by one of the eight faulted runs
    // would show there as a later number.
    ASSERT_GT(run.tests.size(), 12u);
    EXPECT_EQ(run.tests[11].name, "Serial Number");
    EXPECT_EQ(run.tests[11].resultText, "New Serial: 470010002");
    EXPECT_EQ(run.tests[12].resultText, "MAC Written: 90.2E.87.00.20.01");
}

TEST_F(StationFaults, CheckCommandAsJson) {
    // Stderr is dropped because the whole of stdout is parsed as one JSON document.
    const std::string command = "cd " + bench.Dir() + " && " + kBin +
                                "/station check --suite 2 --flags FullSet,JigAttached,UseServer,CalibrationRun "
                                "--junit " +
                                bench.Dir() + "/junit.xml --json 2>/dev/null";
    ::chmod(Path("station.toml").c_str(), 0644);
    int status = -1;
    auto json = nlohmann::json::parse(Command(command, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(json["suite"], 2);
    // The word for the four flags named in the command; unlike kCalibration it holds neither of
    // the two assign flags.
    EXPECT_EQ(json["runFlags"], "0x70080");
    EXPECT_EQ(json["passed"], true);
    EXPECT_EQ(json["moduleChecks"], true);
    // Each flag is gathered over all the lines, so the order of the checks does not matter.
    bool meter = false, unit = false, junit = false, readable = false;
    for (const auto& line : json["checks"]) {
        std::string checked = line["checked"];
        // rfind with position 0 matches only at the start of the text.
        meter |= checked.rfind("meter on", 0) == 0 && line["outcome"] == "passed" && line["from"] == "module";
        unit |= checked == "an M4 answers on the USB bus";
        junit |= checked.find("junit.xml can be written") != std::string::npos && line["from"] == "station";
        readable |= checked.find("can be read by other users (mode 0644)") != std::string::npos &&
                    line["outcome"] == "warning" && line["action"] == "chmod 600 " + Path("station.toml");
    }
    EXPECT_TRUE(meter && unit && junit && readable) << json.dump(2);

    // Not put back: this is the last step and the bench belongs to this test alone.
    std::filesystem::remove(Path("ZORedoD4.cfg"));
    json = nlohmann::json::parse(Command(command, &status));
    // A failed check ends this command with 1, not with the station-fault code that a run gives.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(json["passed"], false);
    EXPECT_NE(json.dump().find("ZORedoD4.cfg cannot be read"), std::string::npos);
}

}  // namespace
