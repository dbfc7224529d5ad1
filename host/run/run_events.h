// What a run tells the pieces that show and keep it: the console, the journal and the records
// built from it, and an operator panel. The runner emits; consumers only listen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct RunOutcome;
struct TestRecord;
struct Measurement;
struct CheckReport;

class RunEvents {
public:
    virtual ~RunEvents() = default;
    // The suite's list is known (run.names); nothing has run yet.
    virtual void RunStarted(const RunOutcome& /*run*/) {}
    virtual void TestStarted(const RunOutcome& /*run*/, int32_t /*index*/) {}
    // What the running test prints, as it prints it. Comes from a reader thread while the test
    // runs on the runner's thread; the text is raw (progress lines start with "\r").
    virtual void TestOutput(int32_t /*index*/, std::string_view /*text*/) {}
    // The running test judged a value (the module's sink); on the runner's thread.
    virtual void Measured(int32_t /*index*/, const Measurement& /*measurement*/) {}
    // The test's record is final; run holds the unit's facts as they stand after it.
    virtual void TestEnded(const RunOutcome& /*run*/, const TestRecord& /*test*/) {}
    // The run is over (run.Status() says how); not sent when a second signal ends it at once.
    virtual void RunEnded(const RunOutcome& /*run*/) {}
    // A second signal ended the run at once, interrupted: record is the path of its record
    // (empty when it could not be written). From the signal's thread, while a test may run.
    virtual void RunEndedAtOnce(const std::string& /*record*/) {}
    // A check of the station failed before any test: the run ends here, a station fault
    // (listed holds the tests that were to run). Sent instead of the other events.
    virtual void StationFault(const RunOutcome& /*listed*/, const CheckReport& /*checks*/) {}
};

// Hands every event to each consumer in turn.
class EventFanOut : public RunEvents {
public:
    explicit EventFanOut(std::vector<RunEvents*> consumers) : consumers_(std::move(consumers)) {}
    void RunStarted(const RunOutcome& run) override {
        for (RunEvents* c : consumers_) c->RunStarted(run);
    }
    void TestStarted(const RunOutcome& run, int32_t index) override {
        for (RunEvents* c : consumers_) c->TestStarted(run, index);
    }
    void TestOutput(int32_t index, std::string_view text) override {
        for (RunEvents* c : consumers_) c->TestOutput(index, text);
    }
    void Measured(int32_t index, const Measurement& measurement) override {
        for (RunEvents* c : consumers_) c->Measured(index, measurement);
    }
    void TestEnded(const RunOutcome& run, const TestRecord& test) override {
        for (RunEvents* c : consumers_) c->TestEnded(run, test);
    }
    void RunEnded(const RunOutcome& run) override {
        for (RunEvents* c : consumers_) c->RunEnded(run);
    }
    void StationFault(const RunOutcome& listed, const CheckReport& checks) override {
        for (RunEvents* c : consumers_) c->StationFault(listed, checks);
    }
    void RunEndedAtOnce(const std::string& record) override {
        for (RunEvents* c : consumers_) c->RunEndedAtOnce(record);
    }

private:
    std::vector<RunEvents*> consumers_;
};

}  // namespace host
