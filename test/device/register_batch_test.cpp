/*
 * Checks how register operations are packed into one feedback request, how the reply is spread
 * back over the reads, and which batches are refused before sending. Operations are prepared with
 * SetReadOp or SetWriteOp, run by RunRegisterBatch against a simulated device, and compared with
 * the recorded bytes, the device registers or the operations themselves. The later tests cover
 * value conversion and the helpers that build a batch of their own.
 */
#include "src/device/register_batch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "src/device/register_helpers.h"
#include "test/device/fake_device.h"

using testing_device::FakeDevice;

namespace {

class BatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        handle = device.Open();
        ASSERT_GT(handle, 0);
    }
    // The request bytes after the transaction id, which the library chooses.
    std::vector<uint8_t> SentWithoutTransaction(size_t index) const {
        // The at call throws when no such batch was sent, so a missing request fails the test
        // instead of reading stray memory.
        const auto& bytes = device.Batches().at(index)->bytes;
        return std::vector<uint8_t>(bytes.begin() + 2, bytes.end());
    }
    FakeDevice device;
    int32_t handle = 0;
};

TEST_F(BatchTest, PacksFramesInOrderWithLengthField) {
    // The expected length of 20 is the unit and function bytes plus frames of 6, 4 and 8 bytes. A
    // read frame is only a head, while a write frame carries its data behind it.
    RegisterOp ops[3];
    SetWriteOp(&ops[0], 1000, 1, UInt16, 0x1234);
    SetReadOp(&ops[1], 60000, 2, UInt32);
    SetWriteOp(&ops[2], 0x9C40, 2, Float32, 1.0);
    ASSERT_EQ(RunRegisterBatch(handle, 3, ops), 0);
    const std::vector<uint8_t> expected = {
        0x00, 0x00, 0x00, 0x14, 0x00, 0x4C,              // protocol, length 20, unit, function 76
        0x01, 0x03, 0xE8, 0x01, 0x12, 0x34,              // write 1000, 1 register
        0x00, 0xEA, 0x60, 0x02,                          // read 60000, 2 registers
        0x01, 0x9C, 0x40, 0x02, 0x3F, 0x80, 0x00, 0x00,  // float 1.0, most significant first
    };
    EXPECT_EQ(SentWithoutTransaction(0), expected);
    EXPECT_EQ(ops[1].asU32[0], 0x40E00000u);  // the product identifier 7.0f, as its bits
}

// The length covers just the unit and function bytes. With a count of zero the operation pointer
// may be null.
TEST_F(BatchTest, ZeroOperationsSendEightBytesWithLengthTwo) {
    ASSERT_EQ(RunRegisterBatch(handle, 0, nullptr), 0);
    ASSERT_EQ(device.Batches().size(), 1u);
    EXPECT_EQ(SentWithoutTransaction(0), (std::vector<uint8_t>{0, 0, 0, 2, 0, 0x4C}));
}

// Writes add nothing to the reply, which here holds 2 + 4 bytes. The second read therefore starts
// at offset 2, and counting the write's 4 bytes would move it to 6.
TEST_F(BatchTest, WriteBetweenReadsDoesNotShiftTheSecondRead) {
    device.registers[100] = 0x0B86;
    device.SetRegister32(200, 0xDEADBEEF);
    RegisterOp ops[3];
    SetReadOp(&ops[0], 100, 1, UInt16);
    SetWriteOp(&ops[1], 300, 2, UInt32, 0x01020304);
    SetReadOp(&ops[2], 200, 2, UInt32);
    ASSERT_EQ(RunRegisterBatch(handle, 3, ops), 0);
    EXPECT_EQ(ops[0].asU16[0], 2950);
    EXPECT_EQ(ops[2].asU32[0], 0xDEADBEEFu);
    EXPECT_EQ(device.Register32(300), 0x01020304u);
}

TEST_F(BatchTest, WritesOnlyLeaveTheOperationsUnchanged) {
    RegisterOp ops[2];
    SetWriteOp(&ops[0], 10, 1, UInt16, 5);
    SetWriteOp(&ops[1], 12, 2, UInt32, 6);
    RegisterOp before[2];
    // A byte copy serves for comparison only: the typed views are pointers into an operation's own
    // data, so those in before still point into ops.
    std::memcpy(before, ops, sizeof ops);
    ASSERT_EQ(RunRegisterBatch(handle, 2, ops), 0);
    EXPECT_EQ(std::memcmp(before, ops, sizeof ops), 0);
}

TEST_F(BatchTest, RawReadCopiesTheBytesAsSent) {
    const uint16_t values[4] = {0x0102, 0xA0B0, 0x00FF, 0x7F80};
    for (int i = 0; i < 4; ++i) device.registers[500 + i] = values[i];
    RegisterOp op;
    SetReadOp(&op, 500, 4, Raw);
    // Filled after SetReadOp so the marker is in place when the batch runs. Four registers
    // overwrite 8 bytes, and the two 0xEE bytes behind them show that the copy stops there.
    std::memset(op.data, 0xEE, sizeof op.data);
    ASSERT_EQ(RunRegisterBatch(handle, 1, &op), 0);
    const uint8_t expected[10] = {0x01, 0x02, 0xA0, 0xB0, 0x00, 0xFF, 0x7F, 0x80, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(op.data, expected, sizeof expected), 0);
}

TEST_F(BatchTest, FloatReadComesBackThroughTheFloatView) {
    device.SetRegister32(40000, 0x41200000);  // 10.0f
    RegisterOp op;
    SetReadOp(&op, 40000, 2, Float32);
    ASSERT_EQ(RunRegisterBatch(handle, 1, &op), 0);
    EXPECT_EQ(op.asFloat[0], 10.0f);
}

TEST_F(BatchTest, DeviceErrorIsReturnedAndReadsKeepTheirData) {
    // The frame for register 10 has already run when register 20 is refused, but the error reply
    // carries no read data, so the 0xAAAA marker must survive.
    device.failFrame = [](const testing_device::Frame& frame, size_t) { return frame.address == 20 ? 2301 : 0; };
    RegisterOp ops[2];
    SetReadOp(&ops[0], 10, 1, UInt16);
    ops[0].asU16[0] = 0xAAAA;
    SetReadOp(&ops[1], 20, 1, UInt16);
    EXPECT_EQ(RunRegisterBatch(handle, 2, ops), 2301);
    EXPECT_EQ(ops[0].asU16[0], 0xAAAA);
}

TEST_F(BatchTest, ClosedHandleReturnsTheLibraryCode) {
    RegisterOp op;
    SetReadOp(&op, 10, 1, UInt16);
    // The exact code belongs to the library, so the test asks only for a failure.
    EXPECT_NE(RunRegisterBatch(987654, 1, &op), 0);
}

// Write counts chosen so the request lands exactly on the buffer's end, then one byte over.
TEST_F(BatchTest, RefusesABatchBeyondTheBufferBeforeSending) {
    RegisterOp ops[3];
    SetWriteOp(&ops[0], 1, 255, Raw, 0);
    SetWriteOp(&ops[1], 2, 255, Raw, 0);
    SetWriteOp(&ops[2], 3, 248, Raw, 0);  // 8 + 3 * 4 + (255 + 255 + 248) * 2 = 1536
    EXPECT_EQ(RunRegisterBatch(handle, 3, ops), 0);
    // One more register brings the request to 1538 bytes. The single recorded batch at the end is
    // the one that fitted.
    ops[2].count = 249;
    EXPECT_EQ(RunRegisterBatch(handle, 3, ops), kBatchTooLarge);
    EXPECT_EQ(device.Batches().size(), 1u);
}

TEST_F(BatchTest, RefusesReadsWhoseReplyWouldNotFit) {
    RegisterOp ops[7];
    for (auto& op : ops) SetReadOp(&op, 0, 110, Raw);  // 8 + 7 * 220 = 1548 reply bytes
    EXPECT_EQ(RunRegisterBatch(handle, 7, ops), kBatchTooLarge);
    // Six reads need 8 + 6 * 220 = 1328 reply bytes and fit. The requests themselves are tiny in
    // both cases, so the reply size alone decides.
    EXPECT_EQ(RunRegisterBatch(handle, 6, ops), 0);
    ops[0].count = 256;  // a count that cannot travel in one byte
    EXPECT_EQ(RunRegisterBatch(handle, 1, ops), kBatchTooLarge);
    EXPECT_EQ(device.Batches().size(), 1u);
}

TEST(SetWriteOp, ConvertsByDataType) {
    struct Case {
        int32_t type;
        double value;
        uint32_t expected;  // the first stored value, as its type's view shows it
    };
    // Fractions are cut off, not rounded, and the integer then keeps its low bits: 300 becomes 44
    // as a byte, 70000 becomes 4464 and -1 becomes 0xFFFF. 3000000000 is above the signed 32-bit
    // range, so a conversion through int32_t would not do.
    const Case cases[] = {
        {Raw, 300.7, 300 & 0xFF}, {UInt16, 70000.9, 70000 & 0xFFFF},
        {UInt16, -1.5, 0xFFFF},   {UInt32, 3000000000.0, 3000000000u},
        {UInt32, 2.99, 2},
    };
    for (const Case& c : cases) {
        RegisterOp op;
        // Has to come before SetWriteOp, which sets the view pointers checked below. Clearing
        // afterwards would wipe them.
        std::memset(&op, 0, sizeof op);
        SetWriteOp(&op, 49000, 2, c.type, c.value);
        EXPECT_EQ(op.access, RegisterWrite);
        EXPECT_EQ(op.address, 49000);
        // Fatal checks, because the next step reads through these pointers.
        ASSERT_EQ(op.asU16, reinterpret_cast<uint16_t*>(op.data));
        ASSERT_EQ(op.asFloat, reinterpret_cast<float*>(op.data));
        uint32_t stored = c.type == Raw ? op.data[0] : c.type == UInt16 ? op.asU16[0] : op.asU32[0];
        EXPECT_EQ(stored, c.expected) << "type " << c.type << " value " << c.value;
    }
    RegisterOp op;
    SetWriteOp(&op, 0, 2, Float32, 0.1);
    EXPECT_EQ(op.asFloat[0], 0.1f);
}

TEST_F(BatchTest, HelpersSendOneBatchEach) {
    ASSERT_EQ(WriteU16(handle, 2000, 0xBEEF), 0);
    ASSERT_EQ(WriteU32(handle, 2010, 0x11223344), 0);
    ASSERT_EQ(WriteFloat(handle, 2020, -2.5f), 0);
    ASSERT_EQ(SetReg2005(handle, 1), 0);
    ASSERT_EQ(device.Batches().size(), 4u);
    EXPECT_EQ(device.registers[2000], 0xBEEF);
    EXPECT_EQ(device.Register32(2010), 0x11223344u);
    EXPECT_EQ(device.Register32(2020), 0xC0200000u);
    EXPECT_EQ(device.registers[2005], 1);
    // SetReg2005 sent the fourth batch, and it must touch one register only, leaving 2006 alone.
    EXPECT_EQ(device.Batches()[3]->frames.at(0).count, 1);
}

TEST_F(BatchTest, ConfigureAnalogInputWritesFourRegistersInOrder) {
    ASSERT_EQ(ConfigureAnalogInput(handle, 3, 2, 5, 199, 1000), 0);
    ASSERT_EQ(device.Batches().size(), 1u);
    const auto& frames = device.Batches()[0]->frames;
    ASSERT_EQ(frames.size(), 4u);
    // Input 3 selects the registers. Float settings take two registers per input, so 40000 + 2 * 3
    // = 40006 and 42006, while 16-bit settings take one, giving 41503 and 41003.
    const uint16_t addresses[4] = {40006, 41503, 42006, 41003};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(frames[i].address, addresses[i]);
    float range;
    uint32_t bits = device.Register32(40006);
    // Copies the bits into a float, since converting the integer would give its numeric value
    // instead.
    std::memcpy(&range, &bits, sizeof range);
    EXPECT_EQ(range, 0.09f);
    EXPECT_EQ(device.registers[41503], 5);
    EXPECT_EQ(device.Register32(42006), 0x447A0000u);  // 1000.0f
    EXPECT_EQ(device.registers[41003], 199);
}

TEST_F(BatchTest, RangeCodesMapToTheirLimits) {
    const float limits[4] = {9.9f, 0.9f, 0.09f, 0.009f};
    for (int code = 0; code < 4; ++code) {
        // Input 0 puts the limit in register 40000. Each pass overwrites it, so the value is
        // checked before the next code is tried.
        ASSERT_EQ(ConfigureAnalogInput(handle, 0, code, 0, 199, 0), 0);
        uint32_t bits = device.Register32(40000);
        float range;
        std::memcpy(&range, &bits, sizeof range);
        EXPECT_EQ(range, limits[code]) << code;
    }
}

}  // namespace
