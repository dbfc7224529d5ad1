// Test AIn Accuracy on a unit whose area holds its true constants, with a meter that reads
// wrong for chosen attempts.
#include "src/calibration/accuracy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "m4_bench.h"

namespace {

// One attempt at a range: seven points, each two measurements of one reading.
constexpr int kReadingsPerAttempt = 14;

class Accuracy : public caltest::M4Calibration {
protected:
    void StoreTrueConstants() {
        uint8_t area[kCalAreaSize] = {};
        auto lock = device->Lock();
        sim::Bench* bench = sim::FindBench(*device);
        const sim::ConverterConstants& truth = bench->converter().Truth();
        for (int r = 0; r < 4; ++r) {
            for (int hr = 0; hr < 2; ++hr) {
                const sim::RangeConstants& c = hr ? truth.hr[r] : truth.hs[r];
                uint8_t* at = area + 4 * (16 * hr + 4 * r);
                StoreFloatBE(at, static_cast<float>(c.pSlope));
                StoreFloatBE(at + 4, static_cast<float>(c.nSlope));
                StoreFloatBE(at + 8, static_cast<float>(c.center));
                StoreFloatBE(at + 12, static_cast<float>(c.center * c.nSlope));
            }
        }
        device->Flash().Load(kCalAreaAddress, std::span<const uint8_t>(area, sizeof area));
    }

    // The meter reads `error(reading number)` volts off what the leads see.
    void MeterError(std::function<double(int)> error) {
        auto count = std::make_shared<int>(0);
        meter->SetSource(
            [leads = sim::MeterLeads(*device), count, error](double t) { return leads(t) + error((*count)++); });
    }

    static int Count(const std::string& text, const std::string& piece) {
        int n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
        return n;
    }

    // Readings of attempt `attempt` of `range` when every earlier range passed first time.
    static bool InAttempt(int reading, int range, int firstAttempt, int lastAttempt) {
        int start = range * kReadingsPerAttempt;
        return reading >= start + firstAttempt * kReadingsPerAttempt &&
               reading < start + (lastAttempt + 1) * kReadingsPerAttempt;
    }
};

TEST_F(Accuracy, RangeZeroFailingOnceStillPassesWithRetryFigureZero) {
    AttachM4(false);
    StoreTrueConstants();
    MeterError([](int n) { return InAttempt(n, 0, 0, 0) ? 0.01 : 0.0; });
    EXPECT_EQ(TestAInAccuracy(&context), 0);
    EXPECT_EQ(context.status, Passed) << context.resultText;
    EXPECT_EQ(std::string(context.resultText).rfind("0 ", 0), 0u) << context.resultText;
    // Range 0 measured twice, every other range once.
    EXPECT_EQ(Count(console.Output(), " 0W"), 2) << console.Output();
    EXPECT_EQ(Count(console.Output(), " 1W"), 1) << console.Output();
}

TEST_F(Accuracy, RangeThreeFailingTwiceGivesRetryFigureOne) {
    AttachM4(true);
    StoreTrueConstants();
    MeterError([](int n) { return InAttempt(n, 3, 0, 1) ? 0.001 : 0.0; });
    EXPECT_EQ(TestAInAccuracy(&context), 0);
    EXPECT_EQ(context.status, Passed) << context.resultText;
    std::string text = context.resultText;
    EXPECT_EQ(text.rfind("1 ", 0), 0u) << text;
    int commas = 0;
    for (char ch : text) commas += ch == ',';
    EXPECT_EQ(commas, 5) << text;
    EXPECT_STREQ(Calibration().accResult, context.resultText);
    EXPECT_EQ(Count(console.Output(), " 3W"), 3) << console.Output();
}

TEST_F(Accuracy, ThreeFailuresOfARangeEndTheTest) {
    AttachM4(false);
    StoreTrueConstants();
    std::strcpy(Calibration().accResult, "earlier");
    MeterError([](int n) { return InAttempt(n, 1, 0, 2) ? 0.002 : 0.0; });
    EXPECT_EQ(TestAInAccuracy(&context), 0);
    EXPECT_EQ(context.status, Failed);
    std::string text = context.resultText;
    EXPECT_EQ(text.rfind("Acc Err: HS 1 ", 0), 0u) << text;
    EXPECT_NE(text.find(", 0.010"), std::string::npos) << text;
    // A failed run leaves no line for the calibration log, not even an earlier run's.
    EXPECT_STREQ(Calibration().accResult, "");
    // Ranges 2 and 3 were never measured.
    EXPECT_EQ(console.Output().find(" 2W"), std::string::npos) << console.Output();
}

TEST_F(Accuracy, AnHrErrorFailsOnlyThePro) {
    // The HR constants stored a little off: HS passes, HR does not.
    AttachM4(true);
    StoreTrueConstants();
    {
        auto area = FlashBytes(kCalAreaAddress, kCalAreaSize);
        StoreFloatBE(area.data() + 4 * 16, LoadFloatBE(area.data() + 4 * 16) * 1.002f);
        auto lock = device->Lock();
        device->Flash().Load(kCalAreaAddress, area);
    }
    EXPECT_EQ(TestAInAccuracy(&context), 0);
    EXPECT_EQ(context.status, Failed);
    EXPECT_EQ(std::string(context.resultText).rfind("Acc Err: HR 0 ", 0), 0u) << context.resultText;
}

}  // namespace
