// `station check`, and the station fault that ends `station run` when a check fails.
#pragma once

#include <cstdint>
#include <string>

#include "host/commands/run_command.h"
#include "host/run/checks.h"

namespace host {

struct CheckOptions : SuiteRun {
    bool json = false;
};

// Prints the checks (every line, or JSON). Exit code: 0 every check passed (warnings allowed),
// 1 a check failed, 2 when the module or suite cannot be used.
int CheckCommand(const CheckOptions& options);

// A run whose checks failed: prints them, writes the record of the station fault (no test ran) and the
// JUnit file when asked and possible. Returns kExitStationFault.
int ReportStationFault(const Module& module, const RunOptions& options, const CheckReport& checks, RunOutcome* outcome,
                       std::string* recordPath);

}  // namespace host
