// Faults injected on the emulated bench against every calibrate path: a read failing inside a
// series, a meter reading garbled or late. Each must end with its text, status and return value
// and leave every byte of the unit's flash as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "m4_bench.h"
#include "sim/physics/m5_model.h"
#include "src/calibration/accuracy.h"
#include "src/calibration/m4_calibration.h"
#include "src/calibration/m5_suite.h"

namespace {

using caltest::json;

constexpr uint16_t kFailCode = 2304;

struct Fault {
    const char* name;
    uint16_t failAddress = 0;  // register whose read number failAt fails, 0 for none
    uint32_t failAt = 0;
    int garbledReading = 0;  // meter reading numbers from 1, 0 for none
    int lateReading = 0;
    const char* text;  // the result text
    int32_t returns = 1;
    const char* console = nullptr;  // a piece the console must show
};

sim::Faults DeviceFaults(const Fault& f) {
    sim::Faults faults;
    faults.failCode = kFailCode;
    if (f.failAddress != 0) faults.failReads.push_back({f.failAddress, {f.failAt}});
    return faults;
}

sim::MeterFaults MeterFaults(const Fault& f) {
    sim::MeterFaults faults;
    if (f.garbledReading) faults.garbledReadings = {f.garbledReading};
    if (f.lateReading) faults.lateReadings = {f.lateReading};
    return faults;
}

std::string Name(const ::testing::TestParamInfo<Fault>& info) { return info.param.name; }

// A block of the unit's earlier calibration that a failed run must keep byte for byte.
std::vector<uint8_t> OldBytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + 37 * i);
    return bytes;
}

class Checked {
protected:
    static void ExpectEnd(const Fault& f, int32_t returned, const TestContext& context, const std::string& out) {
        EXPECT_EQ(returned, f.returns);
        EXPECT_EQ(context.status, Failed);
        EXPECT_STREQ(context.resultText, f.text);
        if (f.console) { EXPECT_NE(out.find(f.console), std::string::npos) << out; }
    }
};

// --- M5, suite 3 ---------------------------------------------------------------------------

class M5Bench : public caltest::Bench, public Checked {
protected:
    // Runs suite 3 on an M5 of the scenario whose flash holds an earlier block; true when the
    // whole flash is as it was afterwards.
    bool CalibrateKeepsTheFlash(const sim::Scenario& scenario, const sim::MeterFaults& meterFaults, int32_t* returned) {
        Attach(scenario);
        sim::Device* unit = device;
        WireMeter([unit] { return sim::M5OutputVolts(*unit); });
        meter->SetFaults(meterFaults);
        device->Flash().Load(kM5BlockAddress, OldBytes(kM5BlockSize, 5));
        const auto before = FlashBytes(0, device->Flash().Size());
        EXPECT_EQ(OpenCorvaneM5(&context), 0);
        *returned = CalibrateM5(&context);
        return FlashBytes(0, device->Flash().Size()) == before;
    }
};

class M5Faults : public M5Bench, public ::testing::WithParamInterface<Fault> {};

TEST_P(M5Faults, EndAsTheyShouldWithTheFlashUnchanged) {
    const Fault& f = GetParam();
    sim::Scenario scenario = sim::DefaultScenario(sim::Model::M5, false);
    scenario.faults = DeviceFaults(f);
    int32_t returned = 0;
    EXPECT_TRUE(CalibrateKeepsTheFlash(scenario, MeterFaults(f), &returned)) << "the flash changed";
    ExpectEnd(f, returned, context, console.Output());
    if (f.failAddress == 0) { EXPECT_EQ(console.Output().find("Encountered Error"), std::string::npos); }
}

// An input whose slope strays from its seven neighbours' on a range is no calibration to keep.
TEST_F(M5Bench, AStrayInputWritesNothing) {
    sim::Scenario scenario = sim::DefaultScenario(sim::Model::M5, false);
    scenario.features["m5_analog"] = {{"faulty_input", 3}, {"faulty_gain_error", 0.2}};
    int32_t returned = 0;
    EXPECT_TRUE(CalibrateKeepsTheFlash(scenario, {}, &returned)) << "the flash changed";
    ExpectEnd(Fault{"", 0, 0, 0, 0, "Cal Failed: AIN3 range 0", 1, "AIN3, range = 0 : slope = "}, returned, context,
              console.Output());
    EXPECT_EQ(console.Output().find("range = 1 :"), std::string::npos);
}

// Per range: points 0 and 1 of 128 eight-input reads each (register 50000 is the first name);
// per range four meter measurements of 4 readings, then the output's two of 8.
INSTANTIATE_TEST_SUITE_P(
    Table, M5Faults,
    ::testing::Values(Fault{"TenthReadOfRangeZero", 50000, 10, 0, 0, "Comm Error: (2304)", 1,
                            "Encountered Error: 2304"},
                      Fault{"LastReadOfAPoint", 50000, 128, 0, 0, "Comm Error: (2304)", 1, "Encountered Error: 2304"},
                      Fault{"ALaterInputInRangeFour", 50106, 4 * 256 + 200, 0, 0, "Comm Error: (2304)", 1,
                            "AIN7, range = 3 : slope = "},
                      Fault{"SecondReadingGarbled", 0, 0, 2, 0, "HP Communication Failure"},
                      Fault{"GarbledInTheLastRange", 0, 0, 10 * 16 + 15, 0, "HP Communication Failure", 1,
                            "AIN7, range = 9 : slope = "},
                      Fault{"GarbledOutputReading", 0, 0, 11 * 16 + 3, 0, "HP Communication Failure", 1,
                            "AIN7, range = 10 : slope = "},
                      Fault{"LateReading", 0, 0, 0, 7, "HP Communication Failure"},
                      Fault{"LateOutputReading", 0, 0, 0, 11 * 16 + 16, "HP Communication Failure"}),
    Name);

// --- M4 calibration ------------------------------------------------------------------------

class M4Faults : public caltest::M4Calibration, public Checked, public ::testing::WithParamInterface<Fault> {
protected:
    void SetUp() override {
        M4Calibration::SetUp();
        AttachM4(std::string(GetParam().name).find("Pro") != std::string::npos, caltest::OffNominalBench(), nullptr,
                 DeviceFaults(GetParam()));
        meter->SetFaults(MeterFaults(GetParam()));
        auto old = OldBytes(kCalAreaSize, 9);
        device->Flash().Load(kCalAreaAddress, old);
    }
};

TEST_P(M4Faults, CalibrateEndsAsItShouldWithTheFlashUnchanged) {
    const Fault& f = GetParam();
    const auto before = FlashBytes(0, device->Flash().Size());
    std::strcpy(Calibration().calResult, "Cal Constants Written");  // an earlier unit's
    int32_t returned = Calibrate(&context);
    ExpectEnd(f, returned, context, console.Output());
    EXPECT_TRUE(FlashBytes(0, device->Flash().Size()) == before) << "the flash changed";
    EXPECT_STREQ(Calibration().calResult, "");  // nothing for the calibration log to report as passed
}

// Input 8 is register 50016 (256 HS reads a point, then 16 HR reads on a Pro), input 10 is
// 50020 (one read, then 16), input 4 50008 (one, then 128), input 11 50022. Each range takes
// four meter measurements of 4 readings.
INSTANTIATE_TEST_SUITE_P(
    Table, M4Faults,
    ::testing::Values(Fault{"HsSeriesOfRangeZero", 50016, 10, 0, 0, "Comm Error: (2304)"},
                      Fault{"HrSeriesPro", 50016, 256 + 5, 0, 0, "Comm Error: (2304)"},
                      Fault{"TenMicroampSeriesMiddle", 50020, 9, 0, 0, "Comm Error: (2304)", 1, "\r\n        5"},
                      Fault{"InputFourSeriesMiddle", 50008, 60, 0, 0, "Comm Error: (2304)"},
                      Fault{"TwoHundredMicroampSeriesMiddle", 50022, 77, 0, 0, "Comm Error: (2304)"},
                      Fault{"SecondHalfReadingGarbled", 0, 0, 6, 0, "HP Communication Failure"},
                      Fault{"NegativePointGarbledInRangeThree", 0, 0, 3 * 16 + 10, 0, "HP Communication Failure", 1,
                            "\r\n        4: "},
                      Fault{"FirstReadingLate", 0, 0, 0, 1, "HP Communication Failure"},
                      Fault{"LateInRangeTwo", 0, 0, 0, 2 * 16 + 13, "HP Communication Failure"}),
    Name);

// --- Accuracy test ----------------------------------------------------------------------------

class AccuracyFaults : public M4Faults {};

TEST_P(AccuracyFaults, EndsAsItShouldWithTheFlashUnchanged) {
    const Fault& f = GetParam();
    const auto before = FlashBytes(0, device->Flash().Size());
    std::strcpy(Calibration().accResult, "0 0.001,0.001,0.001,0.001");  // an earlier unit's
    int32_t returned = TestAInAccuracy(&context);
    ExpectEnd(f, returned, context, console.Output());
    EXPECT_TRUE(FlashBytes(0, device->Flash().Size()) == before) << "the flash changed";
    EXPECT_STREQ(Calibration().accResult, "");
}

// Each of seven points reads register 16 (input 8's volts) 16 times; one reading a measurement.
INSTANTIATE_TEST_SUITE_P(Table, AccuracyFaults,
                         ::testing::Values(Fault{"ReadInTheMiddleOfASeries", 16, 20, 0, 0, "Comm Error: (2304)"},
                                           Fault{"HrReadPro", 16, 16 + 3, 0, 0, "Comm Error: (2304)"},
                                           Fault{"GarbledReading", 0, 0, 4, 0, "HP Communication Failure"},
                                           Fault{"LateReading", 0, 0, 0, 9, "HP Communication Failure"}),
                         Name);

// --- The judgement of an M5 range ------------------------------------------------------------

struct RangeCase {
    const char* name;
    float slopes[kM5Inputs];
    int32_t stray;
};

class M5Judgement : public ::testing::TestWithParam<RangeCase> {};

TEST_P(M5Judgement, FindsTheFirstStrayInput) {
    M5Record records[kM5Inputs];
    for (int i = 0; i < kM5Inputs; ++i) {
        float s = GetParam().slopes[i];
        records[i] = M5Record{{s, -s, 32768.0f, -32768.0f * s}};
    }
    EXPECT_EQ(StrayM5Input(records), GetParam().stray);
}

constexpr float kNaN = __builtin_nanf("");
constexpr float kInf = __builtin_inff();

INSTANTIATE_TEST_SUITE_P(
    Table, M5Judgement,
    ::testing::Values(RangeCase{"AllAlike", {1.00f, 1.01f, 0.99f, 1.02f, 0.98f, 1.0f, 1.03f, 0.97f}, -1},
                      RangeCase{"JustInside", {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0999f}, -1},
                      RangeCase{"JustOutside", {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.1002f}, 7},
                      RangeCase{"LowInputThree", {1.0f, 1.0f, 1.0f, 0.75f, 1.0f, 1.0f, 1.0f, 1.0f}, 3},
                      RangeCase{"Negative", {1.0f, 1.0f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, 2},
                      RangeCase{"NotANumber", {1.0f, kNaN, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, 1},
                      RangeCase{"Infinite", {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, kInf, 1.0f, 1.0f}, 5},
                      RangeCase{"AllZero", {0, 0, 0, 0, 0, 0, 0, 0}, 0},
                      RangeCase{"HalfOff", {1.0f, 1.0f, 1.0f, 1.0f, 2.0f, 2.0f, 2.0f, 2.0f}, 0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
