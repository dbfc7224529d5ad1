#include "src/suite/suites.h"

#include "src/station/settings.h"
#include "src/station/station_checks.h"
#include "src/suite/test_functions.h"

// Rows in the order the host runs them. Each row: name, suite, test, required, excluded.
const TestEntry kM4ProductionTable[] = {
    {"ZOredoD4 Version", 2, ZOredoD4Version, 0x840000, 0},
    {"Open Corvane", 2, OpenCorvane, 0x840400, 0},
    {"Firmware Version", 2, FirmwareVersion, 0x840000, 0},
    {"Hardware Version", 2, HardwareVersion, 0x840000, 0},
    {"Read Config File", 2, ReadConfigFile, 0x840000, 0},
    {"Connect to DUZedu Server", 2, ConnectToDuzeduServer, 0x10000, 0},
    {"Read Test Jig Info", 2, ReadTestJigInfo, 0x20000, 0},
    {"Self Diagnostic", 2, SelfDiagnostic, 0x40000, 0},
    {"Check SD Card", 2, CheckSdCard, 0x840000, 0},
    {"Load Recovery Image", 2, LoadRecoveryImage, 0x40020080, 0},
    {"Load web pages", 2, LoadWebPages, 0x800000, 0},
    {"Recovery Version", 2, RecoveryVersion, 0x840000, 0},
    {"Serial Number", 2, SerialNumber, 0x840000, 0},
    {"Ethernet MAC", 2, EthernetMac, 0x840000, 0},
    {"Check Calibration", 2, CheckCalibration, 0x840000, 0},
    {"Vs and Current", 2, VsAndCurrent, 0x40000, 0},
    {"Vmux", 2, Vmux, 0x20000, 0},
    {"System Time", 2, SystemTime, 0x840000, 0},
    {"Startup DAQ Settings", 2, StartupDaqSettings, 0x840000, 0},
    {"Device Name", 2, DeviceName, 0x840000, 0},
    {"Temperature Sensor", 2, TemperatureSensor, 0x840000, 0},
    {"DIO Short Test", 2, DioShortTest, 0x800000, 0x20000},
    {"DIO Jig Test", 2, DioJigTest, 0x40020000, 0},
    {"DAC Test", 2, DacTest, 0x20000, 0},
    {"Ethernet test", 2, EthernetTest, 0x840000, 0},
    {"AIn Noise (16b counts)", 2, AinNoiseTest, 0x840000, 0},
    {"Calibrate", 2, Calibrate, 0x40020080, 0},
    {"Reset", 2, ResetDevice, 0x40000, 0},
    {"Test AIn Accuracy", 2, TestAInAccuracy, 0x20000, 0},
    {"Save Manufacturing Info", 2, SaveManufacturingInfo, 0x40020080, 0},
    {"Report Calibraion", 2, ReportCalibration, 0x40030080, 0},
    {"Update Calibration Log", 2, UpdateCalibrationLog, 0x40020080, 0},
    {"Report Test Results", 2, ReportTestResults, 0x10000, 0},
    {nullptr, 0, nullptr, 0, 0},
};

const TestEntry kM4NoJigTable[] = {
    {"ZOredoD4 Version", 2, ZOredoD4Version, 0x400, 0},
    {"Open Corvane", 2, OpenCorvane, 0x400, 0},
    {"Test DIO Operation", 2, TestDioOperation, 0x400, 0},
    {"Analog Test", 2, AnalogTest, 0x400, 0},
    {nullptr, 0, nullptr, 0, 0},
};

const TestEntry kM5CalibrationTable[] = {
    {"Open Corvane", 3, OpenCorvaneM5, 0x840400, 0},
    {"Calibrate", 3, CalibrateM5, 0x40000080, 0},
    {nullptr, 0, nullptr, 0, 0},
};

namespace {
char m4VersionText[256];

// The station's settings are read before the first test, so that the bench clock they name
// is in force for every wait of the run; a test that needs a missing setting reports it.
void PrepareStation() {
    std::string ignored;
    station::ProcessSettings(&ignored);
}

char m5VersionText[256];

// The tests that report a run.
constexpr TestFunction kCalibrationLogTest = UpdateCalibrationLog;
constexpr TestFunction kResultReportTest = ReportTestResults;
}  // namespace

extern "C" int32_t GetTestListM4(TestContext* context, TestSlot* slots, const char** versionText) {
    PrepareStation();
    ListM4Tests(kM4ProductionTable, kM4NoJigTable, kCalibrationLogTest, kResultReportTest, context, slots);
    FormatVersionText(m4VersionText, "ZOredoD4 ", kM4ModuleVersion);
    *versionText = m4VersionText;
    return 0;
}

extern "C" int32_t GetTestListM5(TestContext* context, TestSlot* slots, const char** versionText) {
    PrepareStation();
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

extern "C" __attribute__((visibility("default"))) int32_t CheckStation(int32_t suite, uint32_t runFlags,
                                                                      CheckReportFunction report, void* user) {
    TestContext context{};
    TestSlot slots[MaxTestSlots]{};
    context.runFlags = runFlags;
    if (suite == 2) {
        ListM4Tests(kM4ProductionTable, kM4NoJigTable, kCalibrationLogTest, kResultReportTest, &context, slots);
    } else if (suite == 3) {
        SelectTests(kM5CalibrationTable, &context, slots);
    } else {
        return -1;
    }
    return RunStationChecks(suite, runFlags, slots, context.testCount, report, user);
}
