// A shift on an emulated station: the units of a production lot, each put on the next free
// fixture as an operator puts the next unit on its jig, through a calibration run and then a
// production run, each a child `station run` in the fixture's folder. Every fixture reports to
// one test server, which serves its dashboard. The shift's yields are read from the records the
// runs leave, as the panel's day list reads them.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/demo/demo.h"
#include "host/demo/emulated_bench.h"
#include "host/records/today.h"

namespace host {

struct ShiftOptions {
    std::string dir;  // the station's folder; empty: a new one under /dev/shm (else /tmp)
    int units = 20;
    int fixtures = 1;
    std::vector<std::string> kinds = {"pro"};  // unit n of the shift (from 1) is kinds[(n - 1) % size]
    LotUnit lot;                               // the lot's seed and drift; the unit numbers are the shift's
    double timeScale = kVirtualTime;           // each fixture its own bench clock on virtual time
    std::string binDir;
    bool progress = true;  // a line per unit as it leaves its fixture
};

// The lot a shift demo draws from: its 200 uA source creeps up from unit 30 on, a step of
// 0.01 % of the source per unit, which the dashboard's chart of "IS 200uA" flags long before a
// unit leaves the calibration band.
LotUnit ShiftLot();

class Shift {
public:
    Shift() = default;
    ~Shift() { Stop(); }
    Shift(const Shift&) = delete;
    Shift& operator=(const Shift&) = delete;

    // Makes the folders, starts the test server with its dashboard and a bench per fixture.
    // False with a message.
    bool Start(const ShiftOptions& options, std::string* error);
    // Runs every unit, then sends the records still waiting for the test server; the worst exit
    // code of the runs (kExitUsage when a bench failed, kExitStationFault when records still wait).
    int Run();
    // Asks the shift to end: no unit is put on after this; `signal` goes on to the runs going on
    // (0: none is sent).
    void AskStop(int signal);
    void Stop();

    // The runs' records of every fixture, as the day list counts them.
    DaySummary Yields() const;
    const std::string& Dir() const { return dir_; }
    // The test server's dashboard, which takes the fleet's uploads too.
    std::string DashboardUrl() const { return benches_.at(0)->HttpUrl() + "/"; }
    size_t FixtureCount() const { return benches_.size(); }
    const EmulatedBench& Bench(size_t k) const { return *benches_.at(k); }

private:
    void FixtureLoop(size_t k);
    // One `station run` on fixture k; its exit code.
    int RunStation(size_t k, uint32_t runFlags);
    // A `station` command in fixture k's folder with its environment; its exit code.
    int RunChild(size_t k, const std::vector<std::string>& arguments);
    // `station upload` on every fixture; false when records still wait.
    bool UploadWaiting();

    ShiftOptions options_;
    std::string dir_;
    std::vector<std::unique_ptr<EmulatedBench>> benches_;
    std::atomic<int> nextUnit_{1};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // guards the rest
    std::vector<pid_t> running_;
    int worst_ = 0;
    std::string failure_;
};

// The dashboard's yield of the runs its server heard of: {"runs", "passed", ...}; false with
// a message when it cannot be read.
bool DashboardYield(const std::string& url, int* runs, int* passed, std::string* error);
// The dashboard's yield per step of the runs uploaded in its last 30 days: attempts, units first
// tried (`units`) and first passes; `passedUnits` is -1 (it counts passed attempts instead).
bool DashboardStepYields(const std::string& url, std::vector<StepYield>* steps, std::string* error);
// Whether the records' yield per step and the dashboard's agree on steps, attempts, units and
// first passes.
bool SameStepYields(const std::vector<StepYield>& records, const std::vector<StepYield>& dashboard);

// `station demo --shift N [--fixtures K] [--unit KIND,...]`.
int ShiftDemo(const DemoOptions& options);

}  // namespace host
