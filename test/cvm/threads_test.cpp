// The handle table under several threads: own handles in parallel, and a close racing a use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "cvm/cvm.h"
#include "test/cvm/script_device.h"

using namespace testing_cvm;

namespace {

int32_t SendEmptyBatch(int32_t handle) {
    uint8_t buffer[CVM_FEEDBACK_BUFFER_SIZE] = {0, 0, 0, 0, 0, 6, 0, 76, 0, 0, 10, 1};
    int32_t errorAddress = 0;
    int32_t code = CVM_MBFBComm(handle, 0, buffer, &errorAddress);
    if (code == 0 && (buffer[8] != 0xAB || buffer[9] != 0xCD)) return -1;
    return code;
}

TEST(Threads, HandlesWorkSideBySide) {
    ScriptDevice device(WithProduct(7, FeedbackData({0xAB, 0xCD})));
    device.Plug(CVM_ctUSB, "shared-unit");
    constexpr int kThreads = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            int32_t handle = 0;
            if (CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "shared-unit", &handle) != 0) {
                ++failures;
                return;
            }
            for (int i = 0; i < 200; ++i) failures += SendEmptyBatch(handle) != 0;
            failures += CVM_Close(handle) != 0;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(Threads, CloseWhileInUseGivesCodesNotCrashes) {
    ScriptDevice device(WithProduct(7, FeedbackData({0xAB, 0xCD})));
    device.Plug(CVM_ctUSB, "racing-unit");
    int32_t handle = 0;
    ASSERT_EQ(CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "racing-unit", &handle), 0);
    std::atomic<bool> go{false};
    std::atomic<int> unexpected{0};
    std::thread user([&] {
        while (!go) {}
        for (int i = 0; i < 500; ++i) {
            int32_t code = SendEmptyBatch(handle);
            if (code != 0 && code != CVM_ERR_INVALID_HANDLE) ++unexpected;
        }
    });
    go = true;
    int32_t closed = CVM_Close(handle);
    user.join();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(SendEmptyBatch(handle), CVM_ERR_INVALID_HANDLE);
}

}  // namespace
