// The meter's port gone in the middle of a calibration: the test fails with a result text, in
// bounded bench time, and the unit's calibration area keeps what it held.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "src/calibration/cal_table.h"
#include "src/calibration/m4_calibration.h"
#include "test/calibration/m4_bench.h"

namespace {

// The meter's port, cut off (as a pulled adapter is) once `goneAfter` reads have been served.
class FailingPort : public platform::SerialPort {
public:
    FailingPort(std::unique_ptr<platform::SerialPort> inner, int* reads, int goneAfter)
        : inner_(std::move(inner)), reads_(reads), goneAfter_(goneAfter) {}
    int32_t SetNonBlockingReads() override { return inner_->SetNonBlockingReads(); }
    int32_t SetMeterLine() override { return inner_->SetMeterLine(); }
    int32_t Write(const void* data, size_t size, size_t* written) override {
        if (Gone()) return EIO;
        return inner_->Write(data, size, written);
    }
    int32_t Read(void* data, size_t size, size_t* received) override {
        ++*reads_;
        if (Gone()) return EIO;
        return inner_->Read(data, size, received);
    }
    int32_t Waiting(size_t* count) override {
        if (Gone()) return EIO;
        return inner_->Waiting(count);
    }

private:
    bool Gone() const { return *reads_ > goneAfter_; }
    std::unique_ptr<platform::SerialPort> inner_;
    int* reads_;
    int goneAfter_;
};

class MeterGone : public caltest::M4Calibration, public ::testing::WithParamInterface<int> {};

TEST_P(MeterGone, NothingIsWrittenToTheCalibrationArea) {
    AttachM4(false);
    int reads = 0;
    const int goneAfter = GetParam();
    platform::InstallSerialOpener([&](const std::string&, std::unique_ptr<platform::SerialPort>* opened) {
        *opened = std::make_unique<FailingPort>(meter->OpenPort(), &reads, goneAfter);
        return 0;
    });
    // An earlier calibration that a failed one must leave alone.
    std::vector<uint8_t> earlier(kCalAreaSize);
    for (size_t i = 0; i < earlier.size(); ++i) earlier[i] = static_cast<uint8_t>(i * 7 + 1);
    {
        auto lock = device->Lock();
        device->Flash().Load(kCalAreaAddress, earlier);
    }
    const double start = clock.Now();
    EXPECT_EQ(Calibrate(&context), 1) << context.resultText;
    EXPECT_NE(context.status, Passed);
    EXPECT_NE(std::string(context.resultText), "") << "a failure needs its reason";
    EXPECT_GT(reads, goneAfter) << "the port must have gone in the middle, not after the end";
    EXPECT_EQ(FlashBytes(kCalAreaAddress, kCalAreaSize), earlier);
    EXPECT_LT(clock.Now() - start, 3600.0);
}

// The first reads identify the meter; a whole calibration takes 34.
INSTANTIATE_TEST_SUITE_P(AfterReads, MeterGone, ::testing::Values(2, 8, 20, 30));

}  // namespace
