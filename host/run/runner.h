// Runs one suite of the module on one TestContext, as a test-executive host does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "host/run/checks.h"
#include "host/run/measurements.h"
#include "host/run/module.h"
#include "host/run/run_events.h"

namespace host {

struct TestRecord {
    int32_t index = 0;
    std::string name;
    int32_t status = NotRun;
    std::string resultText;
    int32_t returned = 0;
    double startTime = 0.0;                 // station clock, seconds since the epoch
    double duration = 0.0;                  // real seconds
    std::string console;                    // what the test printed, when the run captured it
    std::vector<Measurement> measurements;  // what it judged, when the module reports it
};

struct RunOutcome {
    int32_t suite = 0;
    uint32_t runFlags = 0;
    std::string versionText;
    int32_t testCount = 0;
    int32_t reportIndex = NoReportIndex;
    // The unit's facts as the tests left them in the TestContext.
    uint64_t serialNumber = 0;
    double firmwareVersion = 0.0;
    double bootloaderVersion = 0.0;
    double startTime = 0.0;               // station clock, when the list was asked for
    double endTime = 0.0;                 // station clock, after the last test
    bool stopped = false;                 // a test returned 1, or the unit was the wrong one
    std::string stopReason;               // why the host stopped it ("wrong unit: ..."); empty: a test did
    bool interrupted = false;             // a signal ended the run after a test
    bool stationFault = false;            // a pre-flight check failed (no test ran), or the journal
    std::vector<CheckLine> failedChecks;  // those checks
    std::vector<std::string> names;
    std::vector<TestRecord> tests;  // the tests that ran, in order
    bool AllPassed() const;
    // One of run_status.h's run statuses, never incomplete.
    std::string_view Status() const;
};

struct RunControl {
    RunEvents* events = nullptr;
    // What each test prints is sent to events as it comes and kept in its record, instead of
    // going to stdout.
    bool captureConsole = false;
    // Set (by a signal) to end the run after the test that is running.
    const std::atomic<bool>* stop = nullptr;
    // Asked before each test and after the last: true, with the failed check, when the run can
    // no longer be recorded. The run then ends there, a station fault.
    std::function<bool(CheckLine*)> fault = nullptr;
    // The serial scanned from the unit's label (0: none): once the unit reports a serial of its
    // own that differs, the run stops there (run_status::IsWrongUnit). Not for a run that
    // assigns the serial.
    uint64_t scannedSerial = 0;
};

// Asks the suite for its list without running anything.
bool ListSuite(const Module& module, int32_t suite, uint32_t runFlags, RunOutcome* outcome, std::string* error);
// A listed suite for scripts: {"module", "suite", "runFlags" (hex), "runFlagNames", "testCount",
// "reportIndex" (null when no test reports), "tests": [{"index", "name"}]}.
nlohmann::ordered_json ListJson(const RunOutcome& listed);

// Asks for the list, then runs the tests in order: status Passed and an empty text before
// each, status and text into its slot and its result line afterwards, and stops on a return of
// 1, a stop request or a fault. Device handles the tests left open are closed at the end.
bool RunSuite(const Module& module, int32_t suite, uint32_t runFlags, const RunControl& control, RunOutcome* outcome,
              std::string* error);

// The line the host hands the report test for one test: name, status and result text, with
// the characters that separate report items replaced by blanks.
std::string ResultLine(const TestRecord& record);

}  // namespace host
