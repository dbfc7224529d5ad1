// Replies mangled at random: whatever arrives, the library answers with a code, keeps the
// caller's buffer on failure, and on success hands back exactly a well-formed reply.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cvm/cvm.h"
#include "test/cvm/script_device.h"

using namespace testing_cvm;

namespace {

TEST(RandomReplies, AreRefusedOrTakenWhole) {
    std::mt19937 random(20261218);
    Bytes sent;  // the mangled reply of the current request
    ScriptDevice device(WithProduct(7, [&](const Bytes& request) {
        sent = ReplyTo(request, 76, {1, 2, 3, 4});
        switch (random() % 4) {
            case 0:  // flip some bits anywhere
                for (auto i = 0u, n = 1 + static_cast<unsigned>(random() % 3); i < n; ++i)
                    sent[random() % sent.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1:  // cut it short
                sent.resize(random() % sent.size());
                break;
            case 2:  // add bytes, maybe fixing the length field to match
                for (auto i = 0u, n = 1 + static_cast<unsigned>(random() % 6); i < n; ++i)
                    sent.push_back(static_cast<uint8_t>(random()));
                if (random() % 2) sent[5] = static_cast<uint8_t>(sent.size() - 6);
                break;
            default:  // leave it whole
                break;
        }
        return Action{Action::Reply, sent};
    }));
    device.Plug(CVM_ctUSB, "random-unit");
    int32_t handle = 0;
    ASSERT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "random-unit", &handle), 0);

    int taken = 0;
    for (int round = 0; round < 3000; ++round) {
        uint8_t buffer[CVM_FEEDBACK_BUFFER_SIZE] = {0, 0, 0, 0, 0, 6, 0, 76, 0, 0, 10, 2};
        uint8_t before[CVM_FEEDBACK_BUFFER_SIZE];
        std::memcpy(before, buffer, sizeof buffer);
        int32_t errorAddress = 0;
        int32_t code = CVM_MBFBComm(handle, 0, buffer, &errorAddress);
        if (code == 0) {
            ++taken;
            ASSERT_EQ(sent.size(), 12u) << round;
            EXPECT_EQ(std::memcmp(buffer, sent.data(), 12), 0) << round;
            EXPECT_EQ(std::memcmp(buffer + 12, before + 12, sizeof buffer - 12), 0) << round;
        } else {
            ASSERT_EQ(std::memcmp(buffer, before, sizeof buffer), 0) << round << " code " << code;
            // A device error needs the error function code; anything else is the library's.
            if (sent.size() > 7 && sent[7] == (76 | 0x80) && code != CVM_ERR_REPLY_MALFORMED && code != CVM_ERR_TIMEOUT)
                continue;
            EXPECT_TRUE(code == CVM_ERR_REPLY_MALFORMED || code == CVM_ERR_TIMEOUT) << round << " code " << code;
        }
    }
    EXPECT_GT(taken, 500);  // the untouched quarter, at least, got through
    EXPECT_EQ(CVM_Close(handle), 0);
}

}  // namespace
