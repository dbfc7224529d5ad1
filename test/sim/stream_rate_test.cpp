// A stream asked for at an absurdly slow rate runs at the unit's slowest one, so that a read
// waits a bounded time instead of one that does not fit the clock's sleep.
#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace {

TEST(StreamRate, ASlowerRateThanTheUnitRunsStartsWithAWarningAndReadsInBoundedTime) {
    for (float rate : {1e-30f, 1e-6f, 0.01f}) {
        platform::VirtualClock clock;
        auto device = simtest::MakeDevice(sim::DefaultScenario(sim::Model::M4, false), &clock);
        ASSERT_TRUE(device);
        sim::StreamSetup setup;
        setup.scansPerRead = 2;
        setup.scanRate = rate;
        setup.addresses = {0};
        sim::StreamStarted started;
        ASSERT_EQ(device->Streamer()->StreamStart(setup, &started), 0) << rate;
        EXPECT_EQ(started.warning, CVM_STREAM_STARTED_WITH_WARNING) << rate;
        EXPECT_FLOAT_EQ(started.scanRate, 0.1f) << rate;
        sim::StreamBlock block;
        ASSERT_EQ(device->Streamer()->StreamRead(&block), 0);
        EXPECT_NEAR(clock.Slept(), 20.0, 1e-3) << rate;
        EXPECT_EQ(block.values.size(), 2u);
    }
}

}  // namespace

namespace {

// A stream whose reads would not fit a reply's 16-bit length field is refused at its start.
TEST(StreamRate, AStreamTooLargeForOneReadReplyIsRefused) {
    platform::VirtualClock clock;
    auto device = simtest::MakeDevice(sim::DefaultScenario(sim::Model::M4, false), &clock);
    ASSERT_TRUE(device);
    sim::Session session;
    for (uint16_t scans : {uint16_t(8190), uint16_t(8191)}) {
        // transaction 2, length 13: unit 0, function 65, scans, 1000 Hz, two channels 0 and 2
        std::vector<uint8_t> frame = {0,    2, 0, 0, 0, 13, 0, 65, uint8_t(scans >> 8), uint8_t(scans), 0x44,
                                      0x7A, 0, 0, 2, 0, 0,  0, 2};
        std::vector<uint8_t> reply;
        sim::ServeFrame(*device, session, frame.data(), uint32_t(frame.size()), &reply);
        ASSERT_GE(reply.size(), 9u);
        if (scans == 8190) {
            EXPECT_EQ(reply[7], 65) << "16380 values fit";
            std::vector<uint8_t> read = {0, 3, 0, 0, 0, 2, 0, 66};
            sim::ServeFrame(*device, session, read.data(), uint32_t(read.size()), &reply);
            ASSERT_GE(reply.size(), 8u);
            EXPECT_EQ(size_t(reply[4] << 8 | reply[5]) + 6, reply.size());
            EXPECT_EQ(reply.size(), 6u + 8u + 4u * 16380u);
            device->Streamer()->StreamStop();
        } else {
            EXPECT_EQ(reply[7], 65 | 0x80) << "16382 values do not";
        }
    }
}

}  // namespace
