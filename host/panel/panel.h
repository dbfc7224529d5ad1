// `station serve`: the operator panel of one fixture (its working folder): preset buttons,
// live rows of the run, the outcome, abort, the day's units; a JSON API under /api/.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/fleet/background_upload.h"
#include "host/panel/fixture_columns.h"
#include "host/panel/panel_settings.h"
#include "host/panel/run_supervisor.h"
#include "web/server.h"

namespace host {

struct PanelOptions {
    PanelSettings settings;
    SupervisorOptions supervisor;   // its testTimeLimitSeconds is taken from settings
    std::string title = "Station";  // the station's name on the page
    // Several fixtures: a column each, under /f/1/, /f/2/ ...; none: the one fixture of `supervisor`.
    std::vector<PanelFixture> fixtures;
    // The clock the uploads to the fleet pause by; nullptr: the process's.
    platform::Clock* clock = nullptr;
};

class Panel {
public:
    explicit Panel(PanelOptions options);
    ~Panel();
    bool Start(std::string* error);
    void Stop();
    std::string Url() const { return server_->Url(); }
    RunSupervisor& Supervisor(size_t fixture = 0);
    // The uploads to the fleet; nullptr when no fixture has a [fleet] url.
    BackgroundUpload* Uploads() { return uploads_.get(); }
    // From now on every start is refused (503) with this reason; runs that go on are left be.
    void RefuseStarts(const std::string& why);
    // Asks every running run to end after its current test (one SIGTERM to each).
    void EndRuns();
    // No fixture runs.
    bool Idle() const;

private:
    struct Column;
    void Routes();
    void FixtureRoutes(const std::string& prefix, Column& column);
    // The uploads of the fixtures whose settings name a [fleet] url.
    void UploadsOfFleet();

    PanelOptions options_;
    std::vector<std::unique_ptr<Column>> fixtures_;
    std::unique_ptr<web::WebServer> server_;
    std::unique_ptr<BackgroundUpload> uploads_;  // of the fixtures with a [fleet]
    mutable std::mutex refusalMutex_;
    std::string refusal_;  // why starts are refused; empty: they are not
};

struct ServeOptions {
    std::string dir = ".";  // the fixture's working folder
    std::string listen;     // empty: [panel] listen, else 127.0.0.1:8080
    std::string station;    // station name; empty: the host name
};

// Serves until SIGINT or SIGTERM, then refuses starts, ends each run after its current test and
// returns when all have ended: the exit code. On SIGHUP it refuses starts, waits until every
// fixture is idle and executes itself again (a new program after an upgrade).
int ServeCommand(const ServeOptions& options);
// Blocks SIGINT and SIGTERM in this thread and those it starts later, so one waiter takes them.
void HoldStopSignals();
// Waits for SIGINT or SIGTERM (held by HoldStopSignals).
void WaitForStopSignal();

}  // namespace host
