// The run on the console: what each test prints as it prints it, under a margin, then the
// test's outcome; on a terminal also the running test's name and elapsed time, rewritten in
// place while the test is quiet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "host/run/runner.h"

namespace host {

class ConsoleEvents : public RunEvents {
public:
    explicit ConsoleEvents(bool live);
    ~ConsoleEvents() override;

    void TestStarted(const RunOutcome& run, int32_t index) override;
    void TestOutput(int32_t index, std::string_view text) override;
    void TestEnded(const RunOutcome& run, const TestRecord& test) override;

private:
    void Write(std::string_view text);  // holds mutex_
    void ClearTicker();                 // holds mutex_
    void StopTicker();

    bool live_;
    int terminal_ = -1;  // stdout as it was: tests' stdout goes into a pipe while they run
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool tickerShown_ = false;
    bool atLineStart_ = true;
    std::thread ticker_;
};

}  // namespace host
