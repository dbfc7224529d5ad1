// Calibrate and Test AIn Accuracy against the emulated M4 on its jig, with the bench meter
// across the jig's source path.
#include "src/calibration/m4_calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "m4_bench.h"
#include "src/calibration/accuracy.h"
#include "src/calibration/cal_table.h"
#include "src/calibration/meter.h"

namespace {

using caltest::M4Calibration;
using caltest::OffNominalBench;
using nlohmann::json;

// The parameter says whether the emulated unit is a Pro one; a body reads it once and lets it
// decide both which unit is attached and which rows are expected to hold HR values.
class BothEditions : public M4Calibration, public ::testing::WithParamInterface<bool> {};

TEST_P(BothEditions, CalibrateFindsTheUnitsConstantsAndAccuracyThenPasses) {
    const bool pro = GetParam();
    AttachM4(pro);
    // std::clock counts the processor time of this process, so the figure printed at the end shows
    // what the run costs the machine, apart from the bench time the test clock has slept.
    std::clock_t cpuStart = std::clock();
    ASSERT_EQ(Calibrate(&context), 0) << context.resultText;
    EXPECT_EQ(context.status, Passed);
    EXPECT_STREQ(context.resultText, "Cal Constants Written");
    EXPECT_STREQ(Calibration().calResult, "Cal Constants Written");
    // Without the meter's line end: the names travel inside the calibration report's line.
    EXPECT_STREQ(Calibration().meterName, "HP-INSTRUMENTS,34401A,0,11-5-2");
    EXPECT_STREQ(Calibration().meterSerial, "\"CAL 2026-11-02 STATION BENCH 1\"");

    const sim::ConverterConstants truth = Truth();
    // Each range owns four consecutive rows, HS from row 0 and HR from row 16: range 2 fills rows
    // 8 to 11 and, on a Pro unit, 24 to 27. The order within a group is positive slope, negative
    // slope, center, offset.
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(::testing::Message() << "range " << r);
        ExpectClose(Calibration().measured[4 * r], truth.hs[r].pSlope, "HS PSlope");
        ExpectClose(Calibration().measured[4 * r + 1], truth.hs[r].nSlope, "HS NSlope");
        EXPECT_NEAR(Calibration().measured[4 * r + 2], truth.hs[r].center, 0.5);
        // The expected offset is derived from two other constants of the same range, center times
        // negative slope, so a wrong center or slope shows up here as well.
        ExpectClose(Calibration().measured[4 * r + 3], truth.hs[r].center * truth.hs[r].nSlope, "HS Offset");
        if (pro) {
            ExpectClose(Calibration().measured[16 + 4 * r], truth.hr[r].pSlope, "HR PSlope");
            ExpectClose(Calibration().measured[16 + 4 * r + 1], truth.hr[r].nSlope, "HR NSlope");
            EXPECT_NEAR(Calibration().measured[16 + 4 * r + 2], truth.hr[r].center, 0.5);
        } else {
            // HR rows of a unit that is not Pro stay NaN in the results, which tells a row that
            // was not measured from one that came out as zero.
            EXPECT_TRUE(std::isnan(Calibration().measured[16 + 4 * r]));
        }
    }
    const sim::DacConstants dac = DacTruth();
    ExpectClose(Calibration().measured[32], dac.slope[0], "DAC0 Slope");
    EXPECT_NEAR(Calibration().measured[33], dac.offset[0], 0.5);
    ExpectClose(Calibration().measured[34], dac.slope[1], "DAC1 Slope");
    EXPECT_NEAR(Calibration().measured[35], dac.offset[1], 0.5);
    ExpectClose(Calibration().measured[38], 10.21e-6, "IS 10uA");
    ExpectClose(Calibration().measured[39], 197.6e-6, "IS 200uA");
    EXPECT_NEAR(Calibration().measured[40], 2.2e-8, 2e-10);
    // These two rows have to match exactly on both editions, where the measured rows around them
    // get a tolerance. The f suffix matters: -92.6 as a double is a different number from the
    // nearest float.
    EXPECT_EQ(Calibration().measured[36], -92.6f);
    EXPECT_EQ(Calibration().measured[37], 467.6f);

    // The area holds exactly the constants, big-endian, HR slots zero on other units.
    auto area = FlashBytes(kCalAreaAddress, kCalAreaSize);
    for (int row = 0; row < kCalConstantCount; ++row) {
        bool hr = row >= 16 && row <= 31;
        // NaN equals nothing, itself included, so the HR rows of a standard unit need 0.0f as
        // their expected value here instead of the NaN left in the results.
        float want = (hr && !pro) ? 0.0f : Calibration().measured[row];
        EXPECT_EQ(LoadFloatBE(area.data() + 4 * row), want) << row;
    }
    // Row 40 ends at byte 4 * 40 + 3 = 163. Everything from 164 on has to be written as zero, not
    // left at the 0xFF of erased flash.
    for (size_t i = 164; i < kCalAreaSize; ++i) ASSERT_EQ(area[i], 0) << i;

    // Emptied so that the text examined below can only come from the accuracy run and not be the
    // calibration's success message.
    context.resultText[0] = '\0';
    ASSERT_EQ(TestAInAccuracy(&context), 0) << context.resultText;
    double cpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    RecordProperty("cpu_seconds", std::to_string(cpuSeconds));
    std::fprintf(stderr, "calibration and accuracy: %.3f s of CPU, %.0f s of bench time\n", cpuSeconds, clock.Slept());
    EXPECT_EQ(context.status, Passed) << context.resultText;
    std::string text = context.resultText;
    // The result line is a comma-separated list, so five commas mean six fields on a Pro unit and
    // three commas mean four on a standard one.
    int commas = 0;
    for (char ch : text) commas += ch == ',';
    EXPECT_EQ(commas, pro ? 5 : 3) << text;
    EXPECT_EQ(text.substr(0, 2), "0 ") << text;
    EXPECT_STREQ(Calibration().accResult, context.resultText);
    EXPECT_NE(console.Output().find("Cal Step:"), std::string::npos);
    EXPECT_NE(console.Output().find("Acc Step: 0W"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Editions, BothEditions, ::testing::Values(false, true),
                         [](const auto& case_info) { return case_info.param ? "Pro" : "Standard"; });

// The call returns 0 although the unit fails: the measurement itself was carried out, and the
// verdict is in the status. A return of 1, as in the tests below, goes with a run that could not
// be completed.
TEST_F(M4Calibration, NominalConstantsFailTheAccuracyTest) {
    AttachM4(false);
    ASSERT_TRUE(AreaBlank());
    std::strcpy(Calibration().accResult, "earlier");
    EXPECT_EQ(TestAInAccuracy(&context), 0);
    EXPECT_EQ(context.status, Failed);
    // rfind with position 0 can only match at the very start, which makes it a prefix test.
    EXPECT_EQ(std::string(context.resultText).rfind("Acc Err: HS 0 ", 0), 0u) << context.resultText;
    EXPECT_STREQ(Calibration().accResult, "");  // an earlier run's line is not left for the log
    // Three attempts of range 0, and nothing after it.
    EXPECT_NE(console.Output().find("Acc Step: 0W"), std::string::npos);
    EXPECT_EQ(console.Output().find(" 1W"), std::string::npos);
}

TEST_F(M4Calibration, AMeterAboveTenVoltsIsACommunicationFailure) {
    json bench = OffNominalBench();
    bench["jig"] = {{"source_gain", 1.4}};
    AttachM4(false, bench);
    EXPECT_EQ(Calibrate(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "HP Communication Failure");
    EXPECT_TRUE(AreaBlank());
}

TEST_F(M4Calibration, ANoisyMeterStopsTheCalibration) {
    AttachM4(false, OffNominalBench(), json{{"noise_v", 0.002}});
    EXPECT_EQ(Calibrate(&context), 1);
    EXPECT_EQ(context.status, Failed);
    std::string text = context.resultText;
    EXPECT_EQ(text.rfind("HP Noise (mV): ", 0), 0u) << text;
    // The second number is the limit the noise was held against, and the label names the point.
    // Being HS Gain 0, it shows that the run stopped on its first range.
    EXPECT_NE(text.find(", 1.000 HS Gain 0"), std::string::npos) << text;
    EXPECT_TRUE(AreaBlank());
}

TEST_F(M4Calibration, ADacOffsetOutOfToleranceWritesNothing) {
    json bench = OffNominalBench();
    // The first entry belongs to DAC0 and lies well beyond the limit of 100 that the failure text
    // prints after the measured value.
    bench["dac"]["offset"] = {250.0, 74.0};
    AttachM4(true, bench);
    EXPECT_EQ(Calibrate(&context), 1);
    EXPECT_EQ(context.status, Failed);
    std::string text = context.resultText;
    ASSERT_EQ(text.rfind("Cal Failed: DAC0 Offset: ", 0), 0u) << text;
    // The prefix "Cal Failed: DAC0 Offset: " is 25 characters long, so atof starts on the measured
    // offset and stops at the comma behind it.
    EXPECT_NEAR(std::atof(text.c_str() + 25), 250.0, 1.0) << text;
    EXPECT_NE(text.find(", 1.000000e+02, "), std::string::npos) << text;
    EXPECT_TRUE(AreaBlank());
    // The failed run's values stay for the reports.
    EXPECT_NEAR(Calibration().measured[33], 250.0, 1.0);
}

TEST_F(M4Calibration, WithoutAMeterNothingIsMeasured) {
    AttachM4(false);
    bench_.SetMeterMissing(true);
    EXPECT_EQ(Calibrate(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "HP34401A not found");
    // The accuracy test has to find the meter for itself and report its absence in the same words,
    // whatever the calibration did before it.
    EXPECT_EQ(TestAInAccuracy(&context), 1);
    EXPECT_STREQ(context.resultText, "HP34401A not found");
    EXPECT_TRUE(AreaBlank());
}

TEST_F(M4Calibration, ALostUnitIsACommError) {
    AttachM4(false);
    bench_.Unplug();
    EXPECT_EQ(Calibrate(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_EQ(std::string(context.resultText).rfind("Comm Error: (", 0), 0u) << context.resultText;
    EXPECT_EQ(TestAInAccuracy(&context), 1);
    EXPECT_EQ(std::string(context.resultText).rfind("Comm Error: (", 0), 0u) << context.resultText;
}

}  // namespace

namespace {

TEST_F(M4Calibration, AnImplausibleSlopeWritesNothing) {
    json bench = OffNominalBench();
    // Only range 1 is far off, at 10 % below nominal. The other three stay within about 3 %
    // (1.031, 1.024, 0.972) and must not be the ones reported.
    bench["converter"]["slope_scale"] = {1.031, 0.9, 1.024, 0.972};
    AttachM4(false, bench);
    EXPECT_EQ(Calibrate(&context), 1);
    EXPECT_EQ(context.status, Failed);
    EXPECT_STREQ(context.resultText, "Cal Failed: implausible slope on range 1");
    EXPECT_TRUE(AreaBlank());
}

TEST_F(M4Calibration, AnOverloadInTheSecondHalfCountsAsNoise) {
    AttachM4(false);
    // Readings 0-3 are the first half of the positive point, 4-7 its second half.
    auto count = std::make_shared<int>(0);
    // The sixth reading (index 5) becomes a million volts and all others come from the real leads.
    // The counter is held by a shared pointer so that copies of the source go on counting
    // together. The reported noise is then 100.000 mV, not the raw overload value.
    meter->SetSource([leads = sim::MeterLeads(*device), count](double t) { return (*count)++ == 5 ? 1e6 : leads(t); });
    EXPECT_EQ(Calibrate(&context), 1);
    EXPECT_STREQ(context.resultText, "HP Noise (mV): 100.000, 1.000 HS Gain 0");
    EXPECT_TRUE(AreaBlank());
}

}  // namespace

namespace {

// Each sample count is bounded before anything is measured: the HR series fills the same
// fixed buffer as the HS one.
TEST_F(M4Calibration, SampleCountsAboveTheirBoundsMeasureNothing) {
    AttachM4(true);
    Meter link;
    ASSERT_EQ(link.Connect(), 0);
    // Each case puts a single count out of bounds and leaves the other two at ordinary values, so
    // a missing check on one of them cannot hide behind another.
    struct Case {
        int32_t meterSamples, hsSamples, hrSamples;
    } cases[] = {{34, 256, 16}, {8, 1025, 16}, {8, 256, 1025}, {8, 256, 100000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hrSamples);
        RangeRecord record;
        std::memset(&record, 0, sizeof record);
        record.isPro = 1;
        record.meterSamples = c.meterSamples;
        record.hsSamples = c.hsSamples;
        record.hrSamples = c.hrSamples;
        // An unchanged request count proves that the refusal comes before anything is sent to the
        // unit, not after part of a series has been taken.
        const uint64_t requests = device->RequestCount();
        EXPECT_EQ(MeasureRange(&link, context.devices[0], &record), kSampleCountTooLarge);
        EXPECT_EQ(MeasureAccuracy(&link, context.devices[0], &record), kSampleCountTooLarge);
        EXPECT_EQ(device->RequestCount(), requests);
    }
    link.Disconnect();
}

}  // namespace
