// A run's events as JSON lines on a file descriptor, for the program that started the run
// (`station run --events-fd N`): the panel follows its child runs this way.
#pragma once

#include <mutex>
#include <string>

#include "host/run/run_events.h"

namespace host {

// Each event is one line of JSON with "event" naming it:
//   run-start   {suite, flags, flagNames, version, tests: [names]}
//   test-start  {index, name}
//   test-output {index, text}          what the running test prints, as it prints it
//   measurement {index, name, value, low, high, unit, outcome}   a value the running test judged
//   test-end    {index, name, status, text, duration, console, serial}
//   run-end     {status, serial, firstFailing, reason when the host stopped it}     and, when
//               the journal failed mid-run (status station fault), checks: [that check],
//               reason: after which test
//   run-end     {status: interrupted, atOnce: true, record}   a second signal ended it at once
//   checks      {checks: [{outcome, checked, action}]}   every check, before a station fault's
//   run-end     {status: station fault (run_status.h), checks: [the failed ones]}
// A reader that goes away costs the run nothing: writing stops, the run and its record go on.
class EventPipe : public RunEvents {
public:
    explicit EventPipe(int fd) : fd_(fd) {}
    void RunStarted(const RunOutcome& run) override;
    void TestStarted(const RunOutcome& run, int32_t index) override;
    void TestOutput(int32_t index, std::string_view text) override;
    void Measured(int32_t index, const Measurement& measurement) override;
    void TestEnded(const RunOutcome& run, const TestRecord& test) override;
    void RunEnded(const RunOutcome& run) override;
    void StationFault(const RunOutcome& listed, const CheckReport& checks) override;
    void RunEndedAtOnce(const std::string& record) override;

private:
    void Write(const std::string& line);
    std::mutex mutex_;  // output comes from a reader thread while the runner's thread writes too
    int fd_;
};

// The first test of a run that did not pass, or empty.
std::string FirstFailingTest(const RunOutcome& outcome);

}  // namespace host
