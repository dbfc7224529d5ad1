/*
 * Runs CheckCalibration against an emulated M4 whose calibration area each test fills by hand.
 * SetUp attaches the unit and puts an open handle in the context, the test then loads flash or
 * breaks something, and the outcome is read from three places: the return value, context.status
 * and context.resultText. The return value says whether the run stops and the status how the unit
 * is judged, and the two can differ in a calibration run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "bench_fixture.h"
#include "cvm/cvm.h"
#include "src/calibration/cal_table.h"

namespace {

class CheckCalibrationTest : public caltest::Bench {
protected:
    void SetUp() override {
        Attach(sim::DefaultScenario(sim::Model::M4, false));
        // A failed ASSERT inside Attach leaves only Attach, so SetUp has to stop itself before
        // using the unit.
        if (HasFatalFailure()) return;
        context.devices[0] = bench_.OpenHandle();
        ASSERT_NE(context.devices[0], 0);
        context.runFlags = FullSet;
    }

    // An area holding the nominal constants, HR slots as given.
    void StoreArea(float hrValue, int row = -1, float value = 0) {
        uint8_t area[kCalAreaSize] = {};
        for (int r = 0; r < kCalConstantCount; ++r) {
            float v = static_cast<float>(CalTable[r].nominal);
            if (r >= 16 && r <= 31) v = hrValue;
            // Applied last, so the chosen row wins even over the HR value; the default row of -1
            // matches none.
            if (r == row) v = value;
            // Row r is a big-endian float at byte 4 * r, so row 3 starts at byte 12.
            StoreFloatBE(area + 4 * r, v);
        }
        auto lock = device->Lock();
        device->Flash().Load(kCalAreaAddress, std::span<const uint8_t>(area, sizeof area));
    }
};

TEST_F(CheckCalibrationTest, ABlankAreaIsAFindingOutsideACalibrationRun) {
    // Only the first byte decides: the rest may hold anything.
    StoreArea(0.0f);
    {
        // The inner block releases the device lock before CheckCalibration runs.
        auto lock = device->Lock();
        const uint8_t ff = 0xFF;
        device->Flash().Load(kCalAreaAddress, std::span<const uint8_t>(&ff, 1));
    }
    EXPECT_EQ(CheckCalibration(&context), 0);
    EXPECT_EQ(context.status, Finding);
    EXPECT_STREQ(context.resultText, "Calibration Blank");

    context.runFlags = FullSet | CalibrationRun;
    EXPECT_EQ(CheckCalibration(&context), 0);
    EXPECT_EQ(context.status, Passed);
    EXPECT_STREQ(context.resultText, "Calibration Blank");
}

TEST_F(CheckCalibrationTest, HrSlotsCountOnlyOnThePro) {
    StoreArea(std::nanf(""));
    EXPECT_EQ(CheckCalibration(&context), 0);
    EXPECT_EQ(context.status, Passed);
    EXPECT_STREQ(context.resultText, "Calibration Good");

    // Only the context flag changes; the unit and its flash stay the same, so the edition is taken
    // from the context.
    context.isPro = 1;
    EXPECT_EQ(CheckCalibration(&context), 1);
    EXPECT_EQ(context.status, Failed);
    // rfind at position 0 tests for a prefix, leaving open how the NaN after the row name is
    // printed.
    EXPECT_EQ(std::string(context.resultText).rfind("Cal Failed: HR 10.0V PSlope ", 0), 0u) << context.resultText;
}

TEST_F(CheckCalibrationTest, NamesTheFirstFailingRow) {
    // The HR slots of 0 are out of tolerance too, but without Pro they are not judged, and row 3
    // comes first anyway.
    StoreArea(0.0f, 3, -12.0f);
    EXPECT_EQ(CheckCalibration(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "Cal Failed: HS 10.0V Offset -1.200e+01");

    // In a calibration run the status stays passed, the test still stops.
    context.runFlags = FullSet | CalibrationRun;
    EXPECT_EQ(CheckCalibration(&context), 1);
    EXPECT_EQ(context.status, Passed);
    EXPECT_STREQ(context.resultText, "Cal Failed: HS 10.0V Offset -1.200e+01");
}

TEST_F(CheckCalibrationTest, AFailedReadIsACommError) {
    StoreArea(0.0f);
    // Unplugged after the handle was opened, so the failure comes from the read itself.
    bench_.Unplug();
    EXPECT_EQ(CheckCalibration(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_EQ(std::string(context.resultText).rfind("Comm Error: (", 0), 0u) << context.resultText;
}

TEST_F(CheckCalibrationTest, AMissingKeySettingIsNamed) {
    // The settings change after SetUp has opened the unit, so the check must notice the absent key
    // when it runs.
    bench_.WriteSettings(support::StationToml().MeterPort("bench-meter").Remove("flash_keys.calibration"));
    EXPECT_EQ(CheckCalibration(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_NE(std::string(context.resultText).find("flash_keys.calibration"), std::string::npos) << context.resultText;
}

}  // namespace
