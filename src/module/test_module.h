/* The host interface of the test module: the records shared with the test-executive host.
 * C linkage and a fixed layout, because hosts outside this repository are built against it. */
#ifndef STATION_SUITE_TEST_MODULE_H
#define STATION_SUITE_TEST_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TestServerLink TestServerLink;

typedef struct TestContext {
    int32_t devices[4];
    uint8_t hostArea1[8];
    uint32_t runFlags;
    int32_t status;
    double firmwareVersion;
    double bootloaderVersion;
    uint8_t hostArea2[400];
    char resultText[500];
    uint8_t hostArea3[1024];
    int32_t testCount;
    int32_t jigCode;
    int32_t jigType;
    double jigValues[6];
    uint8_t hostArea4[4];
    TestServerLink* serverLink;
    uint8_t isPro;
    uint8_t hasOption1;
    uint64_t serialNumber;
    int32_t reportIndex;
    const char* resultLines[51]; /* host-filled, null-terminated */
} TestContext;

typedef int32_t (*TestFunction)(TestContext*);

typedef struct TestSlot {
    const char* name;
    int32_t status;
    char resultText[200];
    TestFunction function;
} TestSlot;

typedef int32_t (*GetTestListFunction)(TestContext*, TestSlot*, const char** versionText);

typedef struct SuiteDescriptor {
    const char* entryName;
    int32_t suite;
    GetTestListFunction getTestList;
} SuiteDescriptor;

/* Exported by the module; ends with an all-zero row. */
extern const SuiteDescriptor SuiteDescriptors[];

/* TestStatus */
enum { NotRun = 0, Passed = 2, Warning = 3, Finding = 4, Failed = 5 };

/* RunFlags: the low 24 bits are the selection bits of the test tables. */
enum {
    RestoreFactory = 0x20,
    AssignSerial = 0x40,
    CalibrationRun = 0x80,
    AssignMac = 0x100,
    NoJig = 0x400,
    SetClock = 0x1000,
    UseServer = 0x10000,
    JigAttached = 0x20000,
    FullSet = 0x40000,
    ShortSet = 0x800000
};

/* Set in a table row's required flags: the run must have all of the row's selection bits. */
#define AllRequired 0x40000000u

/* Pre-flight checks of a suite's set-up, an optional export: the host looks it up with dlsym
 * ("CheckStation") and runs it before the first test; a module without it has no checks.
 * CheckStation checks what the suite with these run flags will use (settings, station files,
 * images, meter, test server, unit), reads only, never writes to a unit or the server, and
 * calls report once per check: its outcome, what was checked, and what to do about it (empty
 * when there is nothing to do). The texts are valid only during the call. The result is the
 * number of failed checks, or -1 when the module has no such suite. */
enum {
    CheckPassed = 0,
    CheckWarning = 1, /* passed, but the operator should know (the action says why) */
    CheckFailed = 2
};
typedef void (*CheckReportFunction)(void* user, int32_t outcome, const char* checked, const char* action);
typedef int32_t (*CheckStationFunction)(int32_t suite, uint32_t runFlags, CheckReportFunction report, void* user);
int32_t CheckStation(int32_t suite, uint32_t runFlags, CheckReportFunction report, void* user);

/* Measurements with limits, an optional export: the host looks it up with dlsym
 * ("SetMeasurementSink"), sets a sink before the first test and clears it (null) after the
 * last. While a test runs, the module calls the sink once for every value that test judges:
 * its name (short, stable, unique within the test), the value, the limits it is judged by (NaN
 * for a side with no limit), its unit ("V", "A", "K", "counts", "%", "") and the module's own
 * verdict. The texts are valid only during the call. Without a sink the module does exactly
 * what it does with one: the sink changes nothing the unit, the console or the server sees. */
enum { MeasurementPassed = 0, MeasurementFailed = 1, MeasurementNotJudged = 2 };
typedef void (*MeasurementFunction)(void* user, const char* name, double value, double low, double high,
                                    const char* unit, int32_t outcome);
typedef void (*SetMeasurementSinkFunction)(MeasurementFunction sink, void* user);
void SetMeasurementSink(MeasurementFunction sink, void* user);

/* Room the host gives GetTestList, and the report index when the list holds no reporting test. */
#define MaxTestSlots 50
#define NoReportIndex 0x10000000

#ifdef __cplusplus
}
#endif

#if defined(__x86_64__) || defined(_M_X64)
#ifdef __cplusplus
#define STATION_STATIC_ASSERT static_assert
#else
#define STATION_STATIC_ASSERT _Static_assert
#endif
STATION_STATIC_ASSERT(offsetof(TestContext, devices) == 0, "TestContext.devices");
STATION_STATIC_ASSERT(offsetof(TestContext, hostArea1) == 16, "TestContext.hostArea1");
STATION_STATIC_ASSERT(offsetof(TestContext, runFlags) == 24, "TestContext.runFlags");
STATION_STATIC_ASSERT(offsetof(TestContext, status) == 28, "TestContext.status");
STATION_STATIC_ASSERT(offsetof(TestContext, firmwareVersion) == 32, "TestContext.firmwareVersion");
STATION_STATIC_ASSERT(offsetof(TestContext, bootloaderVersion) == 40, "TestContext.bootloaderVersion");
STATION_STATIC_ASSERT(offsetof(TestContext, hostArea2) == 48, "TestContext.hostArea2");
STATION_STATIC_ASSERT(offsetof(TestContext, resultText) == 448, "TestContext.resultText");
STATION_STATIC_ASSERT(offsetof(TestContext, hostArea3) == 948, "TestContext.hostArea3");
STATION_STATIC_ASSERT(offsetof(TestContext, testCount) == 1972, "TestContext.testCount");
STATION_STATIC_ASSERT(offsetof(TestContext, jigCode) == 1976, "TestContext.jigCode");
STATION_STATIC_ASSERT(offsetof(TestContext, jigType) == 1980, "TestContext.jigType");
STATION_STATIC_ASSERT(offsetof(TestContext, jigValues) == 1984, "TestContext.jigValues");
STATION_STATIC_ASSERT(offsetof(TestContext, hostArea4) == 2032, "TestContext.hostArea4");
STATION_STATIC_ASSERT(offsetof(TestContext, serverLink) == 2040, "TestContext.serverLink");
STATION_STATIC_ASSERT(offsetof(TestContext, isPro) == 2048, "TestContext.isPro");
STATION_STATIC_ASSERT(offsetof(TestContext, hasOption1) == 2049, "TestContext.hasOption1");
STATION_STATIC_ASSERT(offsetof(TestContext, serialNumber) == 2056, "TestContext.serialNumber");
STATION_STATIC_ASSERT(offsetof(TestContext, reportIndex) == 2064, "TestContext.reportIndex");
STATION_STATIC_ASSERT(offsetof(TestContext, resultLines) == 2072, "TestContext.resultLines");
STATION_STATIC_ASSERT(sizeof(TestContext) == 2480, "TestContext size");
STATION_STATIC_ASSERT(offsetof(TestSlot, name) == 0, "TestSlot.name");
STATION_STATIC_ASSERT(offsetof(TestSlot, status) == 8, "TestSlot.status");
STATION_STATIC_ASSERT(offsetof(TestSlot, resultText) == 12, "TestSlot.resultText");
STATION_STATIC_ASSERT(offsetof(TestSlot, function) == 216, "TestSlot.function");
STATION_STATIC_ASSERT(sizeof(TestSlot) == 224, "TestSlot size");
STATION_STATIC_ASSERT(offsetof(SuiteDescriptor, entryName) == 0, "SuiteDescriptor.entryName");
STATION_STATIC_ASSERT(offsetof(SuiteDescriptor, suite) == 8, "SuiteDescriptor.suite");
STATION_STATIC_ASSERT(offsetof(SuiteDescriptor, getTestList) == 16, "SuiteDescriptor.getTestList");
STATION_STATIC_ASSERT(sizeof(SuiteDescriptor) == 24, "SuiteDescriptor size");
#undef STATION_STATIC_ASSERT
#endif

#endif
