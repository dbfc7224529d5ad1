// `station serve`: the operator panel of one fixture (its working folder): preset buttons,
// live rows of the run, the outcome, abort, the day's units; a JSON API under /api/.
#pragma once

#include <memory>
#include <string>

#include "host/panel_settings.h"
#include "host/run_supervisor.h"
#include "web/server.h"

namespace host {

struct PanelOptions {
    PanelSettings settings;
    SupervisorOptions supervisor;   // its testTimeLimitSeconds is taken from settings
    std::string title = "Station";  // the station's name on the page
};

class Panel {
public:
    explicit Panel(PanelOptions options);
    ~Panel();
    bool Start(std::string* error);
    void Stop();
    std::string Url() const { return server_->Url(); }
    RunSupervisor& Supervisor() { return *supervisor_; }

private:
    void Routes();

    PanelOptions options_;
    web::EventStream events_;
    std::unique_ptr<RunSupervisor> supervisor_;
    std::unique_ptr<web::WebServer> server_;
};

struct ServeOptions {
    std::string dir = ".";   // the fixture's working folder
    std::string listen;      // empty: [panel] listen, else 127.0.0.1:8080
    std::string station;     // station name; empty: the host name
};

// Serves until SIGINT or SIGTERM; the exit code.
int ServeCommand(const ServeOptions& options);
// Blocks SIGINT and SIGTERM in this thread and those it starts later, so one waiter takes them.
void HoldStopSignals();
// Waits for SIGINT or SIGTERM (held by HoldStopSignals).
void WaitForStopSignal();

}  // namespace host
