// Streaming: the start request's bytes, reads of a whole block, the warning code, the state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "cvm/cvm.h"
#include "test/cvm/script_device.h"
#include "test/support/temp_folder.h"

using namespace testing_cvm;

namespace {

Bytes Float(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits)};
}

// A unit that streams `values` values per read: value i of read k is k * 1000 + i.
struct StreamUnit {
    uint16_t warning = 0;
    float grantedRate = 1000.0f;
    int reads = 0;
    int valuesOverride = -1;  // answer with another count than the read asks for

    Action operator()(const Bytes& r) {
        switch (r[7]) {
            case 65: {
                Bytes data = Float(grantedRate);
                data.push_back(static_cast<uint8_t>(warning >> 8));
                data.push_back(static_cast<uint8_t>(warning));
                scansPerRead = r[8] << 8 | r[9];
                channels = r[14];
                return {Action::Reply, ReplyTo(r, 65, data)};
            }
            case 66: {
                int values = valuesOverride >= 0 ? valuesOverride : scansPerRead * channels;
                Bytes data{0, 0, 0, 7, static_cast<uint8_t>(values >> 8), static_cast<uint8_t>(values)};
                for (int i = 0; i < values; ++i) {
                    Bytes f = Float(static_cast<float>(reads * 1000 + i));
                    data.insert(data.end(), f.begin(), f.end());
                }
                ++reads;
                return {Action::Reply, ReplyTo(r, 66, data)};
            }
            case 67: return {Action::Reply, ReplyTo(r, 67, {})};
        }
        return {Action::Reply, ReplyTo(r, static_cast<uint8_t>(r[7] | 0x80), {0x08, 0xFE, 0, 0})};
    }
    int scansPerRead = 0;
    int channels = 0;
};

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CVM_USB_BUS", bus.Path().c_str(), 1);
        setenv("CVM_TIMEOUT_MS", "2000", 1);
        device.ServeUnix(bus.Path() + "/streamer");
        ASSERT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "CVM_idANY", &handle), 0);
    }
    void TearDown() override { CVM_Close(handle); }
    void Use(std::shared_ptr<StreamUnit> unit) {
        device.SetResponder(WithProduct(7, [unit](const Bytes& r) { return (*unit)(r); }));
    }
    support::TempFolder bus{"cvmtest"};
    ScriptDevice device{WithProduct(7, nullptr)};
    int32_t handle = 0;
    const int32_t addresses[4] = {0, 2, 4, 30};
};

TEST_F(StreamTest, StartsReadsWholeBlocksAndStops) {
    auto unit = std::make_shared<StreamUnit>();
    unit->grantedRate = 1000.0f;
    Use(unit);
    double rate = 1000.0;
    ASSERT_EQ(CVM_eStreamStart(handle, 100, 4, addresses, &rate), 0);
    const Bytes start = device.Requests().back();
    const Bytes expectedStart = {0, 100, 0x44, 0x7A, 0, 0, 4, 0, 0, 0, 2, 0, 4, 0, 30};
    EXPECT_EQ(Bytes(start.begin() + 8, start.end()), expectedStart);

    std::vector<double> data(400);
    int32_t deviceBacklog = -1, libraryBacklog = -1;
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(CVM_eStreamRead(handle, data.data(), &deviceBacklog, &libraryBacklog), 0);
        EXPECT_EQ(data[0], k * 1000.0);
        EXPECT_EQ(data[399], k * 1000.0 + 399);  // 400 values: a reply longer than a feedback frame
    }
    EXPECT_EQ(deviceBacklog, 7);
    EXPECT_EQ(libraryBacklog, 0);
    EXPECT_EQ(CVM_eStreamStop(handle), 0);
    EXPECT_EQ(CVM_eStreamRead(handle, data.data(), &deviceBacklog, &libraryBacklog), CVM_ERR_STREAM_NOT_RUNNING);
}

TEST_F(StreamTest, WarningIsPassedBackAndTheGrantedRateWritten) {
    auto unit = std::make_shared<StreamUnit>();
    unit->warning = CVM_STREAM_STARTED_WITH_WARNING;
    unit->grantedRate = 987.5f;
    Use(unit);
    double rate = 1000.0;
    EXPECT_EQ(CVM_eStreamStart(handle, 10, 2, addresses, &rate), CVM_STREAM_STARTED_WITH_WARNING);
    EXPECT_EQ(rate, 987.5);
    std::vector<double> data(20);
    int32_t a = 0, b = 0;
    EXPECT_EQ(CVM_eStreamRead(handle, data.data(), &a, &b), 0);  // it did start
}

TEST_F(StreamTest, CloseStopsARunningStream) {
    Use(std::make_shared<StreamUnit>());
    double rate = 1000.0;
    ASSERT_EQ(CVM_eStreamStart(handle, 10, 2, addresses, &rate), 0);
    ASSERT_EQ(CVM_Close(handle), 0);
    EXPECT_EQ(device.Requests().back()[7], 67);
    handle = 0;
}

TEST_F(StreamTest, ReadBeforeStartIsRefusedUnsent) {
    Use(std::make_shared<StreamUnit>());
    size_t before = device.Requests().size();
    double data[4];
    int32_t a = 0, b = 0;
    EXPECT_EQ(CVM_eStreamRead(handle, data, &a, &b), CVM_ERR_STREAM_NOT_RUNNING);
    EXPECT_EQ(device.Requests().size(), before);
}

TEST_F(StreamTest, ReadOfTheWrongNumberOfValuesIsMalformed) {
    auto unit = std::make_shared<StreamUnit>();
    unit->valuesOverride = 39;
    Use(unit);
    double rate = 1000.0;
    ASSERT_EQ(CVM_eStreamStart(handle, 10, 4, addresses, &rate), 0);
    std::vector<double> data(40, -1.0);
    int32_t a = 0, b = 0;
    EXPECT_EQ(CVM_eStreamRead(handle, data.data(), &a, &b), CVM_ERR_REPLY_MALFORMED);
    EXPECT_EQ(data[0], -1.0);
}

TEST_F(StreamTest, BadStartArgumentsAreRefused) {
    Use(std::make_shared<StreamUnit>());
    double rate = 1000.0;
    double zero = 0.0;
    EXPECT_EQ(CVM_eStreamStart(handle, 0, 4, addresses, &rate), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_eStreamStart(handle, 100, 0, addresses, &rate), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_eStreamStart(handle, 100, 4, nullptr, &rate), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_eStreamStart(handle, 100, 4, addresses, &zero), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(CVM_eStreamStart(handle, 60000, 4, addresses, &rate), CVM_ERR_INVALID_ARGUMENT);
}

TEST_F(StreamTest, StopOfAUnitThatDoesNotStreamGivesItsCode) {
    device.SetResponder(WithProduct(7, [](const Bytes& r) {
        return Action{Action::Reply, ReplyTo(r, 67 | 0x80, {0x04, 0xD1, 0, 0})};
    }));
    EXPECT_EQ(CVM_eStreamStop(handle), CVM_ERR_STREAM_NOT_RUNNING);
}

}  // namespace
