// A module for the host's tests: suite 2 runs tests that show what the host hands them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/module/test_module.h"

namespace {

// Leaves status and text untouched, as some real tests do when they pass.
int32_t Untouched(TestContext*) { return 0; }

// Reports what it found on entry, then sets a serial number.
int32_t Inspect(TestContext* c) {
    char entryText[sizeof c->resultText];
    std::memcpy(entryText, c->resultText, sizeof entryText);
    entryText[sizeof entryText - 1] = '\0';
    std::snprintf(c->resultText, sizeof c->resultText, "entry status %d text '%s'; line0 '%s'; line1 %s", c->status,
                  entryText, c->resultLines[0] ? c->resultLines[0] : "(null)", c->resultLines[1] ? "set" : "null");
    c->serialNumber = 470010002;
    return 0;
}

int32_t Warns(TestContext* c) {
    c->status = Warning;
    std::strcpy(c->resultText, "a;b{c}");
    return 0;
}

int32_t Stops(TestContext* c) {
    c->status = Failed;
    std::strcpy(c->resultText, "Comm Error: (1228)");
    return 1;
}

int32_t NeverRuns(TestContext* c) {
    std::strcpy(c->resultText, "ran after a stop");
    return 0;
}

// 63 dots: a line of 64 bytes.
const char kFill[] = "...............................................................";

// Says it waits, then waits for a line on stdin and keeps it as its result text: a test that
// is running for as long as the host's test wants.
int32_t Gate(TestContext* c) {
    std::printf("waiting for the gate\n");
    std::fflush(stdout);
    char line[sizeof c->resultText] = {};
    if (!std::fgets(line, sizeof line, stdin)) std::strcpy(line, "no gate line");
    line[std::strcspn(line, "\n")] = '\0';
    std::strcpy(c->resultText, line);
    // FAKE_GATE_PRINTS=N: then prints N more bytes, for a journal line that needs room.
    if (const char* more = std::getenv("FAKE_GATE_PRINTS")) {
        for (long n = std::strtol(more, nullptr, 10); n > 0; n -= 64) std::printf("%s\n", kFill);
        std::fflush(stdout);
    }
    c->firmwareVersion = 1.27;
    c->bootloaderVersion = 0.61;
    return 0;
}

int32_t Mac(TestContext* c) {
    std::strcpy(c->resultText, "MAC Written: 90.2E.87.00.21.05");
    return 0;
}

const char* kNames[] = {"Untouched", "Inspect", "Warns", "Stops", "NeverRuns"};
const TestFunction kFunctions[] = {Untouched, Inspect, Warns, Stops, NeverRuns};
const char* kGatedNames[] = {"Untouched", "Inspect", "Gate", "Ethernet MAC", "After the gate"};
const TestFunction kGatedFunctions[] = {Untouched, Inspect, Gate, Mac, Untouched};

int32_t List(TestContext* c, TestSlot* slots, const char** version) {
    // FullSet selects the first three only; CalibrationRun the gated list; any other flag all five.
    bool gated = c->runFlags == CalibrationRun;
    int n = (c->runFlags == FullSet) ? 3 : 5;
    for (int k = 0; k < n; ++k) {
        slots[k].name = gated ? kGatedNames[k] : kNames[k];
        slots[k].function = gated ? kGatedFunctions[k] : kFunctions[k];
        slots[k].status = NotRun;
        slots[k].resultText[0] = '\0';
    }
    c->testCount = n;
    c->reportIndex = NoReportIndex;
    *version = "Fake 0.01";
    return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const SuiteDescriptor SuiteDescriptors[] = {
    {"GetTestList", 2, List},
    {nullptr, 0, nullptr},
};
