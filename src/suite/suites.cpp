#include "src/suite/suites.h"

#include "src/module/measurements.h"
#include "src/module/module_version.h"

#include "src/settings/settings.h"
#include "src/suite/station_checks.h"
#include "src/suite/test_functions.h"

// The station settings of tests that read several (the set-up checks look for them).
constexpr SettingNeeds kServerSettings{{"server.host", "server.port", "server.password", "server.timeout_seconds"}};
constexpr SettingNeeds kCalibrationSettings{{"meter.port", "flash_keys.calibration"}};
constexpr SettingNeeds kFactoryKeyToRestore{{"device.factory_settings_key"}, RestoreFactory};

// The selection of the tests that calibrate an M4: a calibration run with the jig.
constexpr uint32_t kJigCalibration = AllRequired | CalibrationRun | JigAttached;

// Rows in the order the host runs them. Each row: name, suite, test, required, excluded, and
// the station settings the test reads.
const TestEntry kM4ProductionTable[] = {
    {"ZOredoD4 Version", 2, ZOredoD4Version, FullSet | ShortSet, 0},
    {"Open Corvane", 2, OpenCorvane, NoJig | FullSet | ShortSet, 0},
    {"Firmware Version", 2, FirmwareVersion, FullSet | ShortSet, 0, {{"flash_keys.web_pages"}}},
    {"Hardware Version", 2, HardwareVersion, FullSet | ShortSet, 0},
    {"Read Config File", 2, ReadConfigFile, FullSet | ShortSet, 0},
    {"Connect to DUZedu Server", 2, ConnectToDuzeduServer, UseServer, 0, kServerSettings},
    {"Read Test Jig Info", 2, ReadTestJigInfo, JigAttached, 0},
    {"Self Diagnostic", 2, SelfDiagnostic, FullSet, 0},
    {"Check SD Card", 2, CheckSdCard, FullSet | ShortSet, 0},
    {"Load Recovery Image", 2, LoadRecoveryImage, kJigCalibration, 0},
    {"Load web pages", 2, LoadWebPages, ShortSet, 0, {{"flash_keys.web_pages"}}},
    {"Recovery Version", 2, RecoveryVersion, FullSet | ShortSet, 0, {{"flash_keys.info_b"}}},
    {"Serial Number", 2, SerialNumber, FullSet | ShortSet, 0, {{"flash_keys.identity"}}},
    {"Ethernet MAC", 2, EthernetMac, FullSet | ShortSet, 0, {{"flash_keys.identity"}}},
    {"Check Calibration", 2, CheckCalibration, FullSet | ShortSet, 0, {{"flash_keys.calibration"}}},
    {"Vs and Current", 2, VsAndCurrent, FullSet, 0},
    {"Vmux", 2, Vmux, JigAttached, 0},
    {"System Time", 2, SystemTime, FullSet | ShortSet, 0},
    {"Startup DAQ Settings", 2, StartupDaqSettings, FullSet | ShortSet, 0, kFactoryKeyToRestore},
    {"Device Name", 2, DeviceName, FullSet | ShortSet, 0},
    {"Temperature Sensor", 2, TemperatureSensor, FullSet | ShortSet, 0},
    {"DIO Short Test", 2, DioShortTest, ShortSet, JigAttached},
    {"DIO Jig Test", 2, DioJigTest, AllRequired | JigAttached, 0},
    {"DAC Test", 2, DacTest, JigAttached, 0},
    {"Ethernet test", 2, EthernetTest, FullSet | ShortSet, 0},
    {"AIn Noise (16b counts)", 2, AinNoiseTest, FullSet | ShortSet, 0},
    {"Calibrate", 2, Calibrate, kJigCalibration, 0, kCalibrationSettings},
    {"Reset", 2, ResetDevice, FullSet, 0},
    {"Test AIn Accuracy", 2, TestAInAccuracy, JigAttached, 0, {{"meter.port"}}},
    {"Save Manufacturing Info", 2, SaveManufacturingInfo, kJigCalibration, 0, {{"flash_keys.manufacturing"}}},
    {"Report Calibraion", 2, ReportCalibration, AllRequired | CalibrationRun | UseServer | JigAttached, 0},
    {"Update Calibration Log", 2, UpdateCalibrationLog, kJigCalibration, 0, {{"flash_keys.calibration_log"}}},
    {"Report Test Results", 2, ReportTestResults, UseServer, 0},
    {nullptr, 0, nullptr, 0, 0},
};

const TestEntry kM4NoJigTable[] = {
    {"ZOredoD4 Version", 2, ZOredoD4Version, NoJig, 0},
    {"Open Corvane", 2, OpenCorvane, NoJig, 0},
    {"Test DIO Operation", 2, TestDioOperation, NoJig, 0},
    {"Analog Test", 2, AnalogTest, NoJig, 0},
    {nullptr, 0, nullptr, 0, 0},
};

const TestEntry kM5CalibrationTable[] = {
    {"Open Corvane", 3, OpenCorvaneM5, NoJig | FullSet | ShortSet, 0},
    {"Calibrate", 3, CalibrateM5, AllRequired | CalibrationRun, 0, kCalibrationSettings},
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

// The table a run of the suite with these flags selects from; null for a suite the module lacks.
const TestEntry* SuiteTable(int32_t suite, uint32_t runFlags) {
    if (suite == 2) return M4Table(kM4ProductionTable, kM4NoJigTable, runFlags);
    if (suite == 3) return kM5CalibrationTable;
    return nullptr;
}

// Fills the slots with the suite's selection for the run flags; -1 for a suite the module lacks.
int32_t ListSuiteTests(int32_t suite, TestContext* context, TestSlot* slots) {
    if (suite == 2) {
        return ListM4Tests(kM4ProductionTable, kM4NoJigTable, kCalibrationLogTest, kResultReportTest, context, slots);
    }
    if (suite == 3) return SelectTests(kM5CalibrationTable, context, slots);
    return -1;
}

// A suite's GetTestList: the station's settings, the selection, the module's version text.
int32_t GetSuiteTestList(int32_t suite, const char* prefix, double version, char (&text)[256], TestContext* context,
                         TestSlot* slots, const char** versionText) {
    PrepareStation();
    ListSuiteTests(suite, context, slots);
    FormatVersionText(text, prefix, version);
    *versionText = text;
    return 0;
}
}  // namespace

extern "C" int32_t GetTestListM4(TestContext* context, TestSlot* slots, const char** versionText) {
    return GetSuiteTestList(2, "ZOredoD4 ", kM4ModuleVersion, m4VersionText, context, slots, versionText);
}

extern "C" int32_t GetTestListM5(TestContext* context, TestSlot* slots, const char** versionText) {
    return GetSuiteTestList(3, "DUzeduM5 ", kM5ModuleVersion, m5VersionText, context, slots, versionText);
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
    if (ListSuiteTests(suite, &context, slots) < 0) return -1;
    return RunStationChecks(SuiteTable(suite, runFlags), runFlags, slots, context.testCount, report, user);
}

extern "C" __attribute__((visibility("default"))) void SetMeasurementSink(MeasurementFunction sink, void* user) {
    SetSink(sink, user);
}
