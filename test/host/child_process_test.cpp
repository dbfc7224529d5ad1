// The programs the station starts: the signals they begin with blocked.
#include "host/common/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "test/support/temp_folder.h"

namespace {

// The mask of blocked signals the started program reports of itself (its SigBlk line).
uint64_t BlockedIn(bool hold) {
    support::TempFolder dir("child-signals");
    host::ChildProcess child;
    child.HoldStopSignals(hold);
    std::string error;
    EXPECT_TRUE(child.Start("/bin/grep", {"SigBlk", "/proc/self/status"}, dir.Path("log"), &error)) << error;
    auto line = child.WaitFor("SigBlk:", std::chrono::seconds(10));
    child.Wait();
    EXPECT_TRUE(line.has_value());
    return line ? std::stoull(*line, nullptr, 16) : ~0ULL;
}

uint64_t Bit(int signal) { return 1ULL << (signal - 1); }

// A run the panel starts holds SIGINT and SIGTERM until it takes them, so an Abort pressed in its
// first moments ends it with a record instead of killing it; other programs start with none held,
// whatever the station blocks for itself.
TEST(ChildProcess, StopSignalsAreHeldOnlyWhenAsked) {
    sigset_t stationBlocks, previous;
    sigemptyset(&stationBlocks);
    sigaddset(&stationBlocks, SIGINT);
    sigaddset(&stationBlocks, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stationBlocks, &previous);
    uint64_t held = BlockedIn(true);
    uint64_t free = BlockedIn(false);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(held, Bit(SIGINT) | Bit(SIGTERM));
    EXPECT_EQ(free, 0u);
}

}  // namespace
