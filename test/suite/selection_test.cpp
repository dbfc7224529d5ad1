// Selection of a run's tests: run flags against the module's own tables, straight from the tables
// and through the module loaded as the host loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "src/suite/suites.h"
#include "src/suite/test_table.h"

namespace {

// It has to differ from NoReportIndex and from every slot number, so a case can tell "set to none"
// from "not written". The M5 cases expect it back, while M4 cases without a report test expect
// NoReportIndex.
constexpr int32_t kUntouched = -7;  // what the context's report index holds before a listing

// In FromTables the names and functions run in parallel, one pair per slot. ThroughModule leaves
// functions empty, so code that indexes functions must use a listing from FromTables.
struct Listed {
    std::vector<std::string> names;
    std::vector<TestFunction> functions;
    int32_t testCount;
    int32_t reportIndex;
};

// The table a suite's listing comes from for these flags.
const TestEntry* TableOf(int32_t suite, uint32_t flags) {
    // The suite is decided first, so NoJig has no effect on suite 3. For the M4 tables NoJig wins
    // over whatever else is set: NoJig | FullSet still gives the four-row table.
    if (suite == 3) return kM5CalibrationTable;
    return (flags & NoJig) ? kM4NoJigTable : kM4ProductionTable;
}

// A row's test as the module's table holds it: this program links its own copy of the module's
// code, whose functions have other addresses than those the module's table points at.
TestFunction RowTest(const TestEntry* table, const char* name) {
    // The end row has a null name, which has to be tested before strcmp reads it.
    for (const TestEntry* row = table; row->name; ++row) {
        if (std::strcmp(row->name, name) == 0) return row->function;
    }
    // ADD_FAILURE records the failure without leaving the function, which a fatal ASSERT could not
    // do here because the function returns a value.
    ADD_FAILURE() << "no row " << name;
    return nullptr;
}

// The selection as the module's tables give it, with the module's report tests.
Listed FromTables(int32_t suite, uint32_t flags) {
    // Value-initialised, so each field not set below starts at zero; the report index then gets
    // its marker, which survives if the listing does not write it.
    TestContext context{};
    context.runFlags = flags;
    context.reportIndex = kUntouched;
    TestSlot slots[MaxTestSlots];
    // With zeroed slots, an empty resultText could pass by luck. Filling them with 0x5A first
    // means the checks below hold just when the listing itself has written those fields.
    std::memset(slots, 0x5A, sizeof slots);
    // ListM4Tests takes both tables and picks by the run flags, so the two report tests are looked
    // up in the production table even for a NoJig run. Suite 3 goes straight to SelectTests, which
    // is given no report tests; its cases expect the marker to be left alone.
    int32_t n = suite == 2 ? ListM4Tests(kM4ProductionTable, kM4NoJigTable,
                                         RowTest(kM4ProductionTable, "Update Calibration Log"),
                                         RowTest(kM4ProductionTable, "Report Test Results"), &context, slots)
                           : SelectTests(kM5CalibrationTable, &context, slots);
    Listed out{{}, {}, context.testCount, context.reportIndex};
    EXPECT_EQ(n, context.testCount);
    // Slots from n upwards still hold the 0x5A fill, and their name pointers must not be read.
    for (int32_t k = 0; k < n; ++k) {
        out.names.emplace_back(slots[k].name);
        out.functions.push_back(slots[k].function);
        EXPECT_EQ(slots[k].status, NotRun);
        EXPECT_EQ(slots[k].resultText[0], '\0');
        EXPECT_NE(slots[k].function, nullptr);
    }
    return out;
}

// The selection as the host gets it: the module loaded as the host loads it, the GetTestList of
// its SuiteDescriptors for the suite.
Listed ThroughModule(int32_t suite, uint32_t flags) {
    // No case expects a count of -1, so a failed load or a suite without a descriptor shows up as
    // a wrong testCount in the test.
    Listed out{{}, {}, -1, -1};
    // RTLD_NOW resolves the module's functions at load, so an unresolved one fails here and not at
    // the first call. RTLD_LOCAL keeps the module's symbols out of the lookup for objects loaded
    // later.
    void* module = dlopen(STATION_BIN_DIR "/libzoredod4.so", RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module, nullptr) << dlerror();
    // EXPECT_NE does not stop the function, so the null handle needs its own way out before dlsym
    // and dlclose.
    if (!module) return out;
    const auto* descriptors = static_cast<const SuiteDescriptor*>(dlsym(module, "SuiteDescriptors"));
    EXPECT_NE(descriptors, nullptr);
    // The walk stops at the end row, whose getTestList is null; testing d first covers a null from
    // dlsym.
    for (const SuiteDescriptor* d = descriptors; d && d->getTestList; ++d) {
        // The loop does not break on a match: a second row for the same suite would append its
        // names to the first row's, and the comparison with FromTables would fail.
        if (d->suite != suite) continue;
        TestContext context{};
        context.runFlags = flags;
        context.reportIndex = kUntouched;
        TestSlot slots[MaxTestSlots];
        const char* version = nullptr;
        EXPECT_EQ(d->getTestList(&context, slots, &version), 0);
        // The names are copied into strings while the module is loaded, because a slot's name
        // pointer may point into the module's memory, which dlclose can unmap. Function addresses
        // are not kept for the same reason.
        for (int32_t k = 0; k < context.testCount; ++k) out.names.emplace_back(slots[k].name);
        out.testCount = context.testCount;
        out.reportIndex = context.reportIndex;
    }
    dlclose(module);
    return out;
}

// The count and report index are compared in each case. An empty names, at, present or absent
// leaves that check out, and an empty inOrder compares equal to an empty filtered list. A case
// therefore fills in just what it is about.
struct SelectionCase {
    const char* name;
    int32_t suite;
    uint32_t flags;
    int32_t count;
    int32_t reportIndex;                          // kUntouched: the listing leaves it
    std::vector<std::string> names;               // the whole list, when given
    // Places count from 0, so in a list of 26 the last test stands at 25.
    std::vector<std::pair<int, std::string>> at;  // names at their places
    std::vector<std::string> present;
    std::vector<std::string> absent;
    std::vector<std::string> inOrder;  // listed one after the other, others between
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in a
// failure instead of the bytes of the struct.
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

// The whole name has to match, case included; a part of a name does not count.
bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class Selection : public ::testing::TestWithParam<SelectionCase> {};

// Three comparisons in a row: the listing against the case's expectations, then against the table
// it came from, then against what the loaded module returns for the same suite and flags.
TEST_P(Selection, ListsTheRowsTheFlagsSelect) {
    const SelectionCase& c = GetParam();
    const Listed l = FromTables(c.suite, c.flags);
    EXPECT_EQ(l.testCount, c.count);
    EXPECT_EQ(l.reportIndex, c.reportIndex);
    // An empty names means "not given", so a case that selects nothing relies on its count of 0.
    if (!c.names.empty()) { EXPECT_EQ(l.names, c.names); }
    for (const auto& [place, name] : c.at) {
        // The fatal check guards the index below it. The cast turns a negative place into a huge
        // number, so that would fail here too.
        ASSERT_LT(size_t(place), l.names.size()) << name;
        EXPECT_EQ(l.names[size_t(place)], name) << place;
    }
    for (const std::string& name : c.present) EXPECT_TRUE(Has(l.names, name)) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(Has(l.names, name)) << name;
    // Keeps the listed names that inOrder mentions, in listing order, so one comparison catches a
    // missing, swapped or repeated test. Where the list holds "Calibrate", "Reset", "Test AIn
    // Accuracy", the "Reset" drops out and the other two must follow each other as given.
    std::vector<std::string> ours;
    for (const std::string& name : l.names) {
        if (Has(c.inOrder, name)) ours.push_back(name);
    }
    EXPECT_EQ(ours, c.inOrder);
    // Each slot runs its own row's test, and the rows keep the table's order.
    const TestEntry* row = TableOf(c.suite, c.flags);
    // The row pointer moves forward and is not reset between slots. A name that comes too early or
    // too late in the listing therefore runs it to the null-named end row and trips the assertion.
    for (size_t k = 0; k < l.names.size(); ++k) {
        while (row->name && l.names[k] != row->name) ++row;
        ASSERT_NE(row->name, nullptr) << l.names[k] << " is no row of the table, or out of its order";
        EXPECT_EQ(l.functions[k], row->function) << l.names[k] << " runs another row's test";
        // Steps past the matched row, so one row cannot account for two slots.
        ++row;
    }
    // The host sees the same through the module's export.
    const Listed host = ThroughModule(c.suite, c.flags);
    // Names, count and report index are compared; the functions are not, as ThroughModule records
    // none.
    EXPECT_EQ(host.names, l.names);
    EXPECT_EQ(host.testCount, c.count);
    EXPECT_EQ(host.reportIndex, c.reportIndex);
}

// The whole no-jig table in its order, shared by the cases that set NoJig for suite 2.
const std::vector<std::string> kNoJigList{"ZOredoD4 Version", "Open Corvane", "Test DIO Operation", "Analog Test"};

// The M4 counts add up from parts: FullSet alone lists 19 rows, the jig adds 5 and the server 2,
// giving 26. CalibrationRun on top of these adds 5 more, giving 31; without the server it is 19 +
// 5 + 4 = 28, because "Report Calibraion" needs the server as well. A new table row changes each
// count whose flags select it, and the report index with it when it stands before the report row.
// The last argument turns the case name into the test's name, so names must be unique and hold no
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Flags, Selection,
    ::testing::Values(
        SelectionCase{"NoFlagsSelectNothing", 2, 0, 0, NoReportIndex, {}, {}, {}, {}, {}},
        SelectionCase{"ProductionRunWithJigAndServer",
                      2,
                      FullSet | JigAttached | UseServer,
                      26,
                      25,
                      {},
                      {{0, "ZOredoD4 Version"}, {25, "Report Test Results"}},
                      {},
                      {"Load Recovery Image", "Load web pages", "DIO Short Test", "Calibrate",
                       "Save Manufacturing Info", "Report Calibraion", "Update Calibration Log"},
                      {}},
        SelectionCase{"CalibrationRunReportsOnTheCalibrationLog",
                      2,
                      FullSet | JigAttached | UseServer | CalibrationRun,
                      31,
                      29,
                      {},
                      {{29, "Update Calibration Log"}, {30, "Report Test Results"}, {9, "Load Recovery Image"}},
                      {},
                      {},
                      {}},
        // Check, then calibrate, then the accuracy test.
        SelectionCase{"CalibrationRunWithoutServer",
                      2,
                      FullSet | JigAttached | CalibrationRun,
                      28,
                      27,
                      {},
                      {},
                      {},
                      {},
                      {"Check Calibration", "Calibrate", "Test AIn Accuracy"}},
        SelectionCase{"FullSetAloneChecksButDoesNotCalibrate",
                      2,
                      FullSet,
                      19,
                      NoReportIndex,
                      {},
                      {},
                      {"Check Calibration"},
                      {"Calibrate", "Test AIn Accuracy"},
                      {}},
        SelectionCase{
            "CalibrationRunAloneSelectsNothing", 2, CalibrationRun, 0, NoReportIndex, {}, {}, {}, {"Calibrate"}, {}},
        SelectionCase{"ShortSetWithServer",
                      2,
                      ShortSet | UseServer,
                      20,
                      19,
                      {},
                      {},
                      {"Load web pages", "DIO Short Test"},
                      {"Self Diagnostic"},
                      {}},
        SelectionCase{"ShortSetWithServerAndTheJigRemovesTheShortTest",
                      2,
                      ShortSet | UseServer | JigAttached,
                      24,
                      23,
                      {},
                      {},
                      {"DIO Jig Test"},
                      {"DIO Short Test"},
                      {}},
        SelectionCase{"JigAloneSelectsTheFiveJigTests",
                      2,
                      JigAttached,
                      5,
                      NoReportIndex,
                      {"Read Test Jig Info", "Vmux", "DIO Jig Test", "DAC Test", "Test AIn Accuracy"},
                      {},
                      {},
                      {},
                      {}},
        SelectionCase{"NoJigTakesTheFourTestTable", 2, NoJig, 4, NoReportIndex, kNoJigList, {}, {}, {}, {}},
        SelectionCase{"NoJigWhateverElseIsSet",
                      2,
                      NoJig | FullSet | JigAttached | UseServer | CalibrationRun,
                      4,
                      NoReportIndex,
                      kNoJigList,
                      {},
                      {},
                      {},
                      {}},
        SelectionCase{"NoJigWithTheShortSet", 2, NoJig | ShortSet, 4, NoReportIndex, kNoJigList, {}, {}, {}, {}},
        // The M5 suite never touches the report index.
        SelectionCase{"M5CalibrationRun",
                      3,
                      CalibrationRun | FullSet,
                      2,
                      kUntouched,
                      {"Open Corvane", "Calibrate"},
                      {},
                      {},
                      {},
                      {}},
        SelectionCase{"M5CalibrationRunWithoutJig",
                      3,
                      CalibrationRun | NoJig,
                      2,
                      kUntouched,
                      {"Open Corvane", "Calibrate"},
                      {},
                      {},
                      {},
                      {}},
        SelectionCase{"M5CalibrationRunShortSet",
                      3,
                      CalibrationRun | ShortSet,
                      2,
                      kUntouched,
                      {"Open Corvane", "Calibrate"},
                      {},
                      {},
                      {},
                      {}},
        SelectionCase{"M5CalibrateAlone", 3, CalibrationRun, 1, kUntouched, {"Calibrate"}, {}, {}, {}, {}},
        SelectionCase{"M5OpenAlone", 3, FullSet, 1, kUntouched, {"Open Corvane"}, {}, {}, {}, {}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Gives the made-up rows a test that is not null, as a null function marks the end row of a table.
int32_t Noop(TestContext*) { return 0; }

TEST(SelectionRule, AllRequiredNeedsEveryBitAndAnyOtherwise) {
    // AllRequired sits in the row's required word but need not be in the run flags: the third
    // check is selected with just the two other bits set.
    TestEntry all{"all", 2, Noop, AllRequired | JigAttached | CalibrationRun, 0};
    EXPECT_FALSE(IsSelected(all, JigAttached));
    EXPECT_FALSE(IsSelected(all, CalibrationRun));
    EXPECT_TRUE(IsSelected(all, JigAttached | CalibrationRun));
    TestEntry any{"any", 2, Noop, FullSet | ShortSet, 0};
    EXPECT_TRUE(IsSelected(any, ShortSet));
    // The high bits of the required word are not selection bits.
    TestEntry high{"high", 2, Noop, 0x01000000u, 0};
    // The run flags equal the required word bit for bit and the row is still refused, so the word
    // is masked before it is compared.
    EXPECT_FALSE(IsSelected(high, 0x01000000u));
    // Exclusion looks at all 32 bits.
    TestEntry excluded{"excl", 2, Noop, FullSet, 0x80000000u};
    // FullSet alone would select this row; the top bit, set in both the run flags and the excluded
    // word, is what turns it down.
    EXPECT_FALSE(IsSelected(excluded, FullSet | 0x80000000u));
}

TEST(SelectionRule, StopsAtFiftySlots) {
    // Sixty rows that all match FullSet, more than the slots can take. They share one name, so the
    // expected count also shows that equal names are not merged.
    std::vector<TestEntry> table(60, TestEntry{"t", 2, Noop, FullSet, 0});
    // The end row, as in the module's own tables; without it a selection that did not stop at the
    // limit would read past the vector.
    table.push_back({nullptr, 0, nullptr, 0, 0});
    TestContext context{};
    context.runFlags = FullSet;
    // One slot more than the limit. Its name is set beforehand, so a write one past the end is
    // noticed here instead of damaging the stack.
    TestSlot slots[MaxTestSlots + 1];
    slots[MaxTestSlots].name = "untouched";
    EXPECT_EQ(SelectTests(table.data(), &context, slots), MaxTestSlots);
    EXPECT_EQ(context.testCount, MaxTestSlots);
    EXPECT_STREQ(slots[MaxTestSlots].name, "untouched");
}

// The run flags are zero, which selects no M4 test, and the version text is handed out all the
// same.
TEST(VersionText, BothSuitesFormatTheirVersions) {
    TestContext context{};
    TestSlot slots[MaxTestSlots];
    const char* text = nullptr;
    EXPECT_EQ(GetTestListM4(&context, slots, &text), 0);
    EXPECT_STREQ(text, "ZOredoD4 1.27");
    const char* again = nullptr;
    GetTestListM4(&context, slots, &again);
    // EXPECT_EQ on two char pointers compares addresses, unlike EXPECT_STREQ above, which compares
    // the characters.
    EXPECT_EQ(text, again);  // the same static buffer on every call
    EXPECT_EQ(GetTestListM5(&context, slots, &text), 0);
    EXPECT_STREQ(text, "DUzeduM5 0.08");
}

// Every row of the module's tables with its name, suite and flag words.
TEST(ModuleTables, RowsHoldTheirNamesAndFlagWords) {
    struct Row {
        const char* name;
        int32_t suite;
        uint32_t required;
        uint32_t excluded;
    };
    // The flag words are written as numbers, not with the header's constants, so a changed
    // constant fails here even when table and header still agree. Rows are matched by position, so
    // a new test goes in at the same place as in the module's table.
    const std::vector<Row> production = {
        {"ZOredoD4 Version", 2, 0x840000, 0},
        {"Open Corvane", 2, 0x840400, 0},
        {"Firmware Version", 2, 0x840000, 0},
        {"Hardware Version", 2, 0x840000, 0},
        {"Read Config File", 2, 0x840000, 0},
        {"Connect to DUZedu Server", 2, 0x10000, 0},
        {"Read Test Jig Info", 2, 0x20000, 0},
        {"Self Diagnostic", 2, 0x40000, 0},
        {"Check SD Card", 2, 0x840000, 0},
        {"Load Recovery Image", 2, 0x40020080, 0},
        {"Load web pages", 2, 0x800000, 0},
        {"Recovery Version", 2, 0x840000, 0},
        {"Serial Number", 2, 0x840000, 0},
        {"Ethernet MAC", 2, 0x840000, 0},
        {"Check Calibration", 2, 0x840000, 0},
        {"Vs and Current", 2, 0x40000, 0},
        {"Vmux", 2, 0x20000, 0},
        {"System Time", 2, 0x840000, 0},
        {"Startup DAQ Settings", 2, 0x840000, 0},
        {"Device Name", 2, 0x840000, 0},
        {"Temperature Sensor", 2, 0x840000, 0},
        {"DIO Short Test", 2, 0x800000, 0x20000},
        {"DIO Jig Test", 2, 0x40020000, 0},
        {"DAC Test", 2, 0x20000, 0},
        {"Ethernet test", 2, 0x840000, 0},
        {"AIn Noise (16b counts)", 2, 0x840000, 0},
        {"Calibrate", 2, 0x40020080, 0},
        {"Reset", 2, 0x40000, 0},
        {"Test AIn Accuracy", 2, 0x20000, 0},
        {"Save Manufacturing Info", 2, 0x40020080, 0},
        {"Report Calibraion", 2, 0x40030080, 0},
        {"Update Calibration Log", 2, 0x40020080, 0},
        {"Report Test Results", 2, 0x10000, 0},
    };
    const std::vector<Row> noJig = {{"ZOredoD4 Version", 2, 0x400, 0},
                                    {"Open Corvane", 2, 0x400, 0},
                                    {"Test DIO Operation", 2, 0x400, 0},
                                    {"Analog Test", 2, 0x400, 0}};
    const std::vector<Row> m5 = {{"Open Corvane", 3, 0x840400, 0}, {"Calibrate", 3, 0x40000080, 0}};
    const std::pair<const TestEntry*, const std::vector<Row>*> tables[] = {
        {kM4ProductionTable, &production}, {kM4NoJigTable, &noJig}, {kM5CalibrationTable, &m5}};
    for (const auto& [real, rows] : tables) {
        // Declared outside the loop because the check after it needs the final index: 33 for the
        // production table, where the end row must stand.
        size_t k = 0;
        for (; k < rows->size(); ++k) {
            const Row& want = (*rows)[k];
            // Fatal, because a null function means the end row came early, and going on would read
            // beyond the real table.
            ASSERT_NE(real[k].function, nullptr) << "row " << k << " missing";
            EXPECT_STREQ(real[k].name, want.name);
            EXPECT_EQ(real[k].suite, want.suite) << want.name;
            EXPECT_EQ(real[k].requiredFlags, want.required) << want.name;
            EXPECT_EQ(real[k].excludedFlags, want.excluded) << want.name;
        }
        EXPECT_EQ(real[k].function, nullptr) << "extra rows";
    }
}

TEST(SuiteDescriptors, TwoRowsAndTheEndRow) {
    // Both rows carry the same entry name; the suite number is what tells them apart.
    EXPECT_STREQ(SuiteDescriptors[0].entryName, "GetTestList");
    EXPECT_EQ(SuiteDescriptors[0].suite, 2);
    EXPECT_EQ(SuiteDescriptors[1].suite, 3);
    EXPECT_STREQ(SuiteDescriptors[1].entryName, "GetTestList");
    EXPECT_EQ(SuiteDescriptors[2].entryName, nullptr);
    EXPECT_EQ(SuiteDescriptors[2].suite, 0);
    // ThroughModule ends its walk on this null, so a row added to the descriptors has to go in
    // before it.
    EXPECT_EQ(SuiteDescriptors[2].getTestList, nullptr);
}

}  // namespace
