#include "src/suite/suites.h"

#include "src/suite/test_functions.h"

// Rows in the order the host runs them. Each row: name, suite, test, required, excluded.
const TestEntry kM4ProductionTable[] = {
    {"Connect to DUZedu Server", 2, ConnectToDuzeduServer, 0x10000, 0},
    {"Report Calibraion", 2, ReportCalibration, 0x40030080, 0},
    {"Report Test Results", 2, ReportTestResults, 0x10000, 0},
    {nullptr, 0, nullptr, 0, 0},
};

const TestEntry kM4NoJigTable[] = {
    {nullptr, 0, nullptr, 0, 0},
};

const TestEntry kM5CalibrationTable[] = {
    {nullptr, 0, nullptr, 0, 0},
};

namespace {
char m4VersionText[256];
char m5VersionText[256];

// The tests that report a run; null until the module has them, and null never matches a slot.
constexpr TestFunction kCalibrationLogTest = nullptr;
constexpr TestFunction kResultReportTest = ReportTestResults;
}  // namespace

extern "C" int32_t GetTestListM4(TestContext* context, TestSlot* slots, const char** versionText) {
    ListM4Tests(kM4ProductionTable, kM4NoJigTable, kCalibrationLogTest, kResultReportTest, context, slots);
    FormatVersionText(m4VersionText, "ZOredoD4 ", kM4ModuleVersion);
    *versionText = m4VersionText;
    return 0;
}

extern "C" int32_t GetTestListM5(TestContext* context, TestSlot* slots, const char** versionText) {
    SelectTests(kM5CalibrationTable, context, slots);
    FormatVersionText(m5VersionText, "DUzeduM5 ", kM5ModuleVersion);
    *versionText = m5VersionText;
    return 0;
}

extern "C" __attribute__((visibility("default"))) const SuiteDescriptor SuiteDescriptors[] = {
    {"GetTestList", 2, GetTestListM4},
    {"GetTestList", 3, GetTestListM5},
    {nullptr, 0, nullptr},
};
