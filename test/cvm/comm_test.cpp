// The feedback call over every transport: what goes out, and every way a reply can be wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cvm/cvm.h"
#include "cvm/cvm_inprocess.h"
#include "test/cvm/script_device.h"
#include "test/support/temp_folder.h"

using namespace testing_cvm;

namespace {

enum class Via { InProcess, Unix, Tcp };

// GoogleTest appends this to the test names, so it has to be unique for each transport and free of
// spaces and punctuation.
std::string ViaName(const ::testing::TestParamInfo<Via>& info) {
    return info.param == Via::InProcess ? "InProcess" : info.param == Via::Unix ? "Unix" : "Tcp";
}

// A write of one register, then reads of two and one: six data bytes expected back.
void FillRequest(uint8_t* request) {
    std::memset(request, 0, CVM_FEEDBACK_BUFFER_SIZE);
    // A frame is the operation, a two-byte address, a register count and, for a write, the data:
    // 0x1234 goes to register 10, then two registers are read from 20 and one from 30.
    const uint8_t frames[] = {1, 0, 10, 1, 0x12, 0x34, 0, 0, 20, 2, 0, 0, 30, 1};
    // The length counts the two bytes at offsets 6 and 7 as well as the frames: 2 + 14 = 16. The
    // whole request is thus 6 + 16 = 22 bytes, the end used in the comparisons below.
    request[5] = static_cast<uint8_t>(2 + sizeof frames);
    request[7] = 76;
    std::memcpy(request + 8, frames, sizeof frames);
}

const Bytes kGoodData = {1, 2, 3, 4, 5, 6};

// Runs each test against a scripted device on one transport. The device gives kGoodData until
// Answer puts another responder in its place; opening the handle already costs one request, which
// tests that count requests must allow for.
class CommTest : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override {
        setenv("CVM_USB_BUS", bus.Path().c_str(), 1);
        // A short limit keeps the cases with a silent device quick.
        setenv("CVM_TIMEOUT_MS", "150", 1);
        // The environment outlives a test, so a port left by an earlier TCP run is cleared here.
        unsetenv("CVM_TCP_PORT");
        switch (GetParam()) {
            case Via::InProcess:
                device.Plug(CVM_ctUSB, "scripted");
                ASSERT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "scripted", &handle), 0);
                break;
            case Via::Unix:
                device.ServeUnix(bus.Path() + "/scripted");
                ASSERT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "scripted", &handle), 0);
                break;
            case Via::Tcp:
                // The device reports the port it serves on, and CVM_OpenS takes just the address,
                // so the port travels through the environment.
                setenv("CVM_TCP_PORT", std::to_string(device.ServeTcp()).c_str(), 1);
                ASSERT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctTCP", "127.0.0.1", &handle), 0);
                break;
        }
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, and then the handle may still be 0. Closing must
        // succeed also after a test that lost its connection.
        if (handle != 0) { EXPECT_EQ(CVM_Close(handle), 0); }
    }
    void Answer(Responder responder) { device.SetResponder(WithProduct(7, std::move(responder))); }
    // The request is filled in afresh for each call because a good reply overwrites it.
    int32_t Send() {
        FillRequest(buffer);
        return CVM_MBFBComm(handle, 0, buffer, &errorAddress);
    }

    // Members are destroyed in reverse order, so the device goes before the folder that holds its
    // socket.
    support::TempFolder bus{"cvmtest"};
    ScriptDevice device{WithProduct(7, FeedbackData(kGoodData))};
    int32_t handle = 0;
    uint8_t buffer[CVM_FEEDBACK_BUFFER_SIZE];
    int32_t errorAddress = -1;
};

TEST_P(CommTest, GoodReplyIsWrittenOverTheRequest) {
    ASSERT_EQ(Send(), 0);
    EXPECT_EQ(buffer[7], 76);
    EXPECT_EQ(Bytes(buffer + 8, buffer + 14), kGoodData);
    uint8_t expected[CVM_FEEDBACK_BUFFER_SIZE];
    FillRequest(expected);
    // Nothing is copied past what the reply carried.
    EXPECT_EQ(Bytes(buffer + 14, buffer + 22), Bytes(expected + 14, expected + 22));
    auto requests = device.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The comparison starts at offset 2 because the first two bytes carry the transaction id,
    // which differs from what the caller passed in.
    EXPECT_EQ(Bytes(requests[1].begin() + 2, requests[1].end()), Bytes(expected + 2, expected + 22));
    EXPECT_NE(Bytes(requests[0].begin(), requests[0].begin() + 2), Bytes(requests[1].begin(), requests[1].begin() + 2))
        << "each request gets its own transaction id";
}

// A row builds its reply from the request received, since a reply has to carry that request's
// transaction id; the named defect is then what sets it apart from a good one.
struct BadReply {
    const char* what;
    std::function<Action(const Bytes&)> make;
    int32_t code;
};

Action Reply(Bytes bytes) { return {Action::Reply, std::move(bytes)}; }

const BadReply kBadReplies[] = {
    {"short data",
     [](const Bytes& r) {
         // The frame is consistent in itself; it is wrong only against the request, which asked
         // for three registers, or six bytes. The eight bytes of the next row fail in the same
         // way.
         return Reply(ReplyTo(r, 76, {1, 2, 3, 4}));
     },
     CVM_ERR_REPLY_MALFORMED},
    {"long data",
     [](const Bytes& r) {
         return Reply(ReplyTo(r, 76, {1, 2, 3, 4, 5, 6, 7, 8}));
     },
     CVM_ERR_REPLY_MALFORMED},
    {"bytes after the frame",
     [](const Bytes& r) {
         Bytes b = ReplyTo(r, 76, kGoodData);
         b.insert(b.end(), {9, 9, 9});
         return Reply(b);
     },
     CVM_ERR_REPLY_MALFORMED},
    {"other transaction",
     [](const Bytes& r) {
         Bytes b = ReplyTo(r, 76, kGoodData);
         // XOR with a nonzero value changes the byte whatever id the request had, which a fixed
         // value could not promise.
         b[1] ^= 0x5A;
         return Reply(b);
     },
     CVM_ERR_REPLY_MALFORMED},
    {"protocol not zero",
     [](const Bytes& r) {
         Bytes b = ReplyTo(r, 76, kGoodData);
         b[3] = 1;
         return Reply(b);
     },
     CVM_ERR_REPLY_MALFORMED},
    {"other function", [](const Bytes& r) { return Reply(ReplyTo(r, 3, kGoodData)); }, CVM_ERR_REPLY_MALFORMED},
    {"length below two",
     [](const Bytes& r) {
         Bytes b = ReplyTo(r, 76, {});
         // An empty reply is 8 bytes with length 2. Length 1 and one byte less still agree with
         // each other, but the function byte is gone.
         b[5] = 1;
         b.pop_back();
         return Reply(b);
     },
     CVM_ERR_REPLY_MALFORMED},
    {"length beyond the buffer",
     [](const Bytes& r) {
         Bytes b = ReplyTo(r, 76, Bytes(1540, 0));
         return Reply(b);
     },
     CVM_ERR_REPLY_MALFORMED},
    {"frame cut off",
     [](const Bytes& r) {
         Bytes b = ReplyTo(r, 76, kGoodData);
         // The length still promises 2 + 6 = 8 bytes after the first six, and four arrive. The
         // expected code is malformed, not timeout, on the socket transports too.
         b.resize(10);
         return Reply(b);
     },
     CVM_ERR_REPLY_MALFORMED},
    {"header cut off",
     [](const Bytes& r) {
         Bytes b = ReplyTo(r, 76, kGoodData);
         // Four bytes end before the length field at offsets 4 and 5, so the size of the frame
         // cannot be known.
         b.resize(4);
         return Reply(b);
     },
     CVM_ERR_REPLY_MALFORMED},
    {"exception saying success",
     [](const Bytes& r) {
         // The 0x80 bit marks an exception, whose data is a two-byte code and a two-byte address.
         // Code 0 passed on as it stands would look like success to the caller.
         return Reply(ReplyTo(r, 76 | 0x80, {0, 0, 0, 1}));
     },
     CVM_ERR_REPLY_MALFORMED},
    {"exception too short",
     [](const Bytes& r) {
         // Two bytes match neither form of exception: the device's own has four, the standard one
         // tested further down has one.
         return Reply(ReplyTo(r, 76 | 0x80, {0x08, 0xFD}));
     },
     CVM_ERR_REPLY_MALFORMED},
    {"silence",
     [](const Bytes&) {
         return Action{Action::Silent, {}};
     },
     CVM_ERR_TIMEOUT},
};

TEST_P(CommTest, BadRepliesAreRefusedAndLeaveTheBuffer) {
    for (const BadReply& bad : kBadReplies) {
        SCOPED_TRACE(bad.what);
        Answer(bad.make);
        FillRequest(buffer);
        uint8_t before[CVM_FEEDBACK_BUFFER_SIZE];
        std::memcpy(before, buffer, sizeof before);
        EXPECT_EQ(CVM_MBFBComm(handle, 0, buffer, &errorAddress), bad.code);
        // The whole buffer is compared, so a refused reply must leave even the caller's
        // transaction id bytes as they were.
        EXPECT_EQ(std::memcmp(before, buffer, sizeof before), 0);
        // The handle recovers: the next request gets its own reply.
        Answer(FeedbackData(kGoodData));
        ASSERT_EQ(Send(), 0);
        EXPECT_EQ(Bytes(buffer + 8, buffer + 14), kGoodData);
    }
}

TEST_P(CommTest, ExceptionReplyGivesTheDeviceCodeAndAddress) {
    // The code is 0x08FD and the address 0xF17C = 61820, both high byte first.
    Answer([](const Bytes& r) { return Reply(ReplyTo(r, 76 | 0x80, {0x08, 0xFD, 0xF1, 0x7C})); });
    EXPECT_EQ(Send(), CVM_ERR_ADDRESS_OUT_OF_RANGE);
    EXPECT_EQ(errorAddress, 61820);
    Answer([](const Bytes& r) { return Reply(ReplyTo(r, 76 | 0x80, {0x09, 0x36, 0xF1, 0x74})); });
    EXPECT_EQ(Send(), CVM_FLASH_READ_RESTART);
    EXPECT_EQ(errorAddress, 61812);
}

// A standard peer's one-byte exception: a device error, the connection kept as it is.
TEST_P(CommTest, StandardExceptionReadsAsTheNearestDeviceCode) {
    // Codes 1, 2 and 6 have a counterpart of their own; the other three listed share the general
    // device exception.
    const struct {
        uint8_t code;
        int32_t mapped;
    } kCodes[] = {{1, CVM_ERR_ILLEGAL_FUNCTION}, {2, CVM_ERR_ADDRESS_OUT_OF_RANGE}, {6, CVM_ERR_DEVICE_BUSY},
                  {3, CVM_ERR_DEVICE_EXCEPTION}, {4, CVM_ERR_DEVICE_EXCEPTION},     {0x0B, CVM_ERR_DEVICE_EXCEPTION}};
    int connections = device.Connections();
    for (const auto& c : kCodes) {
        SCOPED_TRACE(int(c.code));
        Answer([code = c.code](const Bytes& r) { return Reply(ReplyTo(r, 76 | 0x80, {code})); });
        // The marker is set again for each code, so an address written by the call would show.
        errorAddress = -1;
        EXPECT_EQ(Send(), c.mapped);
        EXPECT_EQ(errorAddress, -1) << "a standard exception names no address";
        Answer(FeedbackData(kGoodData));
        ASSERT_EQ(Send(), 0);
        EXPECT_EQ(Bytes(buffer + 8, buffer + 14), kGoodData);
    }
    EXPECT_EQ(device.Connections(), connections) << "no reconnect";
}

TEST_P(CommTest, NeverAnsweringTimesOutWithinTheSetting) {
    Answer([](const Bytes&) { return Action{Action::Silent, {}}; });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(), CVM_ERR_TIMEOUT);
    EXPECT_EQ(Send(), CVM_ERR_TIMEOUT);
    // A loose bound: the point is that the call comes back at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A reply that arrives after its request timed out must not be taken for the next one's.
TEST_P(CommTest, LateReplyIsNotTakenForTheNextRequest) {
    // The late reply has the right function and the right six bytes of data, so its content alone
    // would pass as the next answer. Its distinct bytes would then turn up in the buffer.
    Answer([](const Bytes& r) { return Action{Action::Late, ReplyTo(r, 76, {0xBA, 0xD0, 0xBA, 0xD0, 0xBA, 0xD0})}; });
    EXPECT_EQ(Send(), CVM_ERR_TIMEOUT);
    Answer(FeedbackData(kGoodData));
    ASSERT_EQ(Send(), 0);
    EXPECT_EQ(Bytes(buffer + 8, buffer + 14), kGoodData);
}

TEST_P(CommTest, DroppedConnectionIsLostForGood) {
    Answer([](const Bytes& r) {
        Bytes half = ReplyTo(r, 76, kGoodData);
        // Nine bytes are the 8 before the data and one data byte; then the line closes. A frame
        // cut short on an open line is merely malformed and the handle recovers, while here the
        // handle is finished.
        half.resize(9);
        return Action{Action::Drop, half};
    });
    EXPECT_EQ(Send(), CVM_ERR_CONNECTION_LOST);
    Answer(FeedbackData(kGoodData));
    // The device would answer properly now, so the error shows that the handle does not reconnect
    // by itself. The register call below must report the same loss.
    EXPECT_EQ(Send(), CVM_ERR_CONNECTION_LOST);
    double value = 0;
    EXPECT_EQ(CVM_eReadAddress(handle, 0, CVM_UINT16, &value), CVM_ERR_CONNECTION_LOST);
}

TEST_P(CommTest, MalformedRequestsAreRefusedUnsent) {
    struct Case {
        const char* what;
        uint8_t lengthHigh, lengthLow;
        uint8_t function;
    };
    // Each row changes one property of a good request. Length 18 leaves 16 bytes for frames: the
    // 14 real ones and two zeros, which begin a read frame that needs four.
    const Case cases[] = {
        {"length 1", 0, 1, 76},
        {"length 1531", 0x05, 0xFB, 76},
        {"frames longer than the length", 0, 18, 76},  // cuts the last read frame in half
        {"not a feedback request", 0, 16, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FillRequest(buffer);
        buffer[4] = c.lengthHigh;
        buffer[5] = c.lengthLow;
        buffer[7] = c.function;
        EXPECT_EQ(CVM_MBFBComm(handle, 0, buffer, &errorAddress), CVM_ERR_INVALID_ARGUMENT);
    }
    EXPECT_EQ(CVM_MBFBComm(handle, 0, nullptr, &errorAddress), CVM_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(device.Requests().size(), 1u);  // only the identification read went out
}

TEST_P(CommTest, ZeroOperationRequestIsAnEmptyExchange) {
    Answer(FeedbackData({}));
    // With no frames the length is 2 and the request ends after the function byte, 8 bytes in
    // total.
    std::memset(buffer, 0, sizeof buffer);
    buffer[5] = 2;
    buffer[7] = 76;
    EXPECT_EQ(CVM_MBFBComm(handle, 0, buffer, &errorAddress), 0);
    EXPECT_EQ(device.Requests().back().size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Transports, CommTest, ::testing::Values(Via::InProcess, Via::Unix, Via::Tcp), ViaName);

TEST(InProcess, UnplugLosesTheConnection) {
    ScriptDevice device(WithProduct(8, FeedbackData({})));
    device.Plug(CVM_ctUSB, "unplugged-unit");
    int32_t handle = 0;
    ASSERT_EQ(CVM_OpenS("CVM_dtM5", "CVM_ctUSB", "unplugged-unit", &handle), 0);
    ASSERT_EQ(CVM_UnplugInProcess(CVM_ctUSB, "unplugged-unit"), 0);
    // This is the smallest valid request, so the error comes from the lost connection and not from
    // a check of the arguments.
    uint8_t buffer[CVM_FEEDBACK_BUFFER_SIZE] = {0, 0, 0, 0, 0, 2, 0, 76};
    int32_t errorAddress = 0;
    EXPECT_EQ(CVM_MBFBComm(handle, 0, buffer, &errorAddress), CVM_ERR_CONNECTION_LOST);
    EXPECT_EQ(CVM_Close(handle), 0);
    EXPECT_EQ(CVM_PlugInProcess(CVM_ctUSB, nullptr, nullptr, nullptr), CVM_ERR_INVALID_ARGUMENT);
}

}  // namespace
