// A suite's table of tests and the selection of a run's tests from it.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

// The run flags that select table rows: the low 24 bits.
constexpr uint32_t kSelectionFlags = 0x00FFFFFFu;

// The station settings a test reads, for the set-up checks: dotted keys of the settings
// registry, needed only with a run flag of onlyWith when that is set.
struct SettingNeeds {
    const char* keys[4];
    uint32_t onlyWith = 0;
};

struct TestEntry {
    const char* name;
    int32_t suite;
    TestFunction function;
    uint32_t requiredFlags;  // selection bits (low 24), any of them, or all with AllRequired
    uint32_t excludedFlags;  // run flags of which the run must have none
    SettingNeeds needs{};    // none when left out
};

// True when the run flags select the row.
bool IsSelected(const TestEntry& entry, uint32_t runFlags);

// Fills the host's slots (at most MaxTestSlots) with the selected rows of a table that ends
// with a row whose function is null; sets testCount. Returns the number of filled slots.
int32_t SelectTests(const TestEntry* table, TestContext* context, TestSlot* slots);

// Index of the slot that reports the run: the calibration-log test in a calibration run,
// otherwise the result-report test; NoReportIndex when the list holds neither.
int32_t FindReportIndex(const TestSlot* slots, int32_t count, uint32_t runFlags, TestFunction calibrationReport,
                        TestFunction resultReport);

// The table of the M4 suite's run: the no-jig table when the run has NoJig, else the production.
const TestEntry* M4Table(const TestEntry* production, const TestEntry* noJig, uint32_t runFlags);

// The M4 suite's selection: the no-jig table when the run has NoJig, else the production
// table; also sets reportIndex. Returns the number of filled slots.
int32_t ListM4Tests(const TestEntry* production, const TestEntry* noJig, TestFunction calibrationReport,
                    TestFunction resultReport, TestContext* context, TestSlot* slots);

// Writes prefix + version ("%0.02f") into a suite's 256-byte buffer.
void FormatVersionText(char (&buffer)[256], const char* prefix, double version);
