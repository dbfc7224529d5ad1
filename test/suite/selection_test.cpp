// Selection of a run's tests on tables with the full shape of the module's tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/suite/suites.h"
#include "src/suite/test_table.h"

namespace {

std::vector<int> calls;

template <int N>
int32_t Recorder(TestContext*) {
    calls.push_back(N);
    return 0;
}

// Rows as the production, no-jig and M5 tables have them: names and flag words.
const TestEntry kProduction[] = {
    {"ZOredoD4 Version", 2, Recorder<1>, 0x840000, 0},
    {"Open Corvane", 2, Recorder<2>, 0x840400, 0},
    {"Firmware Version", 2, Recorder<3>, 0x840000, 0},
    {"Hardware Version", 2, Recorder<4>, 0x840000, 0},
    {"Read Config File", 2, Recorder<5>, 0x840000, 0},
    {"Connect to DUZedu Server", 2, Recorder<6>, 0x10000, 0},
    {"Read Test Jig Info", 2, Recorder<7>, 0x20000, 0},
    {"Self Diagnostic", 2, Recorder<8>, 0x40000, 0},
    {"Check SD Card", 2, Recorder<9>, 0x840000, 0},
    {"Load Recovery Image", 2, Recorder<10>, 0x40020080, 0},
    {"Load web pages", 2, Recorder<11>, 0x800000, 0},
    {"Recovery Version", 2, Recorder<12>, 0x840000, 0},
    {"Serial Number", 2, Recorder<13>, 0x840000, 0},
    {"Ethernet MAC", 2, Recorder<14>, 0x840000, 0},
    {"Check Calibration", 2, Recorder<15>, 0x840000, 0},
    {"Vs and Current", 2, Recorder<16>, 0x40000, 0},
    {"Vmux", 2, Recorder<17>, 0x20000, 0},
    {"System Time", 2, Recorder<18>, 0x840000, 0},
    {"Startup DAQ Settings", 2, Recorder<19>, 0x840000, 0},
    {"Device Name", 2, Recorder<20>, 0x840000, 0},
    {"Temperature Sensor", 2, Recorder<21>, 0x840000, 0},
    {"DIO Short Test", 2, Recorder<22>, 0x800000, 0x20000},
    {"DIO Jig Test", 2, Recorder<23>, 0x40020000, 0},
    {"DAC Test", 2, Recorder<24>, 0x20000, 0},
    {"Ethernet test", 2, Recorder<25>, 0x840000, 0},
    {"AIn Noise (16b counts)", 2, Recorder<26>, 0x840000, 0},
    {"Calibrate", 2, Recorder<27>, 0x40020080, 0},
    {"Reset", 2, Recorder<28>, 0x40000, 0},
    {"Test AIn Accuracy", 2, Recorder<29>, 0x20000, 0},
    {"Save Manufacturing Info", 2, Recorder<30>, 0x40020080, 0},
    {"Report Calibraion", 2, Recorder<31>, 0x40030080, 0},
    {"Update Calibration Log", 2, Recorder<32>, 0x40020080, 0},
    {"Report Test Results", 2, Recorder<33>, 0x10000, 0},
    {nullptr, 0, nullptr, 0, 0},
};
const TestEntry kNoJig[] = {
    {"ZOredoD4 Version", 2, Recorder<1>, 0x400, 0},
    {"Open Corvane", 2, Recorder<2>, 0x400, 0},
    {"Test DIO Operation", 2, Recorder<34>, 0x400, 0},
    {"Analog Test", 2, Recorder<35>, 0x400, 0},
    {nullptr, 0, nullptr, 0, 0},
};
const TestEntry kM5[] = {
    {"Open Corvane", 3, Recorder<40>, 0x840400, 0},
    {"Calibrate", 3, Recorder<41>, 0x40000080, 0},
    {nullptr, 0, nullptr, 0, 0},
};
const TestFunction kCalibrationLog = Recorder<32>;
const TestFunction kResultReport = Recorder<33>;

struct Listed {
    std::vector<std::string> names;
    int32_t testCount;
    int32_t reportIndex;
};

Listed ListM4(uint32_t flags) {
    TestContext context{};
    context.runFlags = flags;
    context.reportIndex = -7;
    TestSlot slots[MaxTestSlots];
    std::memset(slots, 0x5A, sizeof slots);
    int32_t n = ListM4Tests(kProduction, kNoJig, kCalibrationLog, kResultReport, &context, slots);
    Listed out{{}, context.testCount, context.reportIndex};
    EXPECT_EQ(n, context.testCount);
    for (int32_t k = 0; k < n; ++k) {
        out.names.emplace_back(slots[k].name);
        EXPECT_EQ(slots[k].status, NotRun);
        EXPECT_EQ(slots[k].resultText[0], '\0');
        EXPECT_NE(slots[k].function, nullptr);
    }
    return out;
}

bool Has(const Listed& l, const std::string& name) {
    for (const auto& n : l.names)
        if (n == name) return true;
    return false;
}

TEST(Selection, NoFlagsSelectNothing) {
    Listed l = ListM4(0);
    EXPECT_EQ(l.testCount, 0);
    EXPECT_EQ(l.reportIndex, NoReportIndex);
}

TEST(Selection, ProductionRunWithJigAndServer) {
    Listed l = ListM4(FullSet | JigAttached | UseServer);
    ASSERT_EQ(l.testCount, 26);
    EXPECT_EQ(l.names.front(), "ZOredoD4 Version");
    EXPECT_EQ(l.names.back(), "Report Test Results");
    EXPECT_EQ(l.reportIndex, 25);
    for (const char* absent : {"Load Recovery Image", "Load web pages", "DIO Short Test", "Calibrate",
                               "Save Manufacturing Info", "Report Calibraion", "Update Calibration Log"}) {
        EXPECT_FALSE(Has(l, absent)) << absent;
    }
}

TEST(Selection, CalibrationRunReportsOnTheCalibrationLog) {
    Listed l = ListM4(FullSet | JigAttached | UseServer | CalibrationRun);
    ASSERT_EQ(l.testCount, 31);
    EXPECT_EQ(l.reportIndex, 29);
    EXPECT_EQ(l.names[29], "Update Calibration Log");
    EXPECT_EQ(l.names[30], "Report Test Results");
    EXPECT_EQ(l.names[9], "Load Recovery Image");
}

TEST(Selection, ShortSetWithServerAndTheJigRemovesTheShortTest) {
    Listed shortRun = ListM4(ShortSet | UseServer);
    EXPECT_EQ(shortRun.testCount, 20);
    EXPECT_TRUE(Has(shortRun, "Load web pages"));
    EXPECT_TRUE(Has(shortRun, "DIO Short Test"));
    EXPECT_FALSE(Has(shortRun, "Self Diagnostic"));
    EXPECT_EQ(shortRun.reportIndex, 19);

    Listed withJig = ListM4(ShortSet | UseServer | JigAttached);
    EXPECT_FALSE(Has(withJig, "DIO Short Test"));
    EXPECT_TRUE(Has(withJig, "DIO Jig Test"));
}

TEST(Selection, JigAloneSelectsTheFiveJigTests) {
    Listed l = ListM4(JigAttached);
    EXPECT_EQ(l.names, (std::vector<std::string>{"Read Test Jig Info", "Vmux", "DIO Jig Test", "DAC Test",
                                                  "Test AIn Accuracy"}));
    EXPECT_EQ(l.reportIndex, NoReportIndex);
}

TEST(Selection, NoJigTakesTheFourTestTableWhateverElseIsSet) {
    const std::vector<std::string> four{"ZOredoD4 Version", "Open Corvane", "Test DIO Operation", "Analog Test"};
    for (uint32_t flags : {0x400u, 0x400u | FullSet | JigAttached | UseServer | CalibrationRun, 0x400u | ShortSet}) {
        Listed l = ListM4(flags);
        EXPECT_EQ(l.names, four) << std::hex << flags;
        EXPECT_EQ(l.reportIndex, NoReportIndex);
    }
}

TEST(Selection, M5SuiteNeverTouchesTheReportIndex) {
    struct Case {
        uint32_t flags;
        std::vector<std::string> names;
    } cases[] = {
        {CalibrationRun | FullSet, {"Open Corvane", "Calibrate"}},
        {CalibrationRun | NoJig, {"Open Corvane", "Calibrate"}},
        {CalibrationRun | ShortSet, {"Open Corvane", "Calibrate"}},
        {CalibrationRun, {"Calibrate"}},
        {FullSet, {"Open Corvane"}},
    };
    for (const Case& c : cases) {
        TestContext context{};
        context.runFlags = c.flags;
        context.reportIndex = 1234;
        TestSlot slots[MaxTestSlots];
        int32_t n = SelectTests(kM5, &context, slots);
        std::vector<std::string> names;
        for (int32_t k = 0; k < n; ++k) names.emplace_back(slots[k].name);
        EXPECT_EQ(names, c.names) << std::hex << c.flags;
        EXPECT_EQ(context.reportIndex, 1234);
    }
}

TEST(Selection, AllRequiredNeedsEveryBitAndAnyOtherwise) {
    TestEntry all{"all", 2, Recorder<1>, AllRequired | JigAttached | CalibrationRun, 0};
    EXPECT_FALSE(IsSelected(all, JigAttached));
    EXPECT_FALSE(IsSelected(all, CalibrationRun));
    EXPECT_TRUE(IsSelected(all, JigAttached | CalibrationRun));
    TestEntry any{"any", 2, Recorder<1>, FullSet | ShortSet, 0};
    EXPECT_TRUE(IsSelected(any, ShortSet));
    // The high bits of the required word are not selection bits.
    TestEntry high{"high", 2, Recorder<1>, 0x01000000u, 0};
    EXPECT_FALSE(IsSelected(high, 0x01000000u));
    // Exclusion looks at all 32 bits.
    TestEntry excluded{"excl", 2, Recorder<1>, FullSet, 0x80000000u};
    EXPECT_FALSE(IsSelected(excluded, FullSet | 0x80000000u));
}

TEST(Selection, StopsAtFiftySlots) {
    std::vector<TestEntry> table(60, TestEntry{"t", 2, Recorder<1>, FullSet, 0});
    table.push_back({nullptr, 0, nullptr, 0, 0});
    TestContext context{};
    context.runFlags = FullSet;
    TestSlot slots[MaxTestSlots + 1];
    slots[MaxTestSlots].name = "untouched";
    EXPECT_EQ(SelectTests(table.data(), &context, slots), MaxTestSlots);
    EXPECT_EQ(context.testCount, MaxTestSlots);
    EXPECT_STREQ(slots[MaxTestSlots].name, "untouched");
}

TEST(Selection, ListedFunctionsAreTheRowsOwn) {
    calls.clear();
    TestContext context{};
    context.runFlags = JigAttached;
    TestSlot slots[MaxTestSlots];
    int32_t n = ListM4Tests(kProduction, kNoJig, kCalibrationLog, kResultReport, &context, slots);
    for (int32_t k = 0; k < n; ++k) slots[k].function(&context);
    EXPECT_EQ(calls, (std::vector<int>{7, 17, 23, 24, 29}));
}

TEST(VersionText, BothSuitesFormatTheirVersions) {
    TestContext context{};
    TestSlot slots[MaxTestSlots];
    const char* text = nullptr;
    EXPECT_EQ(GetTestListM4(&context, slots, &text), 0);
    EXPECT_STREQ(text, "ZOredoD4 1.27");
    const char* again = nullptr;
    GetTestListM4(&context, slots, &again);
    EXPECT_EQ(text, again);   // the same static buffer on every call
    EXPECT_EQ(GetTestListM5(&context, slots, &text), 0);
    EXPECT_STREQ(text, "DUzeduM5 0.08");
}

// The module's own tables hold the same rows, in the same order, with the same flag words.
TEST(ModuleTables, MatchTheirShape) {
    struct Pair {
        const TestEntry* real;
        const TestEntry* shape;
    } tables[] = {{kM4ProductionTable, kProduction}, {kM4NoJigTable, kNoJig}, {kM5CalibrationTable, kM5}};
    for (const Pair& t : tables) {
        size_t k = 0;
        for (; t.shape[k].function != nullptr; ++k) {
            ASSERT_NE(t.real[k].function, nullptr) << "row " << k << " missing";
            EXPECT_STREQ(t.real[k].name, t.shape[k].name);
            EXPECT_EQ(t.real[k].suite, t.shape[k].suite) << t.shape[k].name;
            EXPECT_EQ(t.real[k].requiredFlags, t.shape[k].requiredFlags) << t.shape[k].name;
            EXPECT_EQ(t.real[k].excludedFlags, t.shape[k].excludedFlags) << t.shape[k].name;
        }
        EXPECT_EQ(t.real[k].function, nullptr) << "extra rows";
    }
}

TEST(ModuleTables, ReportIndexesOnTheRealModule) {
    struct Case {
        uint32_t flags;
        int32_t count;
        int32_t reportIndex;
    } cases[] = {{0x70000, 26, 25}, {0x70080, 31, 29}, {0x810000, 20, 19}, {0x400, 4, NoReportIndex}, {0, 0, NoReportIndex}};
    for (const Case& c : cases) {
        TestContext context{};
        context.runFlags = c.flags;
        TestSlot slots[MaxTestSlots];
        const char* version = nullptr;
        GetTestListM4(&context, slots, &version);
        EXPECT_EQ(context.testCount, c.count) << std::hex << c.flags;
        EXPECT_EQ(context.reportIndex, c.reportIndex) << std::hex << c.flags;
    }
}

TEST(SuiteDescriptors, TwoRowsAndTheEndRow) {
    EXPECT_STREQ(SuiteDescriptors[0].entryName, "GetTestList");
    EXPECT_EQ(SuiteDescriptors[0].suite, 2);
    EXPECT_EQ(SuiteDescriptors[1].suite, 3);
    EXPECT_STREQ(SuiteDescriptors[1].entryName, "GetTestList");
    EXPECT_EQ(SuiteDescriptors[2].entryName, nullptr);
    EXPECT_EQ(SuiteDescriptors[2].suite, 0);
    EXPECT_EQ(SuiteDescriptors[2].getTestList, nullptr);
}

}  // namespace
