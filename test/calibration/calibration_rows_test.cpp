// The calibration rows as the host sees them: through the module's exported table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/module/test_module.h"

namespace {

// Loads the module afresh for each test and asks its descriptor table which tests a suite selects
// under given run flags. The table lies inside the library, so table_ is good only until TearDown
// closes the handle.
class ModuleTables : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves every function at load time, so an unresolved one fails here with
        // dlerror's text and not in the middle of a test.
        handle_ = dlopen(STATION_BIN_DIR "/libzoredod4.so", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        table_ = static_cast<const SuiteDescriptor*>(dlsym(handle_, "SuiteDescriptors"));
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override {
        // TearDown runs even after a fatal failure in SetUp, when there may be no handle to close.
        if (handle_) dlclose(handle_);
    }

    std::vector<std::string> Names(int32_t suite, uint32_t flags) {
        // An entry without a getTestList function ends the table.
        for (const SuiteDescriptor* d = table_; d->getTestList; ++d) {
            if (d->suite != suite) continue;
            static TestContext context;
            static TestSlot slots[MaxTestSlots];
            // The context is static, so it is reset to keep one call's state out of the next. The
            // slots are not cleared, which is why only the first testCount of them are read.
            context = TestContext{};
            context.runFlags = flags;
            const char* version = nullptr;
            d->getTestList(&context, slots, &version);
            std::vector<std::string> names;
            for (int32_t i = 0; i < context.testCount; ++i) names.push_back(slots[i].name);
            return names;
        }
        // ASSERT macros cannot be used in a function that returns a value, hence a recorded
        // failure and an empty list.
        ADD_FAILURE() << "no suite " << suite;
        return {};
    }

    static bool Has(const std::vector<std::string>& names, const std::string& name) {
        for (const auto& n : names) {
            if (n == name) return true;
        }
        return false;
    }

    void* handle_ = nullptr;
    const SuiteDescriptor* table_ = nullptr;
};

TEST_F(ModuleTables, M5SuiteSelectsItsTwoRows) {
    EXPECT_EQ(Names(3, CalibrationRun | FullSet), (std::vector<std::string>{"Open Corvane", "Calibrate"}));
    EXPECT_EQ(Names(3, CalibrationRun | NoJig), (std::vector<std::string>{"Open Corvane", "Calibrate"}));
    // Without FullSet or NoJig the open row drops out, while CalibrationRun alone is enough for
    // "Calibrate", unlike in suite 2.
    EXPECT_EQ(Names(3, CalibrationRun), (std::vector<std::string>{"Calibrate"}));
    EXPECT_EQ(Names(3, FullSet), (std::vector<std::string>{"Open Corvane"}));
}

TEST_F(ModuleTables, M4CalibrationRowsNeedTheirFlags) {
    auto full = Names(2, FullSet);
    EXPECT_TRUE(Has(full, "Check Calibration"));
    EXPECT_FALSE(Has(full, "Calibrate"));
    EXPECT_FALSE(Has(full, "Test AIn Accuracy"));

    auto jig = Names(2, JigAttached);
    EXPECT_FALSE(Has(jig, "Check Calibration"));
    EXPECT_FALSE(Has(jig, "Calibrate"));
    EXPECT_TRUE(Has(jig, "Test AIn Accuracy"));
    EXPECT_FALSE(Has(Names(2, CalibrationRun), "Calibrate"));

    // A calibration run: check, then calibrate, then the accuracy test, in that order.
    auto run = Names(2, FullSet | JigAttached | CalibrationRun);
    // Filtering keeps the module's order, so the comparison catches a swapped or repeated row
    // without depending on the other tests in the suite.
    std::vector<std::string> ours;
    for (const auto& n : run) {
        if (n == "Check Calibration" || n == "Calibrate" || n == "Test AIn Accuracy") ours.push_back(n);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Check Calibration", "Calibrate", "Test AIn Accuracy"}));
}

}  // namespace
