// The device helpers against the emulator plugged into the library in this process.
#include <gtest/gtest.h>

#include <cstring>

#include "cvm/cvm.h"
#include "sim/wire/in_process.h"
#include "sim_test_util.h"
#include "src/device/flash.h"
#include "src/device/register_batch.h"

namespace {

using namespace simtest;

// Each test talks to one simulated device through the library's own API. Make builds the device,
// plugs it in as a USB unit and opens handle_, so a test body starts with an open connection.
// Expectations come from two sides: the library's return codes, and the device's own flash and
// request count.
class InProcessTest : public ::testing::Test {
protected:
    void Make(const sim::Scenario& s) {
        // The old port was built on *device_, so it has to go before the next line destroys that
        // device. This matters when a test calls Make again after SetUp has run.
        port_.reset();
        device_ = MakeDevice(s, &clock_);
        port_ = std::make_unique<sim::InProcessPort>(*device_);
        ASSERT_EQ(port_->Plug(CVM_ctUSB, device_->BusName()), 0);
        ASSERT_EQ(CVM_OpenS("CVM_dtANY", "CVM_ctUSB", device_->BusName().c_str(), &handle_), 0);
    }
    void SetUp() override { Make(sim::DefaultScenario(sim::Model::M4, false)); }
    // The handle is closed while the port is still plugged in. A test that closes handle_ itself
    // must set it to 0, or it would be closed twice here.
    void TearDown() override {
        if (handle_) CVM_Close(handle_);
        port_.reset();
    }
    // The count is read under the device's lock. Tests compare two calls, since opening the
    // connection already costs requests.
    uint64_t Requests() {
        auto lock = device_->Lock();
        return device_->RequestCount();
    }
    void Fill(uint32_t address, const std::vector<uint8_t>& bytes) { device_->Flash().Load(address, bytes); }

    platform::VirtualClock clock_;
    std::unique_ptr<sim::Device> device_;
    std::unique_ptr<sim::InProcessPort> port_;
    int32_t handle_ = 0;
};

TEST_F(InProcessTest, FlashUpdateTouchesTheFlashOnlyWhenItMust) {
    const uint32_t key = KeyOf(sim::FlashKeyName::Calibration);
    const uint32_t page = 0x3C4000;
    Fill(page, std::vector<uint8_t>(4096, 0x0F));
    struct Case {
        const char* what;
        uint8_t value;
        uint64_t requests;  // read 1 + 128; write 128; erase 1
        uint8_t after;
    };
    // The order matters because each case starts from the bytes the last one left. 0x0F to 0x05
    // only clears bits (1111 to 0101). 0x05 to 0x07 must set bit 1, which flash can do only by an
    // erase. Against the original 0x0F, 0x07 would need no erase.
    const Case cases[] = {
        {"same bytes: read only", 0x0F, 129, 0x0F},
        {"only clears bits: read and write", 0x05, 129 + 128, 0x05},
        {"sets a bit: read, erase, write", 0x07, 129 + 1 + 128, 0x07},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t source[16];
        std::memset(source, c.value, sizeof source);
        uint64_t before = Requests();
        ASSERT_EQ(FlashUpdate(handle_, key, page + 100, sizeof source, source), 0);
        EXPECT_EQ(Requests() - before, c.requests);
        // Sixteen bytes from offset 100 cover 100 to 115, so 99 and 116 are the nearest
        // neighbours. In the erase case they keep 0x0F only if the update writes the rest of the
        // page back.
        auto view = device_->Flash().View(page, 4096);
        EXPECT_EQ(view[99], 0x0F) << "a byte outside the update changed";
        EXPECT_EQ(view[100], c.after);
        EXPECT_EQ(view[115], c.after);
        EXPECT_EQ(view[116], 0x0F);
    }
}

TEST_F(InProcessTest, FlashReadStartsOverAfterARestartAnswer) {
    sim::Scenario s = sim::DefaultScenario(sim::Model::M4, false);
    // The third chunk read is answered with a restart. The count runs on over the second pass, so
    // the fault strikes once.
    s.faults.flashReadRestartAt = {3};
    Make(s);
    std::vector<uint8_t> data(128);
    // Steps of 7 give 128 different byte values, so a chunk that is repeated or out of place after
    // the restart shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    // Filled after Make, which replaced the device and its flash.
    Fill(0x382000, data);
    uint8_t back[128] = {};
    uint64_t before = Requests();
    ASSERT_EQ(FlashRead(handle_, KeyOf(sim::FlashKeyName::InfoB), 0x382000, 128, back), 0);
    EXPECT_EQ(std::memcmp(back, data.data(), 128), 0);
    // Opening batch and three chunks (the third answers restart), then again 1 + 4.
    EXPECT_EQ(Requests() - before, 4u + 5u);
}

TEST_F(InProcessTest, AFlashThatKeepsAskingForRestartsEndsTheRead) {
    sim::Scenario s = sim::DefaultScenario(sim::Model::M4, false);
    // A 32-byte read is a single chunk, so each attempt uses up one entry. The read has to give up
    // before a hundred attempts, or it would succeed in the end.
    for (uint32_t k = 1; k <= 100; ++k) s.faults.flashReadRestartAt.push_back(k);
    Make(s);
    uint8_t back[32];
    EXPECT_EQ(FlashRead(handle_, KeyOf(sim::FlashKeyName::InfoB), 0x382000, 32, back), CVM_FLASH_READ_RESTART);
}

TEST_F(InProcessTest, AWrongKeyIsRefusedAndTheFlashStaysAsItWas) {
    uint8_t pattern[40];
    std::memset(pattern, 0, sizeof pattern);
    uint8_t held = device_->Flash().View(0x3C3000, 1)[0];  // the unit's serial record starts here
    EXPECT_EQ(FlashWrite(handle_, KeyOf(sim::FlashKeyName::Identity) + 1, 0x3C3000, 40, pattern),
              CVM_ERR_FLASH_KEY_REFUSED);
    EXPECT_EQ(device_->Flash().View(0x3C3000, 1)[0], held);
    // This key is valid, but for another region, and is refused just like a wrong one.
    EXPECT_EQ(FlashErasePage(handle_, KeyOf(sim::FlashKeyName::WebPages), 0x3C3000), CVM_ERR_FLASH_KEY_REFUSED);
    // 40 bytes: two requests, the second writing the last 8.
    uint64_t before = Requests();
    EXPECT_EQ(FlashWrite(handle_, KeyOf(sim::FlashKeyName::Identity), 0x3C3000, 40, pattern), 0);
    EXPECT_EQ(Requests() - before, 2u);
    // Byte 39 is the last one written. Byte 40 still reads as erased, so the second request is not
    // padded beyond its 8 bytes.
    EXPECT_EQ(device_->Flash().View(0x3C3000 + 39, 1)[0], 0x00);
    EXPECT_EQ(device_->Flash().View(0x3C3000 + 40, 1)[0], 0xFF);
}

TEST_F(InProcessTest, ADroppedConnectionIsLostAndANewOpenWorks) {
    device_->DropConnections();
    double value = 0;
    EXPECT_EQ(CVM_eReadAddress(handle_, 60028, CVM_UINT32, &value), CVM_ERR_CONNECTION_LOST);
    CVM_Close(handle_);
    // Cleared so that TearDown has nothing to close a second time if the next open fails.
    handle_ = 0;
    ASSERT_EQ(CVM_OpenS("CVM_dtANY", "CVM_ctUSB", device_->BusName().c_str(), &handle_), 0);
    EXPECT_EQ(CVM_eReadAddress(handle_, 60028, CVM_UINT32, &value), 0);
    EXPECT_EQ(value, 470010000.0);
}

TEST_F(InProcessTest, AnAbsentUnitIsNotFoundUntilItComesBack) {
    {
        // The lock lasts only for this block, so the library calls below run with the device
        // unlocked.
        auto lock = device_->Lock();
        device_->SetPresent(false);
    }
    double value = 0;
    EXPECT_NE(CVM_eReadAddress(handle_, 60028, CVM_UINT32, &value), 0);
    CVM_Close(handle_);
    handle_ = 0;
    EXPECT_NE(CVM_OpenS("CVM_dtANY", "CVM_ctUSB", device_->BusName().c_str(), &handle_), 0);
    // Whatever the failed open left in handle_ must not reach CVM_Close in TearDown.
    handle_ = 0;
    {
        auto lock = device_->Lock();
        device_->SetPresent(true);
    }
    ASSERT_EQ(CVM_OpenS("CVM_dtANY", "CVM_ctUSB", device_->BusName().c_str(), &handle_), 0);
    EXPECT_EQ(CVM_eReadAddress(handle_, 60028, CVM_UINT32, &value), 0);
}

}  // namespace
