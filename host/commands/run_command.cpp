#include "host/commands/run_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/common/durable_file.h"
#include "host/common/folder_lock.h"
#include "host/common/utf8_text.h"
#include "host/fleet/fleet_settings.h"
#include "host/fleet/outbox.h"
#include "host/fleet/upload_pass.h"
#include "host/records/junit.h"
#include "host/records/results.h"
#include "host/run/console_events.h"
#include "host/run/module.h"
#include "host/run/run_flags.h"
#include "src/module/run_status.h"
#include "src/settings/settings.h"

namespace host {

std::string StationName(const std::string& given) {
    if (!given.empty()) return given;
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return name;
}

std::string RecordStationFault(const RunOutcome& listed, const RunIdentity& identity, const CheckReport& checks,
                               const std::string& resultsDir, std::string* error) {
    Journal journal;
    if (!FolderWritable(resultsDir, error) || !journal.Open(resultsDir, identity, error)) return {};
    journal.StationFault(listed, checks);
    return journal.Ended(error);
}

RunIdentity IdentityOf(const RunOptions& options, const Module& module) {
    return {StationName(options.station), module.Path(),   options.preset,
            options.operatorName,         options.fixture, options.scannedSerial};
}

namespace {

void Complain(const std::string& message) { std::fprintf(stderr, "station: %s\n", message.c_str()); }

// The record at path; in the .journal-failed note, the last one.
nlohmann::json ReadRecord(const std::string& path) {
    std::ifstream in(path);
    if (std::filesystem::path(path).filename() != kJournalFailedNote) {
        auto record = nlohmann::json::parse(in, nullptr, false);
        return record.is_discarded() ? nlohmann::json::object() : record;
    }
    nlohmann::json last = nlohmann::json::object();
    for (std::string line; std::getline(in, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object()) last = record;
    }
    return last;
}

// What earlier runs left in the folder: journals of stations that died become their records
// (`incomplete` when they end before their end line; never a second record of one run), the
// records of runs whose journal failed are written from the note that kept them, and
// temporaries of writes that died are removed.
void FinaliseOrphans(const std::string& resultsDir) {
    std::string error;
    for (const std::string& done : RecordNotedRuns(resultsDir, &error)) std::printf("%s\n", done.c_str());
    if (!error.empty()) Complain(error);
    for (const std::string& orphan : OrphanedJournals(resultsDir)) {
        std::string found;
        error.clear();
        std::string record = FinaliseJournal(orphan, &error, &found);
        if (!error.empty()) Complain(error);
        else if (record.empty()) std::printf("results: %s %s\n", Quoted(orphan).c_str(), found.c_str());
        else std::printf("results: %s %s: %s\n", Quoted(orphan).c_str(), found.c_str(), Quoted(record).c_str());
    }
    for (const std::string& part : RemoveStaleParts(resultsDir))
        std::printf("results: removed %s, left by a write that did not end\n", Quoted(part).c_str());
}

// A run that stopped with no unit on the bus: say where the unit was looked for.
void SayWhereNoUnitWas(const RunOutcome& outcome, const std::string& bus) {
    if (!outcome.stopped) return;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(bus, ec))
        if (e.is_socket(ec)) return;
    Complain("no unit on the USB bus folder " + Quoted(bus) + " (CVM_USB_BUS)" +
             (std::filesystem::is_directory(bus) ? "" : ", which does not exist"));
}

// A run whose checks failed: prints them, writes the record of the station fault (no test ran) and
// the JUnit file when asked and possible. Returns kExitStationFault.
int ReportStationFault(const Module& module, const RunOptions& options, const CheckReport& checks, RunOutcome* outcome,
                       std::string* recordPath) {
    std::string error;
    // The list, for the record's version and the tests that did not run; nothing touches the unit.
    if (!ListSuite(module, options.suite, options.runFlags, outcome, &error)) outcome->suite = options.suite;
    outcome->stationFault = true;
    outcome->failedChecks = checks.Failures();
    std::printf("station fault: %d check%s failed, no test was run\n", checks.Failed(),
                checks.Failed() == 1 ? "" : "s");
    if (options.events) options.events->StationFault(*outcome, checks);
    RunIdentity identity = IdentityOf(options, module);
    std::string written = RecordStationFault(*outcome, identity, checks, options.targets.resultsDir, &error);
    if (written.empty()) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
    } else {
        std::printf("status: %s\nresults: %s\n", std::string(run_status::kStationFault).c_str(),
                    Quoted(written).c_str());
        std::ifstream in(written);
        auto record = nlohmann::json::parse(in, nullptr, false);
        if (!options.targets.junitPath.empty() && !record.is_discarded()) {
            if (WriteJUnit(record, options.targets.junitPath, &error))
                std::printf("junit: %s\n", Quoted(options.targets.junitPath).c_str());
            else std::fprintf(stderr, "station: %s\n", error.c_str());
        }
    }
    if (recordPath) *recordPath = written;
    std::fflush(stdout);
    return kExitStationFault;
}

// A run from a terminal offers its record (and what else waits) to the fleet once, within
// [fleet] timeout_seconds; what the server does not take waits for `station serve` or
// `station upload`. Neither the run's exit code nor its end waits on the server beyond that.
void OfferToFleet(const FleetSettings& fleet, const std::string& resultsDir, const std::string& record) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(fleet.timeoutSeconds));
    UploadTally tally = UploadWaiting(
        resultsDir, fleet, [](const std::string& line) { std::printf("fleet: %s\n", line.c_str()); }, until, record);
    if (tally.waiting == 0) std::printf("fleet: the record is uploaded\n");
    else
        std::printf("fleet: %zu record%s waiting for the fleet (%s); `station upload` or `station serve` sends them\n",
                    tally.waiting, tally.waiting == 1 ? "" : "s", tally.problem.c_str());
    std::fflush(stdout);
}

int RunAndRecord(const RunOptions& options, bool uploads, RunOutcome* outcomeOut, std::string* recordPath) {
    std::string error;
    // One station per working folder and per bus: two runs on one unit fail it both.
    StationLocks locks;
    if (!locks.Take(&error)) {
        Complain(error);
        return kExitStationFault;
    }
    // Before any record is written, so that every record of this station waits for the fleet.
    if (uploads && !OpenOutbox(options.targets.resultsDir, &error)) Complain("fleet: " + error);
    std::string bus = UsbBusFolder();

    Module module;
    if (!LoadModuleWithSuite(options.modulePath, options.suite, &module, &error)) {
        Complain(error);
        return kExitUsage;
    }
    // A run that selects nothing would pass without a test: refused before anything is written.
    RunOutcome selected;
    if (!ListSuite(module, options.suite, options.runFlags, &selected, &error)) {
        Complain(error);
        return kExitUsage;
    }
    if (selected.testCount == 0) {
        Complain("suite " + std::to_string(options.suite) + " with run flags " + RunFlagsText(options.runFlags) +
                 " selects no test; `station list --suite " + std::to_string(options.suite) +
                 " --flags ...` shows what a set of flags selects");
        return kExitUsage;
    }
    RunIdentity identity = IdentityOf(options, module);

    // From here a signal ends the run with a record; one during the checks ends it before the
    // first test.
    Journal journal;
    RunInterrupt interrupt;
    interrupt.Start([&journal, &options] {
        std::string why;
        std::string written = journal.Abort(&why);
        if (written.empty()) Complain(why);
        else std::fprintf(stderr, "station: interrupted; results: %s\n", Quoted(written).c_str());
        if (options.events) options.events->RunEndedAtOnce(written);
        if (options.onAbort) options.onAbort();
    });
    // Set-up faults are found before the unit is touched, and are not the unit's failure.
    CheckReport checks = CheckStation(module, options.suite, options.runFlags, options.targets);
    std::fputs(CheckLinesText(checks, false).c_str(), stdout);
    if (checks.Failed() > 0) {
        RunOutcome listed;
        int code = ReportStationFault(module, options, checks, &listed, recordPath);
        if (outcomeOut) *outcomeOut = std::move(listed);
        return code;
    }
    std::printf("station checks: %zu passed\n", checks.lines.size());
    if (!FolderWritable(options.targets.resultsDir, &error)) {  // also makes it
        Complain("no record can be kept: " + error + " (--results)");
        return kExitStationFault;
    }
    FinaliseOrphans(options.targets.resultsDir);

    if (!journal.Open(options.targets.resultsDir, identity, &error)) {
        Complain(error);
        return kExitStationFault;
    }
    RunOutcome outcome;
    bool ran;
    {
        ConsoleEvents console(options.liveProgress);
        std::vector<RunEvents*> consumers{&journal, &console};
        if (options.events) consumers.push_back(options.events);
        EventFanOut events(consumers);
        RunControl control{&events, options.captureConsole, &interrupt.Requested(),
                           [&journal](CheckLine* check) { return journal.Failed(check); }, options.scannedSerial};
        ran = RunSuite(module, options.suite, options.runFlags, control, &outcome, &error);
    }
    if (!ran) {
        Complain(error);
        CheckReport unlisted;
        unlisted.lines.push_back(CheckLine{CheckFailed, "the suite's test list: " + error, "", "module"});
        journal.StationFault(outcome, unlisted);
        return kExitUsage;
    }
    size_t passed = 0;
    for (const auto& t : outcome.tests) passed += t.status == Passed;
    std::printf("%s, suite %d, flags %s: %zu of %d tests passed%s%s\n", VisibleText(outcome.versionText).c_str(),
                options.suite, RunFlagsHex(options.runFlags).c_str(), passed, outcome.testCount,
                outcome.stopped ? ", run stopped" : "", outcome.interrupted ? ", interrupted" : "");
    SayWhereNoUnitWas(outcome, bus);
    if (!outcome.stopReason.empty()) Complain("run stopped: " + outcome.stopReason);
    int code = outcome.interrupted ? kExitInterrupted : outcome.AllPassed() ? kExitPassed : kExitNotPassed;

    // The journal ended itself with the run's last event, the stop reason in its end line.
    std::string written = journal.Ended(&error);
    CheckLine journalFault;
    if (journal.Failed(&journalFault)) {
        std::printf("station fault: the run was stopped %s\n",
                    outcome.tests.empty() ? "before its first test" : ("after " + outcome.tests.back().name).c_str());
        Complain(journalFault.checked + "\n        -> " + journalFault.action);
        code = kExitStationFault;
    }
    if (written.empty()) {
        Complain("the run's record could not be written: " + error);
        code = kExitStationFault;
    } else {
        nlohmann::json record = ReadRecord(written);
        std::string recap = FailedTestsRecap(record);
        if (!recap.empty()) std::printf("did not pass:\n%s", recap.c_str());
        bool noted = std::filesystem::path(written).filename() == kJournalFailedNote;
        std::printf("status: %s\nresults: %s%s\n", record.value("status", std::string(outcome.Status())).c_str(),
                    Quoted(written).c_str(), noted ? " (kept there until a run finds room for its record)" : "");
        if (!options.targets.junitPath.empty()) {
            if (WriteJUnit(record, options.targets.junitPath, &error)) {
                std::printf("junit: %s\n", Quoted(options.targets.junitPath).c_str());
            } else {
                Complain(error);
                code = kExitStationFault;
            }
        }
    }
    std::fflush(stdout);
    if (recordPath) *recordPath = written;
    if (outcomeOut) *outcomeOut = std::move(outcome);
    return code;
}

}  // namespace

int RunCommand(const RunOptions& options, RunOutcome* outcomeOut, std::string* recordPath) {
    FleetSettings fleet;
    std::string error;
    FleetSetup setup = LoadFleetSettings(station::SettingsPath(), &fleet, &error);
    // A broken [fleet] is the checks' to report; the run itself goes on without it.
    bool uploads = setup == FleetSetup::Configured;
    std::string written;
    int code = RunAndRecord(options, uploads, outcomeOut, &written);
    if (recordPath) *recordPath = written;
    // A run the panel started leaves the upload to the panel's own.
    if (uploads && !options.events && !written.empty()) OfferToFleet(fleet, options.targets.resultsDir, written);
    return code;
}

}  // namespace host
