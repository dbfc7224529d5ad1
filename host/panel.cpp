/*
 * Serves the operator page of one fixture and a JSON API over its runs. ServeCommand enters the
 * fixture's folder, loads the settings, blocks the stop signals and only then builds a Panel,
 * whose constructor makes the supervisor, the web server and the routes in that order. Requests
 * reach the supervisor through the route handlers, and the supervisor is handed the event stream
 * that /api/events serves. The handlers use the supervisor through `this`, so the server has to
 * stop before the supervisor is destroyed.
 */
#include "host/panel.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "host/run_command.h"
#include "host/run_flags.h"
#include "host/today.h"
#include "src/station/settings.h"

extern const web::AssetTable kPanelAssets;

namespace host {

namespace {
constexpr const char* kDefaultListen = "127.0.0.1:8080";

// The flags travel as hex text beside their names: a value of 26 is sent as "0x1A".
nlohmann::json PresetJson(const Preset& p) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%X", p.flags);
    return {{"name", p.name}, {"suite", p.suite}, {"flags", flags}, {"flagNames", RunFlagsText(p.flags)}};
}

void Json(web::Response& r, int status, const nlohmann::json& body) {
    r.status = status;
    r.set_content(body.dump(), "application/json");
}
}  // namespace

Panel::Panel(PanelOptions options) : options_(std::move(options)) {
    // The limit from the settings has to be in place before the supervisor is built from these
    // options on the next line.
    options_.supervisor.testTimeLimitSeconds = options_.settings.testTimeLimitSeconds;
    supervisor_ = std::make_unique<RunSupervisor>(options_.supervisor, &events_);
    web::ServerOptions server;
    // Assigns just the AccessSettings base of the server options; the fields ServerOptions adds
    // itself keep their defaults.
    static_cast<web::AccessSettings&>(server) = options_.settings.access;
    server.title = options_.title;
    server_ = std::make_unique<web::WebServer>(server);
    Routes();
}

Panel::~Panel() { Stop(); }

void Panel::Routes() {
    server_->Assets(kPanelAssets);
    server_->Mount("/js/chart.js/", web::kChartJsDir);
    server_->Stream("/api/events", &events_);
    server_->Get("/api/presets", [this](const web::Request&, web::Response& r) {
        nlohmann::json list = nlohmann::json::array();
        for (const Preset& p : options_.settings.presets) list.push_back(PresetJson(p));
        Json(r, 200, list);
    });
    server_->Get("/api/state", [this](const web::Request&, web::Response& r) {
        nlohmann::json state = supervisor_->State();
        state["station"] = options_.title;
        state["lastEvent"] = events_.LastId();
        state["testTimeLimitSeconds"] = options_.settings.testTimeLimitSeconds;
        Json(r, 200, state);
    });
    server_->Get("/api/today", [this](const web::Request&, web::Response& r) {
        Json(r, 200, DayJson(ReadDay(options_.supervisor.resultsDir, std::time(nullptr))));
    });
    server_->Post("/api/start", [this](const web::Request& q, web::Response& r) {
        std::string name;
        // With exceptions turned off, a malformed body parses to a discarded value. That is no
        // object, so the request falls through to its `preset` parameter instead of throwing.
        auto body = nlohmann::json::parse(q.body, nullptr, false);
        if (body.is_object() && body.contains("preset") && body["preset"].is_string())
            name = body["preset"].get<std::string>();
        else if (q.has_param("preset"))
            name = q.get_param_value("preset");
        const Preset* preset = nullptr;
        // The loop runs to the end, so of two presets with one name the later is taken. The
        // pointer stays valid because it refers into options_, not to a copy.
        for (const Preset& p : options_.settings.presets) {
            if (p.name == name) preset = &p;
        }
        if (!preset) return web::JsonError(r, 404, "no preset is called \"" + name + "\"");
        std::string message;
        switch (supervisor_->Start(*preset, &message)) {
            case RunSupervisor::StartResult::Started: return Json(r, 202, {{"started", preset->name}});
            case RunSupervisor::StartResult::Busy: return web::JsonError(r, 409, message);
            case RunSupervisor::StartResult::Failed: return web::JsonError(r, 500, message);
        }
    });
    server_->Post("/api/abort", [this](const web::Request&, web::Response& r) {
        std::string what;
        if (!supervisor_->Abort(&what)) return web::JsonError(r, 409, what);
        Json(r, 200, {{"message", what}});
    });
}

bool Panel::Start(std::string* error) { return server_->Start(error); }

// The server goes first because its handlers dereference supervisor_. The destructor calls this
// again after an explicit Stop; the second reset then finds a null pointer and does nothing.
void Panel::Stop() {
    server_->Stop();
    supervisor_.reset();
}

void HoldStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A signal that arrived while blocked stays pending, so a stop sent during start-up is still taken
// here.
void WaitForStopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    sigwait(&set, &signal);
}

int ServeCommand(const ServeOptions& options) {
    std::error_code ec;
    std::filesystem::current_path(options.dir, ec);
    if (ec) {
        std::fprintf(stderr, "station serve: cannot enter %s: %s\n", options.dir.c_str(), ec.message().c_str());
        return kExitUsage;
    }
    PanelOptions panel;
    std::string error;
    if (!LoadPanelSettings(station::SettingsPath(), &panel.settings, &error)) {
        std::fprintf(stderr, "station serve: %s\n", error.c_str());
        return kExitUsage;
    }
    // The command line wins over the settings, and those over the default. An empty result means
    // the settings already gave a port, so the host and port loaded with them are kept and nothing
    // is parsed.
    std::string listen = !options.listen.empty() ? options.listen
                         : panel.settings.access.port != 0 ? ""
                                                           : kDefaultListen;
    if (!listen.empty() && !ParseListenAddress(listen, &panel.settings.access.host, &panel.settings.access.port)) {
        std::fprintf(stderr, "station serve: --listen must be ADDRESS:PORT\n");
        return kExitUsage;
    }
    panel.title = StationName(options.station);
    panel.supervisor.station = options.station;
    // Has to come before the Panel: threads inherit the signal mask of the thread that starts
    // them, and one left unblocked could take the signal with its default action and end the
    // process.
    HoldStopSignals();
    Panel server(panel);
    if (!server.Start(&error)) {
        std::fprintf(stderr, "station serve: %s\n", error.c_str());
        return kExitUsage;
    }
    std::printf("panel: %s\n", server.Url().c_str());
    std::fflush(stdout);
    WaitForStopSignal();
    server.Stop();
    return kExitPassed;
}

}  // namespace host
