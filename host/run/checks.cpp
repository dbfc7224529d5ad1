/*
 * Gathers check lines that tell whether a station is ready for a run, and renders them as text or
 * JSON. CheckStation first lets the test module add its lines through the Collect callback, then
 * CheckHost adds the host's own about the results folder, the JUnit file, the settings file and
 * the fleet server. All of them append to one CheckReport, so lines stand in the order the checks
 * ran. A problem becomes a line in the report and does not stop the checks after it.
 */
#include "host/run/checks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "host/common/durable_file.h"
#include "host/fleet/fleet_settings.h"
#include "host/fleet/outbox.h"
#include "host/run/console_capture.h"
#include "host/run/module.h"
#include "host/run/run_flags.h"
#include "platform/clock.h"
#include "platform/secret_file.h"
#include "src/module/run_status.h"
#include "src/settings/settings.h"

namespace host {

// Adds up the comparison itself, 1 for a failed line and 0 for others. Warnings do not count, so a
// report with two warnings and no failure gives 0 and passes in CheckReportJson.
int CheckReport::Failed() const {
    int failed = 0;
    for (const CheckLine& line : lines) failed += line.outcome == CheckFailed;
    return failed;
}

std::vector<CheckLine> CheckReport::Failures() const {
    std::vector<CheckLine> failures;
    for (const CheckLine& line : lines)
        if (line.outcome == CheckFailed) failures.push_back(line);
    return failures;
}

namespace {

// Runs inside the module's check call; user is the report that CheckStation handed over. The texts
// are copied into strings, so the module's buffers need only last for this call, and a null text
// becomes an empty one.
void Collect(void* user, int32_t outcome, const char* checked, const char* action) {
    auto* report = static_cast<CheckReport*>(user);
    CheckLine line;
    // An outcome the host does not know counts as a failure: it cannot be taken for a pass.
    line.outcome = outcome == CheckPassed || outcome == CheckWarning ? outcome : CheckFailed;
    line.checked = checked ? checked : "";
    line.action = action ? action : "";
    line.from = "module";
    report->lines.push_back(std::move(line));
}

void Add(CheckReport* report, int32_t outcome, const std::string& checked, const std::string& action = "") {
    report->lines.push_back(CheckLine{outcome, checked, action, "station"});
}

// The nearest folder of path that exists: where a missing folder would be created.
std::filesystem::path ExistingAncestor(std::filesystem::path path) {
    // The error-code overloads are used so that a file system error does not throw; a path that
    // cannot be examined is treated like a missing one.
    std::error_code ec;
    path = std::filesystem::absolute(path, ec);
    // With only /data present, /data/a/b climbs to /data/a and then stops at /data.
    while (!path.empty() && !std::filesystem::exists(path, ec)) {
        // The root is its own parent; without this stop the loop would never end if even the root
        // were reported missing.
        if (path == path.parent_path()) break;
        path = path.parent_path();
    }
    return path;
}

// Whether a file can be made in folder: the way the records are written (a temporary file
// renamed into place) needs exactly that.
bool CanCreateIn(const std::filesystem::path& folder, std::string* why) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        *why = folder.string() + " is not a folder";
        return false;
    }
    // Making an entry in a folder takes both write and search permission, so one without the other
    // is refused.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        *why = folder.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Room a run needs in its results folder: a calibration run's record is about 9 KB, and its
// journal as much again while the record is made from it; the rest is margin.
constexpr size_t kRecordRoom = 64 * 1024;

void CheckResultsFolder(const std::string& dir, CheckReport* report) {
    std::error_code ec;
    std::string why;
    bool exists = std::filesystem::exists(dir, ec);
    // A missing folder is judged by the place where it would be created, for the permission and
    // for the free space alike.
    std::filesystem::path where = exists ? std::filesystem::path(dir) : ExistingAncestor(dir);
    if (!CanCreateIn(where, &why)) {
        Add(report, CheckFailed, "results folder " + dir + " cannot be written: " + why,
            "give the station a results folder it may write (--results)");
    } else if (!FolderHasRoom(where.string(), kRecordRoom, &why)) {
        Add(report, CheckFailed, "results folder " + dir + " has no room for a run's record: " + why,
            "make room on the results disk, or give the station another results folder (--results)");
    } else {
        Add(report, CheckPassed, "results folder " + dir + (exists ? " can be written" : " can be created"));
    }
}

void CheckJUnitPath(const std::string& path, CheckReport* report) {
    std::error_code ec;
    // Made absolute so that a bare name such as junit.xml has a parent folder to test;
    // parent_path() of the bare name would be empty.
    std::filesystem::path file = std::filesystem::absolute(path, ec);
    std::string why;
    if (std::filesystem::is_directory(file, ec)) {
        // Unlike the results folder, a missing parent is not climbed past: the JUnit file's folder
        // has to exist already.
        Add(report, CheckFailed, "JUnit file " + path + " is a folder", "name a file with --junit");
    } else if (!CanCreateIn(file.parent_path(), &why)) {
        Add(report, CheckFailed, "JUnit file " + path + " cannot be written: " + why,
            "name a file in a folder that exists and that the station may write");
    } else {
        Add(report, CheckPassed, "JUnit file " + path + " can be written");
    }
}

void CheckSettingsAccess(CheckReport* report) {
    const char* named = std::getenv("STATION_SETTINGS");
    // A variable that is set but empty counts as not set.
    std::string path = named && *named ? named : "station.toml";
    unsigned bits = 0;
    platform::SecretFileMode state = platform::SecretFileModeOf(path, &bits);
    if (state == platform::SecretFileMode::Missing) return;  // the module says what a missing file means
    // Four octal digits and the terminator fit: mode 0640 is printed as "0640".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", bits);
    if (state == platform::SecretFileMode::OpenToOthers) {
        Add(report, CheckWarning,
            path + " can be read by other users (mode " + mode + "): it holds the server password and the flash keys",
            "chmod 600 " + path);
    } else {
        Add(report, CheckPassed, path + " is readable by its owner only (mode " + std::string(mode) + ")");
    }
}

// Where the records go beyond this disk, and whether they get there: records that waited a
// day for the fleet server, or that it refused, are a warning.
void CheckFleet(const std::string& resultsDir, CheckReport* report) {
    FleetSettings fleet;
    std::string why;
    FleetSetup setup = LoadFleetSettings(station::SettingsPath(), &fleet, &why);
    // A station without a fleet gets no line at all, while settings that are present but invalid
    // are a failure.
    if (setup == FleetSetup::NotConfigured) return;
    if (setup == FleetSetup::Invalid) {
        Add(report, CheckFailed, "the fleet server's settings: " + why, "correct [fleet] in station.toml");
        return;
    }
    std::vector<WaitingRecord> waiting;
    if (!WaitingRecords(resultsDir, &waiting, &why)) {
        Add(report, CheckFailed, "records waiting for the fleet: " + why, "let the station read its results folder");
        return;
    }
    constexpr double kDay = 24 * 3600;
    double now = static_cast<double>(std::time(nullptr));  // the files' times are real ones
    // Strictly more than 86400 seconds: a record written 90000 seconds ago counts as old, one
    // written exactly a day ago does not.
    size_t old =
        std::count_if(waiting.begin(), waiting.end(), [&](const WaitingRecord& w) { return now - w.writtenAt > kDay; });
    // At least one old record means the list is not empty, so front() below is valid. Naming it as
    // the oldest relies on WaitingRecords putting the oldest first.
    if (old > 0) {
        Add(report, CheckWarning,
            std::to_string(old) + " of " + std::to_string(waiting.size()) +
                " records waiting for the fleet have waited more than a day, the oldest since " +
                platform::LocalTimeText(static_cast<std::time_t>(waiting.front().writtenAt), "%Y-%m-%d %H:%M"),
            "check that " + fleet.url + " is reachable from this station; `station upload` sends them");
    } else {
        Add(report, CheckPassed,
            "records go to the fleet at " + fleet.url + " (" + std::to_string(waiting.size()) + " waiting)");
    }
    // With an error code, a refused folder that does not exist gives an empty iteration instead of
    // an exception, and the count stays 0. Only .json files are counted, because the .why notes
    // would otherwise be counted as records.
    std::error_code ec;
    size_t refused = 0;
    for (const auto& e : std::filesystem::directory_iterator(OutboxOf(resultsDir) + "/" + kRefusedFolder, ec))
        refused += e.path().extension() == ".json";
    if (refused > 0)
        Add(report, CheckWarning,
            std::to_string(refused) + " records were refused by the fleet server and are kept in " +
                OutboxOf(resultsDir) + "/" + kRefusedFolder,
            "each one's .why note says what the server answered");
}

}  // namespace

// Appends to whatever the report already holds and does not clear it, which is how the module's
// lines stay in front. The JUnit file is checked only when one was named.
void CheckHost(const CheckTargets& targets, CheckReport* report) {
    CheckResultsFolder(targets.resultsDir, report);
    if (!targets.junitPath.empty()) CheckJUnitPath(targets.junitPath, report);
    CheckSettingsAccess(report);
    CheckFleet(targets.resultsDir, report);
}

CheckReport CheckStation(const Module& module, int32_t suite, uint32_t runFlags, const CheckTargets& targets) {
    CheckReport report;
    // The export is optional: without it moduleChecked stays false and the host's checks make up
    // the whole report.
    if (CheckStationFunction check = module.FindCheckStation()) {
        report.moduleChecked = true;
        // The module's messages ("DNS issue.") are for a console; the lines carry what matters.
        ConsoleCapture capture;
        // No sink is given and End()'s text is dropped, so the module's prints vanish. If the
        // capture cannot start, the checks still run and their prints go to stdout.
        bool capturing = capture.Begin(nullptr);
        int32_t failed = check(suite, runFlags, Collect, &report);
        if (capturing) capture.End();
        // A negative result means the module has no checks for the suite, and that becomes a
        // failure. Other results need no handling, since Collect has already stored the lines.
        if (failed < 0) Add(&report, CheckFailed, "the test module has no checks for suite " + std::to_string(suite));
    }
    CheckHost(targets, &report);
    return report;
}

// The marks are all four characters wide, so the texts line up. An action is shown only under a
// warning or failure, even when all is set; without all, a report of passes gives an empty text.
std::string CheckLinesText(const CheckReport& report, bool all) {
    std::string text;
    for (const CheckLine& line : report.lines) {
        if (!all && line.outcome == CheckPassed) continue;
        const char* mark = line.outcome == CheckPassed ? "ok  " : line.outcome == CheckWarning ? "WARN" : "FAIL";
        text += std::string("  ") + mark + "  " + line.checked + "\n";
        if (!line.action.empty() && line.outcome != CheckPassed) text += "        -> " + line.action + "\n";
    }
    return text;
}

// The ordered JSON type keeps keys in the order they are set here. Warnings leave "passed" true,
// as does a report with no lines.
std::string CheckReportJson(const CheckReport& report, int32_t suite, uint32_t runFlags) {
    nlohmann::ordered_json out;
    out["suite"] = suite;
    out["runFlags"] = RunFlagsHex(runFlags);
    out["passed"] = report.Failed() == 0;
    out["moduleChecks"] = report.moduleChecked;
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const CheckLine& line : report.lines) {
        lines.push_back({{"outcome", run_status::CheckOutcomeName(line.outcome)},
                         {"checked", line.checked},
                         {"action", line.action},
                         {"from", line.from}});
    }
    out["checks"] = lines;
    return out.dump(2) + "\n";
}

}  // namespace host
