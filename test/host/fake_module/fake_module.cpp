// A module for the host's tests: suite 2 runs tests that show what the host hands them.
#include <cstdio>
#include <cstring>

#include "src/suite/test_module.h"

namespace {

// Leaves status and text untouched, as some real tests do when they pass.
int32_t Untouched(TestContext*) { return 0; }

// Reports what it found on entry, then sets a serial number.
int32_t Inspect(TestContext* c) {
    char entryText[sizeof c->resultText];
    std::memcpy(entryText, c->resultText, sizeof entryText);
    entryText[sizeof entryText - 1] = '\0';
    std::snprintf(c->resultText, sizeof c->resultText, "entry status %d text '%s'; line0 '%s'; line1 %s", c->status,
                  entryText, c->resultLines[0] ? c->resultLines[0] : "(null)",
                  c->resultLines[1] ? "set" : "null");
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

const char* kNames[] = {"Untouched", "Inspect", "Warns", "Stops", "NeverRuns"};
const TestFunction kFunctions[] = {Untouched, Inspect, Warns, Stops, NeverRuns};

int32_t List(TestContext* c, TestSlot* slots, const char** version) {
    // FullSet selects the first three only; any other flag all five.
    int n = (c->runFlags == FullSet) ? 3 : 5;
    for (int k = 0; k < n; ++k) {
        slots[k].name = kNames[k];
        slots[k].function = kFunctions[k];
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
