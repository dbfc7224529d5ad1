// A run's events as JSON lines on a file descriptor, for the program that started the run
// (`station run --events-fd N`): the panel follows its child runs this way.
#pragma once

#include <string>
#include <vector>

#include "host/runner.h"

namespace host {

// Each event is one line of JSON with "event" naming it:
//   run-start  {suite, flags, flagNames, version, tests: [names]}
//   test-start {index, name}
//   test-end   {index, name, status, text, duration, console}
//   run-end    {status, serial, record, firstFailing}
class EventPipeObserver : public RunObserver {
public:
    explicit EventPipeObserver(int fd) : fd_(fd) {}
    void OnRunStart(const RunOutcome& outcome) override;
    void OnTestStart(int32_t index, const std::string& name) override;
    void OnTestEnd(const TestRecord& record) override;
    void OnRunEnd(const std::string& status, uint64_t serial, const std::string& recordPath,
                  const std::string& firstFailing);

private:
    void Write(const std::string& line);
    int fd_;
};

// Passes each event on to several observers in order.
class ObserverFanOut : public RunObserver {
public:
    void Add(RunObserver* observer) { observers_.push_back(observer); }
    void OnRunStart(const RunOutcome& o) override;
    void OnTestStart(int32_t index, const std::string& name) override;
    void OnTestEnd(const TestRecord& record) override;

private:
    std::vector<RunObserver*> observers_;
};

// The first test of a run that did not pass, or empty.
std::string FirstFailingTest(const RunOutcome& outcome);

}  // namespace host
