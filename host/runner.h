// Runs one suite of the module on one TestContext, as a test-executive host does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/checks.h"
#include "host/module.h"

namespace host {

struct TestRecord {
    int32_t index = 0;
    std::string name;
    int32_t status = NotRun;
    std::string resultText;
    int32_t returned = 0;
    double startTime = 0.0;   // station clock, seconds since the epoch
    double duration = 0.0;    // real seconds
    std::string console;      // what the test printed, when the run captured it
};

struct RunOutcome {
    int32_t suite = 0;
    uint32_t runFlags = 0;
    std::string versionText;
    int32_t testCount = 0;
    int32_t reportIndex = NoReportIndex;
    uint64_t serialNumber = 0;
    double startTime = 0.0;   // station clock, when the list was asked for
    bool stopped = false;   // a test returned 1
    bool stationFault = false;              // a pre-flight check failed: no test ran
    std::vector<CheckLine> failedChecks;    // those checks
    std::vector<std::string> names;
    std::vector<TestRecord> tests;   // the tests that ran, in order
    bool AllPassed() const;
};

class RunObserver {
public:
    virtual ~RunObserver() = default;
    // The suite's list is known (names, count); nothing has run yet.
    virtual void OnRunStart(const RunOutcome& /*outcome*/) {}
    virtual void OnTestStart(int32_t /*index*/, const std::string& /*name*/) {}
    virtual void OnTestEnd(const TestRecord& /*record*/) {}
};

// Asks the suite for its list without running anything.
bool ListSuite(const Module& module, int32_t suite, uint32_t runFlags, RunOutcome* outcome, std::string* error);

// Asks for the list, then runs the tests in order: status Passed and an empty text before
// each, status and text into its slot and its result line afterwards, and stops on a return of 1.
// With captureConsole, what each test prints goes into its record instead of stdout.
bool RunSuite(const Module& module, int32_t suite, uint32_t runFlags, RunObserver* observer, RunOutcome* outcome,
              std::string* error, bool captureConsole = false);

// The line the host hands the report test for one test: name, status and result text, with
// the characters that separate report items replaced by blanks.
std::string ResultLine(const TestRecord& record);

}  // namespace host
