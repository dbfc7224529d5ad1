// The fixture's runs, each in a child `station run` that reports its events over a pipe: one
// run at a time, abort after the current test or at once (interrupted either way, as Ctrl-C
// at a console), a time limit per test, and a record
// that says `incomplete` when the child dies mid-run. Everything it learns goes to an event
// stream for the browsers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "host/common/child_process.h"
#include "host/panel/panel_settings.h"
#include "web/event_stream.h"

namespace host {

struct SupervisorOptions {
    std::string stationProgram;  // the `station` to run; empty: this program
    std::string modulePath;      // empty: the child's default
    std::string resultsDir = "results";
    std::string station;                     // station name in the records; empty: the host name
    std::string fixture;                     // the fixture's name in the records; empty: none said
    std::string logPath = "panel-runs.log";  // what the runs print
    double testTimeLimitSeconds = 900;
    // The fixture's working folder and what its runs find in their environment beyond this
    // process's own (its device bus, its settings file); empty: this process's.
    std::string workDir;
    std::function<std::map<std::string, std::string>()> environment;
    // Called before each run (the emulated bench swaps its unit here); false with a message stops it.
    std::function<bool(const Preset&, std::string*)> beforeRun;
    // Called when a run has ended and its record is written (the fleet's upload goes then).
    std::function<void()> afterRun;
};

// Who starts a run of which unit: the operator signed on (empty: nobody) and the serial scanned
// from the unit's label (0: none).
struct RunRequest {
    std::string operatorName;
    uint64_t scannedSerial = 0;
};

class RunSupervisor {
public:
    enum class StartResult { Started, Busy, Failed };

    RunSupervisor(SupervisorOptions options, web::EventStream* events);
    ~RunSupervisor();  // ends a run that still goes on
    RunSupervisor(const RunSupervisor&) = delete;
    RunSupervisor& operator=(const RunSupervisor&) = delete;

    StartResult Start(const Preset& preset, const RunRequest& request, std::string* message);
    StartResult Start(const Preset& preset, std::string* message) { return Start(preset, RunRequest{}, message); }
    // The first call asks the run to stop after the current test, the second ends it at once
    // (SIGINT, then SIGTERM: as Ctrl-C twice, the run is interrupted); a third kills a run that did not
    // end (its record incomplete). False when nothing runs.
    bool Abort(std::string* what);
    // Asks the run to end after its current test with one SIGTERM to its process, as a station
    // that stops does; false when nothing runs or the run was asked already.
    bool Terminate();
    bool Busy() const;
    // {busy, preset, aborts}
    nlohmann::json State() const;
    // Waits until no run goes on; false on time-out.
    bool WaitIdle(std::chrono::milliseconds timeout);
    // The running child's process id, or -1.
    pid_t ChildPid() const;

private:
    struct Follow;
    void FollowRun();
    void Publish(const nlohmann::json& event);
    // Makes the record of a run whose process died from the journal it left; its path or empty.
    std::string RecordIncomplete(pid_t child, const nlohmann::json& end);

    SupervisorOptions options_;
    web::EventStream* events_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    ChildProcess child_;
    bool busy_ = false;
    int aborts_ = 0;
    bool terminated_ = false;  // Terminate() signalled this run
    std::string preset_;
    std::thread follower_;
};

// "SIGSEGV" for a signal number.
std::string SignalName(int signal);

}  // namespace host
