/*
 * Checks how request frames are parsed, carried out and answered, down to the bytes of the reply.
 * Frames go through Serve when a decoded reply is enough, and through ServeFrame when the raw
 * bytes or the outcome matter. A malformed frame is refused before anything runs, while an
 * operation that fails midway leaves the earlier ones done. Other tests switch on faults in the
 * scenario, such as failures, dropped requests and delays, and the last sends pseudo-random frames
 * to show that replies stay well formed.
 */
#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace {

using namespace simtest;

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override { Make(sim::DefaultScenario(sim::Model::M4, true)); }
    // Tests that need another scenario call this again; it replaces both the device and the
    // session that SetUp made.
    void Make(const sim::Scenario& s) {
        device_ = MakeDevice(s, &clock_);
        session_ = {};
    }
    Reply Run(const Bytes& frame) { return Serve(*device_, session_, frame); }
    // Returns the reply bytes undecoded, and hands the outcome over when the caller asks for it.
    Bytes RawReply(const Bytes& frame, sim::FrameOutcome* outcome = nullptr) {
        Bytes reply;
        auto o = sim::ServeFrame(*device_, session_, frame.data(), uint32_t(frame.size()), &reply);
        if (outcome) *outcome = o;
        return reply;
    }

    platform::VirtualClock clock_;
    std::unique_ptr<sim::Device> device_;
    sim::Session session_;
};

TEST_F(FrameTest, IdentityFromTheScenario) {
    sim::Scenario s = sim::DefaultScenario(sim::Model::M5, false);
    s.identity.serial = 480012345;
    s.identity.firmware = 1.25f;
    s.identity.option1 = true;
    s.identity.sdCard = false;
    s.identity.flashChip = 74;
    s.identity.flashFlags = 0x40;
    s.identity.usbPacketSize = 64;
    // Presets set single registers by type: 2950 is 0x0B86 and takes one register, the float takes
    // two.
    s.registers = {{60090, sim::PresetType::UInt16, 2950}, {60052, sim::PresetType::Float32, 300.5}};
    Make(s);
    Reply r = Run(Batch()
                      .Read(60000, 2)
                      .Read(60004, 2)
                      .Read(60010, 2)
                      .Read(60028, 2)
                      .Read(60040, 2)
                      .Read(60100, 2)
                      .Read(49900, 2)
                      .Read(60090, 1)
                      .Read(60052, 2)
                      .Frame());
    ASSERT_FALSE(r.exception()) << r.code;
    // Eight of the reads take two registers and one takes a single register: 8 * 4 + 2 = 34 bytes.
    ASSERT_EQ(r.data.size(), 34u);
    // The model is reported as a float, 8 for the M5 and 7 for the M4.
    EXPECT_EQ(Be32(r.data, 0), sim::FloatBits(8.0f));
    EXPECT_EQ(Be32(r.data, 4), sim::FloatBits(1.25f));
    // The scenario has neither the pro edition nor an SD card, so the option's bit stands alone.
    EXPECT_EQ(Be32(r.data, 8), sim::kInstalledOption1);
    EXPECT_EQ(Be32(r.data, 12), 480012345u);
    EXPECT_EQ(Be32(r.data, 16), 74u);
    EXPECT_EQ(Be32(r.data, 20), 0x40u);
    // The packet size appears twice, once in each half of the 32-bit value.
    EXPECT_EQ(Be32(r.data, 24), (64u << 16) | 64u);
    EXPECT_EQ(r.data[28], 0x0B);
    EXPECT_EQ(r.data[29], 0x86);
    // Starts at offset 30 because the single-register read before it took two bytes, not four.
    EXPECT_EQ(Be32(r.data, 30), sim::FloatBits(300.5f));
    EXPECT_EQ(device_->BusName(), "m5-480012345");
}

TEST_F(FrameTest, ProEditionSetsBitZeroAndM4IsSeven) {
    Reply r = Run(Batch().Read(60000, 2).Read(60010, 2).Frame());
    ASSERT_EQ(r.data.size(), 8u);
    EXPECT_EQ(Be32(r.data, 0), sim::FloatBits(7.0f));
    // Uses the device from SetUp, whose default scenario is the pro edition and has an SD card.
    EXPECT_EQ(Be32(r.data, 4), sim::kInstalledPro | sim::kInstalledSdCard);
}

TEST_F(FrameTest, ReplyCarriesTheReadsAloneInOrder) {
    Bytes frame = Batch()
                      .WriteWords(20100, {0x1111, 0x2222})
                      .Read(20100, 2)
                      .WriteWords(20101, {0x3333})
                      .Read(20100, 2)
                      .Frame(0x1234);
    Bytes reply = RawReply(frame);
    // Eight bytes of head plus two reads of four bytes; the writes add nothing to the reply.
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(reply[0], 0x12);
    EXPECT_EQ(reply[1], 0x34);
    EXPECT_EQ(reply[7], 76);
    // The second write changes register 20101 alone, so the second read shows the old 0x1111
    // beside the new 0x3333. Running the writes first would make both reads equal.
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()), (Bytes{0x11, 0x11, 0x22, 0x22, 0x11, 0x11, 0x33, 0x33}));
    // No operations at all: an eight-byte reply with length 2.
    EXPECT_EQ(RawReply(Batch().Frame(7)), (Bytes{0, 7, 0, 0, 0, 2, 0, 76}));
}

TEST_F(FrameTest, SingleRegisterReadAndWrite) {
    // The body is the address 0x4E20 (20000), a register count of 2, a byte count of 4 and the
    // data. The reply repeats the address and count without the data.
    Reply w = Run(Batch::Request(1, 16, {0x4E, 0x20, 0, 2, 4, 0x41, 0x1E, 0x66, 0x66}));
    ASSERT_FALSE(w.exception()) << w.code;
    EXPECT_EQ(w.data, (Bytes{0x4E, 0x20, 0, 2}));
    Reply r = Run(Batch::Request(2, 3, {0x4E, 0x20, 0, 2}));
    ASSERT_FALSE(r.exception());
    // A read reply puts the byte count ahead of the data, unlike the function 76 replies, whose
    // data starts right after the function.
    EXPECT_EQ(r.data, (Bytes{4, 0x41, 0x1E, 0x66, 0x66}));
}

TEST_F(FrameTest, MalformedRequestsAreRefusedAndChangeNothing) {
    // function and code are what the reply must carry, with the exception bit already included in
    // function.
    struct Case {
        const char* what;
        Bytes frame;
        uint8_t function;
        uint16_t code;
    };
    Bytes truncatedWrite = Batch().WriteWords(20200, {1}).Frame();
    truncatedWrite.pop_back();
    // Lowered along with the frame, so the length field is right and the write operation itself is
    // what falls a byte short.
    truncatedWrite[5] -= 1;
    Bytes lengthLies = Batch().WriteWords(20200, {1}).Frame();
    // Here the frame is complete and only the length field is wrong, one more than the bytes
    // present.
    lengthLies[5] += 1;
    Bytes badProtocol = Batch().WriteWords(20200, {1}).Frame();
    badProtocol[3] = 1;
    // Refusals of the unit's own functions carry its device code; those of the standard
    // functions (3, 16, and any it does not know) a standard exception code.
    const Case cases[] = {
        {"no unit or function", {0, 1, 0, 0, 0, 1, 0}, 0x80, wire::kIllegalDataValue},
        {"write short of its data", truncatedWrite, 76 | 0x80, CVM_ERR_ILLEGAL_FRAME},
        {"length field longer than the frame", lengthLies, 76 | 0x80, CVM_ERR_ILLEGAL_FRAME},
        {"protocol not 0", badProtocol, 76 | 0x80, CVM_ERR_ILLEGAL_FRAME},
        {"frame head cut short", Batch::Request(1, 76, {1, 0x4E, 0xE8, 1, 0, 1, 0x4E, 0xE8}), 76 | 0x80,
         CVM_ERR_ILLEGAL_FRAME},
        {"frame kind 2", Batch::Request(1, 76, {2, 0x4E, 0xE8, 1, 0, 1}), 76 | 0x80, CVM_ERR_ILLEGAL_FRAME},
        {"count 0", Batch::Request(1, 76, {0, 0x4E, 0xE8, 0}), 76 | 0x80, CVM_ERR_ILLEGAL_FRAME},
        {"unknown function", Batch::Request(1, 99, {}), 99 | 0x80, wire::kIllegalFunction},
        {"function with the exception bit", Batch::Request(1, 0x83, {0, 0, 0, 1}), 0x83, wire::kIllegalDataValue},
        {"read of 0 registers", Batch::Request(1, 3, {0x4E, 0xE8, 0, 0}), 3 | 0x80, wire::kIllegalDataValue},
        {"read of 126 registers", Batch::Request(1, 3, {0x4E, 0xE8, 0, 126}), 3 | 0x80, wire::kIllegalDataValue},
        {"write whose byte count disagrees", Batch::Request(1, 16, {0x4E, 0xE8, 0, 1, 3, 0, 1}), 16 | 0x80,
         wire::kIllegalDataValue},
        {"read past register 65535", Batch::Request(1, 3, {0xFF, 0xFF, 0, 2}), 3 | 0x80, wire::kIllegalDataAddress},
        {"write past register 65535", Batch::Request(1, 16, {0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2}), 16 | 0x80,
         wire::kIllegalDataAddress},
        {"write of the read-only address (49100)", Batch::Request(1, 16, {0xBF, 0xCC, 0, 2, 4, 0, 0, 0, 1}), 16 | 0x80,
         wire::kServerDeviceFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = Run(c.frame);
        EXPECT_EQ(r.function, c.function);
        EXPECT_EQ(r.code, c.code);
        // The exception bit is masked off first, since the form of a refusal depends on the
        // function that was asked for.
        EXPECT_EQ(r.standard, !wire::UsesDeviceException(c.function & 0x7F));
        // The malformed writes to 20200 must leave it at 0, so even a write ahead of the bad part
        // of a frame must not run.
        EXPECT_EQ(device_->Registers().U16(20200), 0);
    }
    // Reads whose data would not fit one reply: refused before anything runs.
    Batch big;
    big.WriteWords(20200, {5});
    // Seven reads of 255 registers ask for 7 * 255 * 2 = 3570 bytes of data. The write ahead of
    // them is valid, so register 20200 tells whether the size was checked first.
    for (int i = 0; i < 7; ++i) big.Read(21000, 255);
    EXPECT_EQ(Run(big.Frame()).code, CVM_ERR_ILLEGAL_FRAME);
    EXPECT_EQ(device_->Registers().U16(20200), 0);
    // And the next good request is served.
    Reply ok = Run(Batch().WriteWords(20200, {5}).Read(20200, 1).Frame());
    EXPECT_EQ(ok.data, (Bytes{0, 5}));
}

TEST_F(FrameTest, AnOperationRunningOffTheRegisterSpaceFailsAtItsAddress) {
    // Three registers from 65534 would end past 65535. The frame is well formed, so this fails
    // while running: the first write stays and the last is not reached.
    Reply r = Run(Batch().WriteWords(20300, {1}).Read(65534, 3).WriteWords(20301, {1}).Frame());
    EXPECT_EQ(r.code, CVM_ERR_ADDRESS_OUT_OF_RANGE);
    EXPECT_EQ(r.address, 65534);
    EXPECT_EQ(device_->Registers().U16(20300), 1);
    EXPECT_EQ(device_->Registers().U16(20301), 0);
}

TEST(FrameStream, StreamsAreNotSupportedWithoutAStreamFeature) {
    platform::VirtualClock clock;
    // Building with this list leaves the device without a stream feature, so Streamer() returns
    // null.
    const sim::FeatureEntry flashOnly[] = {{"flash", sim::MakeFlashFeature}};
    std::string error;
    auto device =
        sim::Device::Build(sim::DefaultScenario(sim::Model::M4, false), TestKeys(), &clock, &error, flashOnly);
    ASSERT_TRUE(device) << error;
    ASSERT_EQ(device->Streamer(), nullptr);
    sim::Session session;
    Bytes start = {0, 100, 0x44, 0x7A, 0, 0, 1, 0, 0};
    // Functions 65, 66 and 67 are known but cannot be carried out, so they answer with a device
    // code, unlike function 99 above, which gets an illegal-function exception.
    EXPECT_EQ(Serve(*device, session, Batch::Request(1, 65, start)).code, CVM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Serve(*device, session, Batch::Request(1, 66, {})).code, CVM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Serve(*device, session, Batch::Request(1, 67, {})).code, CVM_ERR_NOT_SUPPORTED);
}

TEST_F(FrameTest, FailEveryRequestAfterN) {
    sim::Scenario s = sim::DefaultScenario(sim::Model::M4, false);
    s.faults.failAfterRequests = 2;
    s.faults.failCode = 2304;
    Make(s);
    Bytes read = Batch().Read(60000, 2).Frame();
    EXPECT_FALSE(Run(read).exception());
    EXPECT_FALSE(Run(read).exception());
    // Repeated to show that the fault persists and is not spent on the third request.
    for (int i = 0; i < 3; ++i) {
        Reply r = Run(read);
        EXPECT_EQ(r.function, 76 | 0x80);
        EXPECT_EQ(r.code, 2304);
    }
    // A single read gets the busy unit's standard exception.
    Reply single = Run(Batch::Request(9, 3, {0xEA, 0x60, 0, 2}));
    EXPECT_EQ(single.function, 3 | 0x80);
    EXPECT_TRUE(single.standard);
    EXPECT_EQ(single.code, wire::kServerDeviceBusy);
}

TEST_F(FrameTest, DropAfterNCountsEachConnection) {
    sim::Scenario s = sim::DefaultScenario(sim::Model::M4, false);
    // One request is answered and the second is dropped.
    s.faults.dropAfterRequests = 1;
    Make(s);
    Bytes read = Batch().Read(60000, 2).Frame();
    sim::FrameOutcome outcome;
    RawReply(read, &outcome);
    EXPECT_EQ(outcome.action, sim::FrameOutcome::Reply);
    RawReply(read, &outcome);
    EXPECT_EQ(outcome.action, sim::FrameOutcome::Drop);
    // The count belongs to the session, so resetting it starts again on the same device.
    session_ = {};  // a new connection
    RawReply(read, &outcome);
    EXPECT_EQ(outcome.action, sim::FrameOutcome::Reply);
}

TEST_F(FrameTest, SlowRepliesAskForTheirDelay) {
    sim::Scenario s = sim::DefaultScenario(sim::Model::M4, false);
    s.faults.replyDelayMs = 250;
    Make(s);
    sim::FrameOutcome outcome;
    RawReply(Batch().Read(60000, 2).Frame(), &outcome);
    // The delay is read from the outcome, so the test does not have to measure time.
    EXPECT_EQ(outcome.delayMs, 250u);
}

TEST_F(FrameTest, AbsurdLengthFieldIsNoFrame) {
    // The last two bytes hold the length, high byte first: 0x05FB is 1531, one over the limit, and
    // 0x05FA is the largest accepted.
    uint8_t header[6] = {0, 1, 0, 0, 0x05, 0xFB};  // 1531
    EXPECT_EQ(sim::FrameBodyLength(header), -1);
    header[5] = 0xFA;  // 1530
    EXPECT_EQ(sim::FrameBodyLength(header), 1530);
}

}  // namespace

namespace {

// Any bytes at all: the reply is always a whole frame of ours for the same transaction, and the
// unit keeps answering good requests afterwards.
TEST(FrameFuzz, RandomFramesGetWellFormedReplies) {
    using namespace simtest;
    platform::VirtualClock clock;
    auto device = MakeDevice(sim::DefaultScenario(sim::Model::M4, false), &clock);
    sim::Session session;
    // A fixed seed makes every run send the same frames, so a failure can be repeated. It must not
    // be 0, because the shifts and XORs below would then yield 0 for ever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Function 76 is listed three times to be picked more often. The elements are single bytes, so
    // sizeof gives their number.
    const uint8_t functions[] = {3, 16, 65, 66, 67, 76, 76, 76, 0, 0x83, 200};
    Bytes reply;
    int carriedOut = 0;  // feedback requests that ran without an exception
    for (int i = 0; i < 20000; ++i) {
        // Every tenth body is 2 to 1530 bytes long, up to the limit of the length field; the
        // others are 2 to 41. The minimum of 2 guarantees that the function byte exists.
        size_t body = 2 + next() % (i % 10 == 0 ? 1529 : 40);
        Bytes frame(6 + body);
        for (auto& b : frame) b = uint8_t(next());
        // Protocol and length are made valid, so that frames get past those checks and the random
        // part reaches the code behind them.
        frame[2] = frame[3] = 0;
        frame[4] = uint8_t(body >> 8);
        frame[5] = uint8_t(body);
        frame[7] = functions[next() % sizeof functions];
        // Keep most feedback frames plausible so they reach the operations.
        if (frame[7] == 76) {
            // Walks the operations by their four-byte heads: kind, address, count. The step is
            // taken after the kind is masked to 0 or 1, so a write of 5 registers advances 4 + 10
            // bytes and a read 4. The condition keeps the count byte inside the frame.
            for (size_t p = 8; p + 4 <= frame.size(); p += 4 + (frame[p] == 1 ? 2u * frame[p + 3] : 0)) {
                frame[p] &= 1;
            }
        }
        auto outcome = sim::ServeFrame(*device, session, frame.data(), uint32_t(frame.size()), &reply);
        // The scenario sets no faults, so even a nonsense frame must be answered and not dropped.
        ASSERT_EQ(outcome.action, sim::FrameOutcome::Reply);
        ASSERT_GE(reply.size(), 8u);
        ASSERT_LE(reply.size(), sim::kMaxReplyBytes);
        // The length field excludes the six bytes up to and including itself.
        ASSERT_EQ(size_t((reply[4] << 8) | reply[5]), reply.size() - 6);
        ASSERT_EQ(reply[0], frame[0]);
        ASSERT_EQ(reply[1], frame[1]);
        // A function that already has the top bit set, such as 0x83, comes back unchanged.
        ASSERT_TRUE(reply[7] == frame[7] || reply[7] == (frame[7] | 0x80)) << int(frame[7]) << " " << int(reply[7]);
        if (reply[7] == 76) ++carriedOut;
        if (reply[7] & 0x80) {
            // The unit's own functions refuse in its own form, the standard ones in theirs.
            bool own = wire::UsesDeviceException(reply[7] & 0x7F);
            // The unit's own form has a two-byte code within 12 bytes, the standard form one code
            // byte at the end of 9.
            ASSERT_EQ(reply.size(), own ? 12u : 9u) << int(reply[7]);
            ASSERT_NE(own ? wire::GetBe16(&reply[8]) : reply[8], 0) << "an exception carries a code";
        }
    }
    // Without this the test could pass with nearly all frames refused early, and the operations
    // hardly tried.
    EXPECT_GT(carriedOut, 100) << "too few random requests reached the operations";
    // Sent on the same device and session, so any damage left by the random frames would show
    // here.
    Reply r = Serve(*device, session, Batch().WriteWords(20000, {0xBEEF}).Read(20000, 1).Frame());
    ASSERT_FALSE(r.exception());
    EXPECT_EQ(r.data, (Bytes{0xBE, 0xEF}));
}

}  // namespace
