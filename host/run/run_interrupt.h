// SIGINT and SIGTERM while a run lasts. The first asks the run to end after the test that is
// running; a second ends it at once through a callback (that records the run) and exits.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace host {

constexpr int kExitInterrupted = 130;

class RunInterrupt {
public:
    RunInterrupt() = default;
    ~RunInterrupt();
    RunInterrupt(const RunInterrupt&) = delete;
    RunInterrupt& operator=(const RunInterrupt&) = delete;

    // Takes the two signals from now on (blocked in this thread and the threads it starts,
    // read by a thread of its own). onSecond runs on that thread; the process then exits with
    // kExitInterrupted.
    bool Start(std::function<void()> onSecond);
    const std::atomic<bool>& Requested() const { return requested_; }

private:
    std::atomic<bool> requested_{false};
    std::function<void()> onSecond_;
    sigset_t previous_{};
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
    bool started_ = false;
    int signals_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace host
