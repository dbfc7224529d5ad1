// The station's pre-flight checks as the host runs them: the module's own (its optional
// CheckStation export) and the host's (where it writes, who may read the settings).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

class Module;

struct CheckLine {
    int32_t outcome = 0;  // CheckPassed, CheckWarning or CheckFailed of test_module.h
    std::string checked;  // what was checked, and what was found
    std::string action;   // what to do; empty when nothing
    std::string from;     // "module" or "station"
};

struct CheckReport {
    std::vector<CheckLine> lines;
    bool moduleChecked = false;  // false: the module exports no CheckStation
    int Failed() const;
    std::vector<CheckLine> Failures() const;
};

// Where a run writes: the results folder and, when not empty, the JUnit file.
struct CheckTargets {
    std::string resultsDir = "results";
    std::string junitPath;
};

// The module's checks (what it prints meanwhile is kept off stdout), then the host's.
CheckReport CheckStation(const Module& module, int32_t suite, uint32_t runFlags, const CheckTargets& targets);

// The host's own checks.
void CheckHost(const CheckTargets& targets, CheckReport* report);

// One line per check for a person: "  ok    what" / "  WARN  what\n        -> action".
// Without all, only warnings and failures.
std::string CheckLinesText(const CheckReport& report, bool all);

// {"suite":2,"runFlags":"0x..","passed":true,"moduleChecks":true,"checks":[{"outcome",..}]}
std::string CheckReportJson(const CheckReport& report, int32_t suite, uint32_t runFlags);

}  // namespace host
