// The emulated unit's restart command, as the update relies on it.
#include <gtest/gtest.h>

#include "cvm/cvm.h"
#include "sim/unit/restart.h"
#include "src/device/register_helpers.h"
#include "test/firmware/image_builder.h"
#include "test/firmware/update_unit.h"
#include "test/support/unit_bench.h"

namespace {

using firmware_test::UpdateUnit;
using support::kRestartCommand;
using support::UnitBench;

// The value means something only when `code` comes back as 0; otherwise it may be the 0 it started
// with.
double ReadFirmware(int32_t handle, int32_t* code) {
    double value = 0;
    *code = CVM_eReadAddress(handle, 60004, CVM_FLOAT32, &value);
    return value;
}

TEST(RestartFeature, AWrongCommandIsRefusedAndTheUnitStays) {
    UnitBench bench(UpdateUnit{}.Bench());
    int32_t handle = bench.OpenHandle();
    // One off the right command is enough for a refusal, and the read that follows shows the
    // connection still works.
    EXPECT_EQ(WriteU32(handle, sim::reg::kRestart, kRestartCommand + 1), CVM_ERR_FLASH_KEY_REFUSED);
    int32_t code = -1;
    ReadFirmware(handle, &code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(bench.Unit().Present());
}

TEST(RestartFeature, TheUnitLeavesAndComesBackWithTheVersionOfItsInfoPage) {
    UnitBench bench(UpdateUnit{}.Bench());
    auto image = firmware_test::MakeImage(100008001, 1.75f, 4096);
    // The first 128 bytes of an image are what an update puts in the info page. Their 1.75 differs
    // from the unit's 1.25, so the last read tells which version the unit took up.
    bench.Unit().Flash().Load(sim::kM5FirmwareInfoPage, std::span<const uint8_t>(image.data(), 128));
    int32_t handle = bench.OpenHandle();
    ASSERT_EQ(WriteU32(handle, sim::reg::kRestart, kRestartCommand), 0);  // answered before it goes
    int32_t code = 0;
    ReadFirmware(handle, &code);
    EXPECT_EQ(code, CVM_ERR_CONNECTION_LOST);
    int32_t other = 0;
    EXPECT_NE(CVM_Open(CVM_dtANY, CVM_ctUSB, CVM_idANY, &other), 0);  // off the bus
    // The restart takes five seconds: at 4.9 the unit is still away, at 4.9 + 0.2 = 5.1 it is
    // back.
    bench.Clock().Advance(4.9);
    EXPECT_NE(CVM_Open(CVM_dtANY, CVM_ctUSB, CVM_idANY, &other), 0);
    bench.Clock().Advance(0.2);
    // The old handle lost its connection with the restart, so the unit has to be opened again.
    int32_t back = bench.OpenHandle();
    EXPECT_FLOAT_EQ(static_cast<float>(ReadFirmware(back, &code)), 1.75f);
    EXPECT_EQ(code, 0);
}

TEST(RestartFeature, AnInfoPageWithoutTheMagicLeavesTheVersion) {
    UnitBench bench(UpdateUnit{}.Bench());  // the info page is erased
    int32_t handle = bench.OpenHandle();
    ASSERT_EQ(WriteU32(handle, sim::reg::kRestart, kRestartCommand), 0);
    bench.Clock().Advance(6);
    int32_t code = 0;
    EXPECT_FLOAT_EQ(static_cast<float>(ReadFirmware(bench.OpenHandle(), &code)), 1.25f);
}

}  // namespace
