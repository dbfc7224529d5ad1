/*
 * Checks the flash erase, write, read and update functions by running them against a simulated
 * device and then looking at both sides of the exchange. The recorded batches show how the work
 * was split and in which order frames were sent, while the flash contents show the result.
 * Failures are injected through failFrame, which sees a frame and the index of its batch before
 * the frame runs. GoogleTest builds a new fixture for each test, so every test starts with erased
 * flash and an empty request list.
 */
#include "src/device/flash.h"

#include <gtest/gtest.h>

#include <numeric>

#include "cvm/cvm.h"
#include "test/device/fake_device.h"

using testing_device::FakeDevice;
using testing_device::Frame;

namespace {

// Offset 8192, a page start well inside the 16 pages, so a function that ignored its address and
// worked at 0 would be noticed.
constexpr uint32_t kPage = 2 * 4096;

class FlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle = device.Open();
        // Open returns a negated error code on failure, hence the check for a positive value
        // rather than for non-zero.
        ASSERT_GT(handle, 0);
        key = device.flashKey;
    }
    // Steps by 7 modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, 256 neighbouring
    // bytes all differ and a misplaced 32-byte chunk shows up, though the sequence repeats after
    // 256.
    std::vector<uint8_t> Pattern(size_t length, uint8_t seed = 1) {
        std::vector<uint8_t> bytes(length);
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
        return bytes;
    }
    static uint32_t Be32(const std::vector<uint8_t>& data, size_t at = 0) {
        return static_cast<uint32_t>(data[at]) << 24 | static_cast<uint32_t>(data[at + 1]) << 16 |
               static_cast<uint32_t>(data[at + 2]) << 8 | data[at + 3];
    }
    FakeDevice device;
    int32_t handle = 0;
    uint32_t key = 0;
};

TEST_F(FlashTest, ErasePageSendsKeyThenErase) {
    // Fresh flash is already 0xFF, so one byte is cleared first to make the erase visible.
    device.flash[kPage + 5] = 0;
    ASSERT_EQ(FlashErasePage(handle, key, kPage), 0);
    ASSERT_EQ(device.Batches().size(), 1u);
    // The reference points into device.requests, not into the temporary vector, so it stays valid
    // while no further request is sent.
    const auto& frames = device.Batches()[0]->frames;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].address, 61800);
    EXPECT_EQ(Be32(frames[0].data), key);
    EXPECT_EQ(frames[1].address, 61820);
    EXPECT_EQ(Be32(frames[1].data), kPage);
    EXPECT_EQ(device.flash[kPage + 5], 0xFF);
}

TEST_F(FlashTest, WriteOfAPageTakes128BatchesAdvancingBy32) {
    auto source = Pattern(4096);
    ASSERT_EQ(FlashWrite(handle, key, kPage, 4096, source.data()), 0);
    auto batches = device.Batches();
    ASSERT_EQ(batches.size(), 128u);
    for (size_t i = 0; i < batches.size(); ++i) {
        const auto& frames = batches[i]->frames;
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].address, 61800);
        EXPECT_EQ(frames[1].address, 61830);
        // Two registers for the flash address plus 16 for the 32 data bytes.
        EXPECT_EQ(frames[1].count, 18);
        EXPECT_EQ(Be32(frames[1].data), kPage + 32 * i);
    }
    // The simulated flash ANDs new data into old, so the pattern arrives intact only because the
    // page is still erased.
    EXPECT_TRUE(std::equal(source.begin(), source.end(), device.flash.begin() + kPage));
}

// 40 bytes split into 32 and 8. The last frame has 2 address registers and 4 data registers, 12
// bytes in all, and starts 32 bytes on from kPage + 64.
TEST_F(FlashTest, WriteOf40BytesEndsWithAShortChunk) {
    auto source = Pattern(40);
    ASSERT_EQ(FlashWrite(handle, key, kPage + 64, 40, source.data()), 0);
    auto batches = device.Batches();
    ASSERT_EQ(batches.size(), 2u);
    const Frame& last = batches[1]->frames.at(1);
    EXPECT_EQ(last.address, 61830);
    EXPECT_EQ(last.count, 6);
    ASSERT_EQ(last.data.size(), 12u);
    EXPECT_EQ(Be32(last.data), kPage + 96);
    EXPECT_TRUE(std::equal(source.begin() + 32, source.end(), last.data.begin() + 4));
    EXPECT_TRUE(std::equal(source.begin(), source.end(), device.flash.begin() + kPage + 64));
}

// Registers hold two bytes, so an odd length cannot be sent whole. The empty request list shows
// that not even the first full chunk went out.
TEST_F(FlashTest, WriteOfAnOddLengthIsRefusedUnsent) {
    auto source = Pattern(33);
    EXPECT_EQ(FlashWrite(handle, key, kPage, 33, source.data()), kFlashRequestRefused);
    EXPECT_TRUE(device.requests.empty());
}

TEST_F(FlashTest, WriteStopsAtTheFirstFailingBatch) {
    device.failFrame = [](const Frame& frame, size_t batch) { return batch == 2 && frame.address == 61830 ? 2300 : 0; };
    auto source = Pattern(256);
    EXPECT_EQ(FlashWrite(handle, key, kPage, 256, source.data()), 2300);
    // 256 bytes would need 8 batches. The one with index 2 fails but is still recorded, which
    // makes three.
    EXPECT_EQ(device.Batches().size(), 3u);
}

TEST_F(FlashTest, ReadOfAPageTakesOneSetUpAnd128ChunkBatches) {
    auto content = Pattern(4096, 9);
    std::copy(content.begin(), content.end(), device.flash.begin() + kPage);
    std::vector<uint8_t> read(4096);
    ASSERT_EQ(FlashRead(handle, key, kPage, 4096, read.data()), 0);
    auto batches = device.Batches();
    ASSERT_EQ(batches.size(), 129u);
    // The set-up writes the key and the read pointer, then reads both back.
    const auto& setup = batches[0]->frames;
    ASSERT_EQ(setup.size(), 4u);
    EXPECT_TRUE(setup[0].write && setup[0].address == 61800);
    EXPECT_TRUE(setup[1].write && setup[1].address == 61810);
    EXPECT_TRUE(!setup[2].write && setup[2].address == 61800 && setup[2].count == 2);
    EXPECT_TRUE(!setup[3].write && setup[3].address == 61810 && setup[3].count == 2);
    for (size_t i = 1; i < batches.size(); ++i) {
        const auto& frames = batches[i]->frames;
        ASSERT_EQ(frames.size(), 2u);
        // Batch 0 is the set-up, so chunk addresses lag the batch index by one: batch 1 reads at
        // kPage, batch 2 at kPage + 32.
        EXPECT_EQ(Be32(frames[0].data), kPage + 32 * (i - 1));
        EXPECT_TRUE(!frames[1].write && frames[1].address == 61812 && frames[1].count == 16);
    }
    EXPECT_EQ(read, content);
}

// The device asks for a restart on the fourth chunk of the first pass.
TEST_F(FlashTest, ReadStartsOverAfterARestartCode) {
    auto content = Pattern(4096, 3);
    std::copy(content.begin(), content.end(), device.flash.begin() + kPage);
    // Batch indexes run on across passes. The first pass uses 0 to 4, so the second starts at 5
    // and never meets this condition.
    device.failFrame = [](const Frame& frame, size_t batch) {
        return batch == 4 && frame.address == 61812 ? CVM_FLASH_READ_RESTART : 0;
    };
    std::vector<uint8_t> read(4096);
    ASSERT_EQ(FlashRead(handle, key, kPage, 4096, read.data()), 0);
    auto batches = device.Batches();
    ASSERT_EQ(batches.size(), 5u + 129u);
    EXPECT_EQ(batches[5]->frames.size(), 4u);  // the second pass begins with the set-up again
    EXPECT_EQ(read, content);
}

TEST_F(FlashTest, ReadGivesUpAfterBoundedRestarts) {
    device.failFrame = [](const Frame& frame, size_t) { return frame.address == 61812 ? CVM_FLASH_READ_RESTART : 0; };
    std::vector<uint8_t> read(64);
    EXPECT_EQ(FlashRead(handle, key, kPage, 64, read.data()), CVM_FLASH_READ_RESTART);
    // A pass costs two batches, the set-up and the first chunk that fails, and the first pass
    // comes on top of the permitted restarts.
    EXPECT_EQ(device.Batches().size(), 2u * (kFlashReadMaxRestarts + 1));
}

TEST_F(FlashTest, ReadDoesNotRestartOnOtherCodes) {
    struct Case {
        int32_t code;
        bool inSetup;
        size_t batches;
    };
    // The first case fails on a chunk with another code, after two batches. The second gives the
    // restart code during set-up, where it does not lead to another pass.
    for (Case c : {Case{CVM_ERR_FLASH_KEY_REFUSED, false, 2}, Case{CVM_FLASH_READ_RESTART, true, 1}}) {
        // Also resets the batch count, so the second case is not charged for the first one's
        // requests.
        device.requests.clear();
        device.failFrame = [c](const Frame& frame, size_t) {
            bool setup = frame.address == 61800 && !frame.write;
            return (c.inSetup ? setup : frame.address == 61812) ? c.code : 0;
        };
        std::vector<uint8_t> read(64);
        EXPECT_EQ(FlashRead(handle, key, kPage, 64, read.data()), c.code);
        EXPECT_EQ(device.Batches().size(), c.batches);
    }
}

TEST_F(FlashTest, ReadWithAWrongKeyFails) {
    std::vector<uint8_t> read(32);
    // The device stores any key without complaint and refuses only when the flash window is read.
    EXPECT_EQ(FlashRead(handle, key ^ 1, kPage, 32, read.data()), CVM_ERR_FLASH_KEY_REFUSED);
}

struct UpdateCase {
    const char* what;
    uint8_t old;
    uint8_t wanted;
    size_t erases;
    size_t writes;
};

class FlashUpdateTest : public FlashTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(FlashUpdateTest, TouchesTheFlashOnlyAsNeeded) {
    const UpdateCase& c = GetParam();
    auto before = Pattern(4096, 5);
    // Only bytes 100 to 115 take the old value. The pattern around them must survive the update,
    // even when the page is erased.
    for (size_t i = 100; i < 116; ++i) before[i] = c.old;
    std::copy(before.begin(), before.end(), device.flash.begin() + kPage);
    std::vector<uint8_t> source(16, c.wanted);
    ASSERT_EQ(FlashUpdate(handle, key, kPage + 100, 16, source.data()), 0);
    EXPECT_EQ(device.Erases(), c.erases);
    EXPECT_EQ(device.FlashWrites(), c.writes);
    // Reading the page takes 129 batches, so the three cases total 129, 257 and 258.
    EXPECT_EQ(device.Batches().size(), 129u + c.erases + c.writes);
    auto expected = before;
    for (size_t i = 100; i < 116; ++i) expected[i] = c.wanted;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), device.flash.begin() + kPage));
}

// 0xF0 to 0x30 only clears bits and needs no erase, while 0x30 to 0x31 must raise bit 0 and does.
// Tests are named by index because GoogleTest names cannot contain the spaces found in what.
INSTANTIATE_TEST_SUITE_P(Decisions, FlashUpdateTest,
                         ::testing::Values(UpdateCase{"same bytes", 0x5A, 0x5A, 0, 0},
                                           UpdateCase{"clears bits", 0xF0, 0x30, 0, 128},
                                           UpdateCase{"sets a bit", 0x30, 0x31, 1, 128}),
                         [](const auto& case_info) { return std::to_string(case_info.index); });

// Starting at 4090, 16 bytes would end at 4106, past the page. Starting at 4080 they end exactly
// at 4096, which is allowed.
TEST_F(FlashTest, UpdateAcrossAPageEndIsRefusedUnsent) {
    std::vector<uint8_t> source(16, 0);
    EXPECT_EQ(FlashUpdate(handle, key, kPage + 4096 - 6, 16, source.data()), kFlashRequestRefused);
    EXPECT_TRUE(device.requests.empty());
    EXPECT_EQ(FlashUpdate(handle, key, kPage + 4096 - 16, 16, source.data()), 0);
    // A length that would wrap round to land inside the page is refused as well.
    EXPECT_EQ(FlashUpdate(handle, key, kPage + 1, 0xFFFFFFFFu, source.data()), kFlashRequestRefused);
}

// Without the old contents an erase would lose the rest of the page, so a failed read must leave
// the flash untouched.
TEST_F(FlashTest, UpdateStopsWhenThePageCannotBeRead) {
    std::vector<uint8_t> source(16, 0);
    EXPECT_EQ(FlashUpdate(handle, key ^ 1, kPage, 16, source.data()), CVM_ERR_FLASH_KEY_REFUSED);
    EXPECT_EQ(device.Erases(), 0u);
    EXPECT_EQ(device.FlashWrites(), 0u);
}

}  // namespace
