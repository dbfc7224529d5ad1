// `station run`: runs a suite with output a person reads and records that last.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "host/records/journal.h"
#include "host/run/checks.h"
#include "host/run/run_interrupt.h"
#include "host/run/runner.h"

namespace host {

// What `station run` and `station check` share: the suite and its run flags, the module, and
// where the run writes.
struct SuiteRun {
    int32_t suite = 2;
    uint32_t runFlags = 0;
    std::string modulePath;  // empty: DefaultModulePath()
    CheckTargets targets;    // the results folder; the JUnit file, when not empty
};

struct RunOptions : SuiteRun {
    std::string station;            // empty: the host name
    bool liveProgress = true;       // the running test's name and time, when stdout is a terminal
    bool captureConsole = true;     // show what a test prints under its line and keep it in the record
    RunEvents* events = nullptr;    // one more consumer of the run's events (a panel)
    std::string preset;             // the panel's preset that started the run, kept in the record
    std::string operatorName;       // who runs it, kept in the record
    std::string fixture;            // the station's fixture it runs on, kept in the record
    uint64_t scannedSerial = 0;     // the serial scanned from the unit's label; 0: none
    std::function<void()> onAbort;  // runs before the process ends on a second signal
};

constexpr int kExitPassed = 0;
constexpr int kExitNotPassed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStationFault = 3;

// Locks the working folder and the USB bus folder, turns journals that a dead station left
// into `incomplete` records, checks the station (a failed check is a station fault: no test
// runs), then runs, prints and records. Exit code: 0 all passed, 1 some test did not pass or the run
// stopped, 2 when the module or suite cannot be used, 3 a station fault (folder in use,
// a check failed, the record could not be written), 130 interrupted.
// outcome may be null.
int RunCommand(const RunOptions& options, RunOutcome* outcome = nullptr, std::string* recordPath = nullptr);

// Records a run that a failed check of the station kept from starting: status station fault,
// the failed checks ([{"checked": ..., "action": ..., "from": ...}]), every listed test marked
// not run. Returns the record's path, or empty with a message.
std::string RecordStationFault(const RunOutcome& listed, const RunIdentity& identity, const CheckReport& checks,
                               const std::string& resultsDir, std::string* error);

std::string StationName(const std::string& given);
// Who, where and what a run is of, for its journal and record.
RunIdentity IdentityOf(const RunOptions& options, const Module& module);

}  // namespace host
