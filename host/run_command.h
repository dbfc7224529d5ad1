// `station run`: runs a suite with output a person reads and records that last.
#pragma once

#include <cstdint>
#include <string>

#include "host/runner.h"

namespace host {

struct RunOptions {
    int32_t suite = 2;
    uint32_t runFlags = 0;
    std::string modulePath;      // empty: the module beside the program
    std::string resultsDir = "results";
    std::string junitPath;       // empty: no JUnit file
    std::string station;         // empty: the host name
    bool liveProgress = true;    // the running test's name and time, when stdout is a terminal
    bool captureConsole = true;  // show what a test prints under its line and keep it in the record
    int eventsFd = -1;           // >= 0: the run's events as JSON lines on this descriptor
    std::string preset;          // the panel's button that started the run, kept in the record
};

constexpr int kExitPassed = 0;
constexpr int kExitNotPassed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStationFault = 3;   // a pre-flight check failed: no test ran

// Loads the module, checks the station, runs, prints, records. Exit code: 0 all passed, 1 some
// test did not pass or the run stopped, 2 when the module or suite cannot be used, 3 a station
// fault (a check failed; no test ran). outcome may be null.
int RunCommand(const RunOptions& options, RunOutcome* outcome = nullptr, std::string* recordPath = nullptr);

std::string StationName(const std::string& given);

}  // namespace host
