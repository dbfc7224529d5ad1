// The M4 suite's rows as the host sees them, through the module's exported table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/module/test_module.h"

namespace {

// Row names in the order of a production run, 33 in total. EveryRowInItsPlace compares them
// element by element, so a row that is moved, renamed or inserted in the module fails until this
// list follows, and the spelling must match to the character.
const std::vector<std::string> kProductionOrder = {"ZOredoD4 Version",
                                                   "Open Corvane",
                                                   "Firmware Version",
                                                   "Hardware Version",
                                                   "Read Config File",
                                                   "Connect to DUZedu Server",
                                                   "Read Test Jig Info",
                                                   "Self Diagnostic",
                                                   "Check SD Card",
                                                   "Load Recovery Image",
                                                   "Load web pages",
                                                   "Recovery Version",
                                                   "Serial Number",
                                                   "Ethernet MAC",
                                                   "Check Calibration",
                                                   "Vs and Current",
                                                   "Vmux",
                                                   "System Time",
                                                   "Startup DAQ Settings",
                                                   "Device Name",
                                                   "Temperature Sensor",
                                                   "DIO Short Test",
                                                   "DIO Jig Test",
                                                   "DAC Test",
                                                   "Ethernet test",
                                                   "AIn Noise (16b counts)",
                                                   "Calibrate",
                                                   "Reset",
                                                   "Test AIn Accuracy",
                                                   "Save Manufacturing Info",
                                                   "Report Calibraion",
                                                   "Update Calibration Log",
                                                   "Report Test Results"};

// Loads the suite's shared library, finds the suite numbered 2 in its descriptor table and keeps
// that suite's list function. List then asks for the rows under a set of flags. context_ stays
// readable afterwards, so a test can check the reportIndex of the last call.
class M4Rows : public ::testing::Test {
protected:
    // The assertions here have to be fatal: googletest skips the test body after a fatal failure
    // in SetUp, so List is not called with a null function pointer.
    void SetUp() override {
        // RTLD_NOW resolves the library's functions while loading, so an undefined one fails here
        // with a dlerror text and not later in the middle of a test.
        handle_ = dlopen(STATION_BIN_DIR "/libzoredod4.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto* table = static_cast<const SuiteDescriptor*>(dlsym(handle_, "SuiteDescriptors"));
        ASSERT_NE(table, nullptr);
        // The table carries no count; an entry with a null getTestList ends it.
        for (const SuiteDescriptor* d = table; d->getTestList; ++d) {
            if (d->suite == 2) getTestList_ = d->getTestList;
        }
        ASSERT_NE(getTestList_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no handle to close.
        if (handle_) dlclose(handle_);
    }

    // The context is rebuilt for each call, so flags and counts of an earlier call don't carry
    // over. slots_ is not cleared and may still hold rows of a longer list, hence the loop stops
    // at testCount.
    std::vector<std::string> List(uint32_t flags) {
        context_ = TestContext{};
        context_.runFlags = flags;
        const char* version = nullptr;
        getTestList_(&context_, slots_, &version);
        std::vector<std::string> names;
        for (int32_t i = 0; i < context_.testCount; ++i) names.push_back(slots_[i].name);
        return names;
    }

    void* handle_ = nullptr;
    GetTestListFunction getTestList_ = nullptr;
    TestContext context_{};
    TestSlot slots_[MaxTestSlots];
};

TEST_F(M4Rows, EveryRowInItsPlace) {
    std::vector<std::string> all = kProductionOrder;
    std::erase(all, std::string("DIO Short Test"));  // left out whenever a jig is attached
    // With both sets and a jig, 32 of the 33 rows remain, in unchanged order.
    EXPECT_EQ(List(ShortSet | FullSet | JigAttached | UseServer | CalibrationRun), all);
    std::vector<std::string> withShort = List(ShortSet | FullSet | UseServer | CalibrationRun);
    EXPECT_NE(std::find(withShort.begin(), withShort.end(), "DIO Short Test"), withShort.end());
}

TEST_F(M4Rows, CalibrationRunReportsThroughTheLog) {
    auto names = List(FullSet | JigAttached | UseServer | CalibrationRun);
    ASSERT_EQ(names.size(), 31u);
    // reportIndex is zero-based. In a calibration run it points at the log row, the second to last
    // of 31, and not at the final report.
    EXPECT_EQ(context_.reportIndex, 29);
    EXPECT_EQ(names[29], "Update Calibration Log");
    EXPECT_EQ(names[30], "Report Test Results");
    names = List(FullSet | JigAttached | UseServer);
    // Without CalibrationRun five rows drop out, 31 down to 26, and the index moves to the last
    // row, 26 - 1 = 25.
    ASSERT_EQ(names.size(), 26u);
    EXPECT_EQ(context_.reportIndex, 25);
    EXPECT_EQ(names.back(), "Report Test Results");
}

TEST_F(M4Rows, IdentityRowsAndTheirFlags) {
    auto shortSet = List(ShortSet);
    EXPECT_EQ(shortSet, (std::vector<std::string>{
                            "ZOredoD4 Version", "Open Corvane", "Firmware Version", "Hardware Version",
                            "Read Config File", "Check SD Card", "Load web pages", "Recovery Version", "Serial Number",
                            "Ethernet MAC", "Check Calibration", "System Time", "Startup DAQ Settings", "Device Name",
                            "Temperature Sensor", "DIO Short Test", "Ethernet test", "AIn Noise (16b counts)"}));
    auto full = List(FullSet);
    EXPECT_NE(std::find(full.begin(), full.end(), "Reset"), full.end());
    // This row belongs to the short set: it is in the list above and missing here. That is why the
    // 32 rows of the combined sets come down to 31 in a calibration run with FullSet alone.
    EXPECT_EQ(std::find(full.begin(), full.end(), "Load web pages"), full.end());
    // both of JigAttached and CalibrationRun, not either
    for (uint32_t flags : {uint32_t(FullSet | JigAttached), uint32_t(FullSet | CalibrationRun)}) {
        auto names = List(flags);
        for (const char* name : {"Load Recovery Image", "Save Manufacturing Info", "Update Calibration Log"}) {
            EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name << " " << flags;
        }
    }
}

TEST_F(M4Rows, StationsWithoutAJig) {
    // NoJig outranks the other flags: the list shrinks to these four rows although FullSet,
    // JigAttached and CalibrationRun are set as well.
    auto names = List(NoJig | FullSet | JigAttached | CalibrationRun);
    EXPECT_EQ(names,
              (std::vector<std::string>{"ZOredoD4 Version", "Open Corvane", "Test DIO Operation", "Analog Test"}));
    // None of the four rows is a report row, so the index holds its "none" value.
    EXPECT_EQ(context_.reportIndex, NoReportIndex);
}

}  // namespace
