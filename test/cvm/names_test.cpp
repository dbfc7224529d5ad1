// Single-register and name calls: the register map, the data types, and error positions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cvm/cvm.h"
#include "test/cvm/script_device.h"

using namespace testing_cvm;

namespace {

// The device answers from a register array that the test shares with it. Tests put values there
// for the library to read and look there for what it wrote, while the request log shows what was
// sent.
class NamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        (*registers)[60000] = 0x4100;  // 8.0f, an M5
        device.Plug(CVM_ctUSB, "names-unit");
        ASSERT_EQ(CVM_OpenS("CVM_dtM5", "CVM_ctUSB", "names-unit", &handle), 0);
    }
    void TearDown() override { CVM_Close(handle); }
    // Address and count of the last request.
    std::pair<int, int> LastAccess() {
        // Holds for a register access, where the address and the count follow the function byte at
        // offset 7, high byte first.
        Bytes r = device.Requests().back();
        return {r[8] << 8 | r[9], r[10] << 8 | r[11]};
    }
    // Declared before the device because the device's initializer uses it, and members are built
    // in order of declaration. Its 65536 entries cover each 16-bit address.
    std::shared_ptr<std::vector<uint16_t>> registers = std::make_shared<std::vector<uint16_t>>(65536, 0);
    ScriptDevice device{RegisterSpace(registers)};
    int32_t handle = 0;
};

TEST_F(NamesTest, NamesReachTheirRegisters) {
    struct Case {
        const char* name;
        int address;
        int count;
    };
    // Channels of two-register values lie two addresses apart, so AIN15 is at 15 * 2 = 30 and
    // AIN7_BINARY_CAPTURE at 50100 + 14. One-register values lie one apart: AIN3_NEGATIVE_CH is at
    // 41000 + 3.
    const Case cases[] = {
        {"PRODUCT_ID", 60000, 2},
        {"SERIAL_NUMBER", 60028, 2},
        {"FIRMWARE_VERSION", 60004, 2},
        {"STREAM_ENABLE", 4990, 2},
        {"AIN0", 0, 2},
        {"AIN15", 30, 2},
        {"AIN0_RANGE", 40000, 2},
        {"AIN7_RANGE", 40014, 2},
        {"AIN3_NEGATIVE_CH", 41003, 1},
        {"AIN0_RESOLUTION_INDEX", 41500, 1},
        {"AIN2_SETTLING_US", 42004, 2},
        {"AIN0_BINARY", 50000, 2},
        {"AIN1_BINARY_CAPTURE", 50102, 2},
        {"AIN7_BINARY_CAPTURE", 50114, 2},
        {"DAC0", 1000, 2},
        {"DAC1", 1002, 2},
        {"DAC0_BINARY", 51000, 2},
    };
    for (const Case& c : cases) {
        double value = -1;
        ASSERT_EQ(CVM_eReadName(handle, c.name, &value), 0) << c.name;
        EXPECT_EQ(LastAccess(), std::make_pair(c.address, c.count)) << c.name;
    }
    double product = 0;
    ASSERT_EQ(CVM_eReadName(handle, "PRODUCT_ID", &product), 0);
    EXPECT_EQ(product, 8.0);
}

TEST_F(NamesTest, UnknownNamesAreRefusedUnsent) {
    size_t before = device.Requests().size();
    // Near misses: a channel past the last, a leading zero, lower case, a letter too many, a
    // missing number, a missing last letter. A match by prefix or a loose number parse would let
    // some of them through.
    for (const char* name : {"AIN16", "AIN07", "ain0", "AIN0_RANGEX", "AIN", "", "DAC2", "AIN1_BINARY_CAPTUR"}) {
        double value = 0;
        EXPECT_EQ(CVM_eReadName(handle, name, &value), CVM_ERR_UNKNOWN_NAME) << name;
        EXPECT_EQ(CVM_eWriteName(handle, name, 1.0), CVM_ERR_UNKNOWN_NAME) << name;
    }
    EXPECT_EQ(device.Requests().size(), before);
}

TEST_F(NamesTest, WritesConvertByTheRegistersType) {
    ASSERT_EQ(CVM_eWriteName(handle, "AIN3_RANGE", 0.09), 0);
    // The range lies at 40000 + 3 * 2 = 40006 with its high half first; the joined bits are copied
    // into a float to compare with the rounded 0.09f.
    uint32_t bits = static_cast<uint32_t>((*registers)[40006]) << 16 | (*registers)[40007];
    float range;
    std::memcpy(&range, &bits, sizeof range);
    EXPECT_EQ(range, 0.09f);
    ASSERT_EQ(CVM_eWriteName(handle, "STREAM_ENABLE", 0), 0);
    ASSERT_EQ(CVM_eWriteName(handle, "AIN3_NEGATIVE_CH", 199), 0);
    EXPECT_EQ((*registers)[41003], 199);
    ASSERT_EQ(CVM_eWriteAddress(handle, 43712, CVM_FLOAT32, 100.0), 0);
    EXPECT_EQ((*registers)[43712], 0x42C8);  // 100.0f, high half first
}

TEST_F(NamesTest, AddressCallsDecodeEveryType) {
    (*registers)[100] = 0xFFFF;
    (*registers)[101] = 0xFFFE;
    double value = 0;
    ASSERT_EQ(CVM_eReadAddress(handle, 100, CVM_UINT16, &value), 0);
    EXPECT_EQ(value, 65535.0);
    // The same two registers hold 0xFFFFFFFE, which is 4294967294 unsigned and -2 signed; the
    // 16-bit read above took the first register alone.
    ASSERT_EQ(CVM_eReadAddress(handle, 100, CVM_UINT32, &value), 0);
    EXPECT_EQ(value, 4294967294.0);
    ASSERT_EQ(CVM_eReadAddress(handle, 100, CVM_INT32, &value), 0);
    EXPECT_EQ(value, -2.0);
    // The fraction is cut toward zero: -3.7 is stored as -3, not rounded to -4.
    ASSERT_EQ(CVM_eWriteAddress(handle, 200, CVM_INT32, -3.7), 0);
    ASSERT_EQ(CVM_eReadAddress(handle, 200, CVM_INT32, &value), 0);
    EXPECT_EQ(value, -3.0);
    // A float holds -1.5 exactly, so the value comes back equal.
    ASSERT_EQ(CVM_eWriteAddress(handle, 300, CVM_FLOAT32, -1.5), 0);
    ASSERT_EQ(CVM_eReadAddress(handle, 300, CVM_FLOAT32, &value), 0);
    EXPECT_EQ(value, -1.5);
}

TEST_F(NamesTest, ValuesWithoutAFormInTheTypeAreRefused) {
    size_t before = device.Requests().size();
    // One past the largest 16-bit value. The next lines try a negative for an unsigned type, a
    // value that is no number, a type code that is refused and an address above 65535.
    EXPECT_EQ(CVM_eWriteAddress(handle, 10, CVM_UINT16, 65536.0), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_eWriteAddress(handle, 10, CVM_UINT32, -1.0), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_eWriteAddress(handle, 10, CVM_INT32, NAN), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_eWriteAddress(handle, 10, 4, 1.0), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_eWriteAddress(handle, 70000, CVM_UINT16, 1.0), CVM_ERR_INVALID_ARGUMENT);
    double value = 0;
    EXPECT_EQ(CVM_eReadAddress(handle, -1, CVM_UINT16, &value), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_eReadAddress(handle, 10, CVM_UINT16, nullptr), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_eReadName(handle, nullptr, &value), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(device.Requests().size(), before);
}

TEST_F(NamesTest, ReadNamesFillsInOrderAndPointsAtTheFailingName) {
    // The captures are two registers wide with the high half first, so a small number goes into
    // the second one: channel 3 gets 13 at 50107.
    for (int n = 0; n < 8; ++n) (*registers)[50100 + 2 * n + 1] = static_cast<uint16_t>(10 + n);
    const char* names[8] = {"AIN0_BINARY_CAPTURE", "AIN1_BINARY_CAPTURE", "AIN2_BINARY_CAPTURE", "AIN3_BINARY_CAPTURE",
                            "AIN4_BINARY_CAPTURE", "AIN5_BINARY_CAPTURE", "AIN6_BINARY_CAPTURE", "AIN7_BINARY_CAPTURE"};
    double values[8] = {};
    int32_t errorAddress = -1;
    ASSERT_EQ(CVM_eReadNames(handle, 8, names, values, &errorAddress), 0);
    for (int n = 0; n < 8; ++n) EXPECT_EQ(values[n], 10.0 + n);

    names[5] = "AIN5_NO_SUCH";
    size_t sent = device.Requests().size();
    // The marker shows that the names are resolved before any value is stored, even those ahead of
    // the bad one.
    values[0] = -1;
    EXPECT_EQ(CVM_eReadNames(handle, 8, names, values, &errorAddress), CVM_ERR_UNKNOWN_NAME);
    // Despite its name the argument receives the position in the list of names, here 5, and not a
    // register address.
    EXPECT_EQ(errorAddress, 5);
    EXPECT_EQ(device.Requests().size(), sent);  // a bad name reads nothing
    EXPECT_EQ(values[0], -1);

    names[5] = "AIN5_BINARY_CAPTURE";
    // The device refuses register 50107, and the library has to trace that back to the name
    // covering 50106 and 50107, which is at position 3.
    device.SetResponder(RegisterSpace(registers, 50107));  // the second half of AIN3_BINARY_CAPTURE
    EXPECT_EQ(CVM_eReadNames(handle, 8, names, values, &errorAddress), CVM_ERR_ADDRESS_OUT_OF_RANGE);
    EXPECT_EQ(errorAddress, 3);
    EXPECT_EQ(CVM_eReadNames(handle, -1, names, values, &errorAddress), CVM_ERR_INVALID_ARGUMENT);
}

TEST_F(NamesTest, ManyNamesTravelInFewRequests) {
    // The same name may appear many times, and each entry gets its own value. The different last
    // name checks that the results stay in step with the list up to its end.
    std::vector<const char*> names(100, "AIN0_RESOLUTION_INDEX");
    names[99] = "PRODUCT_ID";
    (*registers)[41500] = 4;
    std::vector<double> values(100, 0);
    size_t sent = device.Requests().size();
    int32_t errorAddress = -1;
    ASSERT_EQ(CVM_eReadNames(handle, 100, names.data(), values.data(), &errorAddress), 0);
    EXPECT_EQ(values[0], 4.0);
    EXPECT_EQ(values[98], 4.0);
    EXPECT_EQ(values[99], 8.0);
    EXPECT_LE(device.Requests().size() - sent, 2u);
}

TEST_F(NamesTest, ShortRegisterReplyIsMalformed) {
    // The reply's byte count of 2 agrees with its data, but a 32-bit value needs two registers, or
    // four bytes.
    device.SetResponder([](const Bytes& r) { return Action{Action::Reply, ReplyTo(r, 3, {2, 0, 1})}; });
    double value = 0;
    EXPECT_EQ(CVM_eReadAddress(handle, 5, CVM_UINT32, &value), CVM_ERR_REPLY_MALFORMED);
    // The reply to a write repeats the address and the count. The count of 2 is right here, and 9
    // stands where 5 was written.
    device.SetResponder([](const Bytes& r) { return Action{Action::Reply, ReplyTo(r, 16, {0, 9, 0, 2})}; });
    EXPECT_EQ(CVM_eWriteAddress(handle, 5, CVM_UINT32, 1), CVM_ERR_REPLY_MALFORMED);  // echo of another address
}

}  // namespace
