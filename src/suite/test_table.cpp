/*
 * Turns a suite's table and a run's flags into the list of tests the host will run. Each row is
 * matched against the flags, and the chosen ones are copied to the slots in table order. For the
 * M4 suite the flags first pick the table, and the filled slots are then searched for the one that
 * reports the run.
 */
#include "src/suite/test_table.h"

#include "src/console/text_output.h"

bool IsSelected(const TestEntry& entry, uint32_t runFlags) {
    uint32_t required = entry.requiredFlags & kSelectionFlags;
    uint32_t have = required & runFlags;
    // With required bits 0x6 and run flags 0x2, have is 0x2: enough for an any-of row, too little
    // under AllRequired. A row without selection bits is taken only with AllRequired.
    bool wanted = (entry.requiredFlags & AllRequired) ? have == required : have != 0;
    return wanted && (runFlags & entry.excludedFlags) == 0;
}

int32_t SelectTests(const TestEntry* table, TestContext* context, TestSlot* slots) {
    int32_t filled = 0;
    // Rows beyond MaxTestSlots are dropped silently; slots past the filled ones keep their old
    // contents.
    for (const TestEntry* row = table; row->function != nullptr && filled < MaxTestSlots; ++row) {
        if (!IsSelected(*row, context->runFlags)) continue;
        TestSlot& slot = slots[filled++];
        slot.name = row->name;
        slot.function = row->function;
        slot.status = NotRun;
        slot.resultText[0] = '\0';
    }
    context->testCount = filled;
    return filled;
}

int32_t FindReportIndex(const TestSlot* slots, int32_t count, uint32_t runFlags, TestFunction calibrationReport,
                        TestFunction resultReport) {
    TestFunction reporter = (runFlags & CalibrationRun) ? calibrationReport : resultReport;
    int32_t index = NoReportIndex;
    for (int32_t k = 0; k < count; ++k) {
        // If the reporter is listed twice, the last slot wins.
        if (reporter != nullptr && slots[k].function == reporter) index = k;
    }
    return index;
}

const TestEntry* M4Table(const TestEntry* production, const TestEntry* noJig, uint32_t runFlags) {
    return (runFlags & NoJig) ? noJig : production;
}

int32_t ListM4Tests(const TestEntry* production, const TestEntry* noJig, TestFunction calibrationReport,
                    TestFunction resultReport, TestContext* context, TestSlot* slots) {
    int32_t count = SelectTests(M4Table(production, noJig, context->runFlags), context, slots);
    context->reportIndex = FindReportIndex(slots, count, context->runFlags, calibrationReport, resultReport);
    return count;
}

void FormatVersionText(char (&buffer)[256], const char* prefix, double version) {
    char number[128];
    CopyBounded(buffer, prefix);
    // 1.5 appends "1.50"; if formatting fails, the prefix stands alone.
    if (Format128(number, "%0.02f", version) >= 0) AppendBounded(buffer, number);
}
