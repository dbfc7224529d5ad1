/*
 * Serves the panel of a station with one or more fixtures, each held in a Column with its own
 * event stream, supervisor and signed-on operator. ServeCommand builds the Panel from the settings
 * and waits for a signal; Drain then refuses new starts until every run is over, and the process
 * either exits or executes itself again. Route handlers run on server threads and hold raw
 * pointers to the columns, as do the upload callbacks to the event streams, so uploads and server
 * stop before the columns are destroyed. Operator names and the refusal text are shared between
 * threads, each under its own mutex.
 */
#include "host/panel/panel.h"

#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "host/commands/run_command.h"
#include "host/fleet/outbox.h"
#include "host/panel/fixture_columns.h"
#include "host/records/history.h"
#include "host/records/today.h"
#include "host/run/run_flags.h"
#include "src/module/run_status.h"
#include "src/settings/setting_keys.h"
#include "src/settings/settings.h"

extern const web::AssetTable kPanelAssets;

namespace host {

namespace {
constexpr const char* kDefaultListen = "127.0.0.1:8080";

nlohmann::json PresetJson(const Preset& p) {
    return {{"name", p.name},
            {"suite", p.suite},
            {"flags", RunFlagsHex(p.flags)},
            {"flagNames", RunFlagsText(p.flags)},
            {"step", run_status::RunStep(p.suite, p.flags)},
            {"scanSerial", p.scanSerial}};
}

// A name as an operator types it or a badge scanner sends it: trimmed; empty when it is none
// (blank, too long, or holding control characters).
std::string OperatorName(const std::string& given) {
    size_t first = given.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    std::string name = given.substr(first, given.find_last_not_of(" \t\r\n") - first + 1);
    if (name.size() > 80) return {};
    // The unsigned type matters: bytes of 0x80 and above, as in UTF-8 names, would be negative in
    // a signed char and fail the test against 0x20. The limit of 80 above counts bytes too, not
    // letters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return {};
    return name;
}

// A serial as typed or scanned from a label: digits only, a unit's serial (not 0, not the
// factory default, within 32 bits); 0 when it is none.
uint64_t ScannedSerial(const nlohmann::json& value) {
    // Stays empty for a negative number, a fraction or any other JSON type, which the search below
    // then turns into 0.
    std::string text;
    if (value.is_number_unsigned()) text = std::to_string(value.get<uint64_t>());
    else if (value.is_string()) text = value.get<std::string>();
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return 0;
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    // Ten digits are enough for the largest 32-bit value, 4294967295, and too few to overflow
    // stoull, which would throw. 9999999999 passes here and is refused by the range test below;
    // 0000000042 reads as 42, but one more leading zero is refused for its length.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    uint64_t serial = std::stoull(text);
    return serial <= 0xFFFFFFFFu && run_status::IsUnitSerial(serial) ? serial : 0;
}

void Json(web::Response& r, int status, const nlohmann::json& body) {
    r.status = status;
    r.set_content(body.dump(), "application/json");
}

// Null when the table has no asset of that path.
const web::Asset* FindAsset(const web::AssetTable& table, const std::string& path) {
    for (size_t k = 0; k < table.count; ++k) {
        if (path == table.assets[k].path) return &table.assets[k];
    }
    return nullptr;
}
}  // namespace

// A fixture's live events and its runs.
struct Panel::Column {
    // The supervisor gets the address of `events`, which is declared before it and so is built
    // earlier and destroyed later.
    Column(std::string n, const SupervisorOptions& options)
        : name(std::move(n)), resultsDir(options.resultsDir), supervisor(options, &events) {}
    std::string name;
    std::string resultsDir;
    // An index into the list of upload folders, not the fixture's own number: when the first of
    // two fixtures has no fleet settings, the second gets 0. Without uploads it stays kNoUpload.
    size_t upload = kNoUpload;  // its folder among the uploads to the fleet
    static constexpr size_t kNoUpload = static_cast<size_t>(-1);
    web::EventStream events;
    RunSupervisor supervisor;
    std::mutex mutex;
    std::string operatorName;  // who signed on at this fixture; empty: nobody
    // Returns a copy made under the lock, so a request can go on using the name while another
    // signs somebody else on.
    std::string Operator() {
        std::lock_guard<std::mutex> lock(mutex);
        return operatorName;
    }
};

Panel::Panel(PanelOptions options) : options_(std::move(options)) {
    // A station without fixtures becomes a station with one, named after its title, so the code
    // below needs no separate case.
    if (options_.fixtures.empty()) options_.fixtures.push_back({options_.title, options_.supervisor});
    for (PanelFixture& f : options_.fixtures) {
        f.supervisor.testTimeLimitSeconds = options_.settings.testTimeLimitSeconds;
        if (f.supervisor.fixture.empty()) f.supervisor.fixture = f.name;
        // Tests uploads_ when a run ends, not now: the uploader is created further down, and not
        // at all when no fixture has a fleet configured.
        f.supervisor.afterRun = [this] {
            if (uploads_) uploads_->Nudge();
        };
        // Each Column lives on the heap, so its address stays the same while the vector grows.
        // Handlers and callbacks keep pointers to it.
        fixtures_.push_back(std::make_unique<Column>(f.name, f.supervisor));
    }
    UploadsOfFleet();
    web::ServerOptions server;
    static_cast<web::AccessSettings&>(server) = options_.settings.access;
    server.names = PanelAccessNames();
    server.title = options_.title;
    // Each browser watches every fixture's stream: room for several browsers beside the requests.
    size_t n = fixtures_.size();
    // An open stream is taken to occupy a thread, so threads stay at least four above the streams.
    // With 3 fixtures that is at least 18 streams and 22 threads; larger defaults are kept.
    if (n > 1) {
        server.maxStreams = std::max(server.maxStreams, 6 * n);
        server.threads = std::max(server.threads, server.maxStreams + 4);
    }
    server_ = std::make_unique<web::WebServer>(server);
    Routes();
}

Panel::~Panel() { Stop(); }

// Throws std::out_of_range for an index without a fixture, which after Stop is every index.
RunSupervisor& Panel::Supervisor(size_t fixture) { return fixtures_.at(fixture)->supervisor; }

// Needs the columns to exist, since it stores an index in each and hands out pointers to their
// event streams. A fixture with invalid fleet settings is reported and skipped; its runs and the
// other fixtures go on.
void Panel::UploadsOfFleet() {
    std::vector<UploadFolder> folders;
    for (size_t k = 0; k < fixtures_.size(); ++k) {
        Column& column = *fixtures_[k];
        const SupervisorOptions& runs = options_.fixtures[k].supervisor;
        // The settings its runs read: the fixture's own file, else the station's.
        std::string settings = station::SettingsPath();
        // Asks for the same environment the runs get, so that uploads follow the settings file
        // named there.
        if (runs.environment) {
            auto environment = runs.environment();
            if (environment.count("STATION_SETTINGS")) settings = environment["STATION_SETTINGS"];
        }
        FleetSettings fleet;
        std::string error;
        FleetSetup setup = LoadFleetSettings(settings, &fleet, &error);
        if (setup == FleetSetup::Invalid)
            std::fprintf(stderr, "station serve: %s: %s; its records are not uploaded\n", column.name.c_str(),
                         error.c_str());
        if (setup != FleetSetup::Configured) continue;
        // A failure here is only printed: the folder still joins the uploads below.
        if (!OpenOutbox(column.resultsDir, &error))
            std::fprintf(stderr, "station serve: %s: %s\n", column.name.c_str(), error.c_str());
        // Taken before the push, so it is the index the new entry is about to have.
        column.upload = folders.size();
        web::EventStream* events = &column.events;
        folders.push_back({column.resultsDir, fleet, [events](size_t waiting) {
                               events->Publish("fleet", nlohmann::json{{"waiting", waiting}}.dump());
                           }});
    }
    // uploads_ stays null when there is nothing to upload, and each use of it tests for that.
    if (folders.empty()) return;
    uploads_ = std::make_unique<BackgroundUpload>(std::move(folders), options_.clock, [](const std::string& line) {
        std::printf("fleet: %s\n", line.c_str());
        std::fflush(stdout);
    });
}

void Panel::Routes() {
    if (fixtures_.size() > 1) {
        // The station page: a column per fixture, each the one-fixture panel under its prefix.
        const web::Asset* columns = FindAsset(kPanelAssets, "/fixtures.html");
        const web::Asset* page = FindAsset(kPanelAssets, "/index.html");
        // The handler keeps the asset pointer and dereferences it on each request, so both pages
        // must be in the table.
        auto serve = [](const web::Asset* a) {
            return [a](const web::Request&, web::Response& r) {
                r.set_content(reinterpret_cast<const char*>(a->data), a->size, a->contentType);
            };
        };
        server_->Get("/", serve(columns));
        server_->Get("/index.html", serve(columns));
        for (size_t k = 0; k < fixtures_.size(); ++k) {
            // Paths count from 1 while the vector counts from 0: the first fixture is served under
            // /f/1/. The list at /api/fixtures has to build its paths the same way.
            std::string prefix = "/f/" + std::to_string(k + 1);
            server_->Get(prefix + "/", serve(page));
            FixtureRoutes(prefix, *fixtures_[k]);
        }
        server_->Get("/api/fixtures", [this](const web::Request&, web::Response& r) {
            nlohmann::json list = nlohmann::json::array();
            for (size_t k = 0; k < fixtures_.size(); ++k)
                list.push_back({{"name", fixtures_[k]->name}, {"path", "/f/" + std::to_string(k + 1) + "/"}});
            Json(r, 200, {{"station", options_.title}, {"fixtures", list}});
        });
    } else {
        // A single fixture gets the API without a prefix, also when it comes from a [[fixture]]
        // table.
        FixtureRoutes("", *fixtures_[0]);
    }
    std::vector<RecordsFolder> folders;
    for (const PanelFixture& f : options_.fixtures) folders.push_back({f.name, f.supervisor.resultsDir});
    HistoryRoutes(*server_, folders);
    server_->Assets(kPanelAssets);
    server_->Mount("/js/chart.js/", web::kChartJsDir);
}

// Registers one fixture's API under its prefix. Handlers capture the column by pointer or
// reference and the title and folder by value, so they may run only while the column exists; Stop
// keeps to that by stopping the server first.
void Panel::FixtureRoutes(const std::string& prefix, Column& column) {
    web::EventStream& events = column.events;
    RunSupervisor* supervisor = &column.supervisor;
    const std::string title = fixtures_.size() > 1 ? column.name : options_.title;
    const std::string resultsDir = column.resultsDir;
    server_->Stream(prefix + "/api/events", &events);
    server_->Get(prefix + "/api/presets", [this](const web::Request&, web::Response& r) {
        nlohmann::json list = nlohmann::json::array();
        for (const Preset& p : options_.settings.presets) list.push_back(PresetJson(p));
        Json(r, 200, list);
    });
    Column* fixture = &column;
    server_->Get(prefix + "/api/state",
                 [this, &events, supervisor, title, fixture](const web::Request&, web::Response& r) {
                     nlohmann::json state = supervisor->State();
                     state["operator"] = fixture->Operator();
                     state["operators"] = options_.settings.operators;
                     state["station"] = title;
                     state["fixtures"] = fixtures_.size();
                     state["lastEvent"] = events.LastId();
                     state["testTimeLimitSeconds"] = options_.settings.testTimeLimitSeconds;
                     // Zero both when nothing waits and when this fixture uploads nothing.
                     state["fleetWaiting"] =
                         uploads_ && fixture->upload != Column::kNoUpload ? uploads_->Waiting(fixture->upload) : 0;
                     Json(r, 200, state);
                 });
    server_->Get(prefix + "/api/today", [resultsDir](const web::Request&, web::Response& r) {
        Json(r, 200, DayJson(ReadDay(resultsDir, std::time(nullptr))));
    });
    server_->Post(prefix + "/api/operator", [this, fixture](const web::Request& q, web::Response& r) {
        auto body = nlohmann::json::parse(q.body, nullptr, false);
        std::string name =
            OperatorName(body.is_object() && body.contains("name") && body["name"].is_string() ? body["name"] : "");
        if (name.empty()) return web::JsonError(r, 400, "type your name, or scan your badge");
        const auto& allowed = options_.settings.operators;
        // An empty list of operators admits any name. Otherwise the trimmed name has to match an
        // entry exactly, upper and lower case included.
        if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            return web::JsonError(r, 403, "\"" + name + "\" is not one of this station's operators");
        {
            // The lock covers just the assignment and is released before the event is published.
            std::lock_guard<std::mutex> lock(fixture->mutex);
            fixture->operatorName = name;
        }
        fixture->events.Publish("operator", nlohmann::json{{"operator", name}}.dump());
        Json(r, 200, {{"operator", name}});
    });
    server_->Delete(prefix + "/api/operator", [fixture](const web::Request&, web::Response& r) {
        {
            std::lock_guard<std::mutex> lock(fixture->mutex);
            fixture->operatorName.clear();
        }
        fixture->events.Publish("operator", nlohmann::json{{"operator", ""}}.dump());
        Json(r, 200, {{"operator", ""}});
    });
    server_->Post(prefix + "/api/start", [this, supervisor, fixture](const web::Request& q, web::Response& r) {
        std::string name;
        // A malformed body gives a discarded value instead of an exception, and the preset is then
        // looked for among the request's parameters.
        auto body = nlohmann::json::parse(q.body, nullptr, false);
        if (body.is_object() && body.contains("preset") && body["preset"].is_string())
            name = body["preset"].get<std::string>();
        else if (q.has_param("preset")) name = q.get_param_value("preset");
        const Preset* preset = nullptr;
        // There is no break, so the later of two presets with the same name wins.
        for (const Preset& p : options_.settings.presets) {
            if (p.name == name) preset = &p;
        }
        if (!preset) return web::JsonError(r, 404, "no preset is called \"" + name + "\"");
        {
            // Checked under the lock because RefuseStarts sets the text from another thread. A
            // request already past this point can still start a run, which is why Drain keeps
            // looking at the runs after refusing.
            std::lock_guard<std::mutex> lock(refusalMutex_);
            if (!refusal_.empty()) return web::JsonError(r, 503, refusal_);
        }
        // The operator is read once, so the name that is checked is the one recorded with the run
        // even if somebody else signs on meanwhile. A serial of 0 means none was scanned.
        RunRequest request{fixture->Operator(), 0};
        if (request.operatorName.empty() && !options_.settings.operators.empty())
            return web::JsonError(r, 403, "sign on first: this station keeps who ran each unit");
        // A serial that is given must be valid even when the preset does not ask for one; null
        // counts as not given.
        if (body.is_object() && body.contains("serial") && !body["serial"].is_null()) {
            request.scannedSerial = ScannedSerial(body["serial"]);
            if (!request.scannedSerial)
                return web::JsonError(r, 400, "the serial must be the unit's number on its label, digits only");
        }
        if (preset->scanSerial && !request.scannedSerial)
            return web::JsonError(r, 400,
                                  "scan the serial on the unit's label first: " + preset->name + " asks for it");
        std::string message;
        // Busy is a conflict with the present state (409) and may succeed later; Failed is an
        // error in starting the run (500).
        switch (supervisor->Start(*preset, request, &message)) {
            case RunSupervisor::StartResult::Started: return Json(r, 202, {{"started", preset->name}});
            case RunSupervisor::StartResult::Busy: return web::JsonError(r, 409, message);
            case RunSupervisor::StartResult::Failed: return web::JsonError(r, 500, message);
        }
    });
    server_->Post(prefix + "/api/abort", [supervisor](const web::Request&, web::Response& r) {
        std::string what;
        if (!supervisor->Abort(&what)) return web::JsonError(r, 409, what);
        Json(r, 200, {{"message", what}});
    });
}

bool Panel::Start(std::string* error) {
    // Uploads begin only once the server is up, so a panel that cannot start sends nothing.
    if (!server_->Start(error)) return false;
    if (uploads_) uploads_->Start();
    return true;
}

// Uploads stop first, as their callbacks publish to the columns' event streams, then the server,
// whose handlers use the columns, and only then are the columns destroyed. After an explicit Stop
// the destructor runs all of this again, so each step has to bear being repeated.
void Panel::Stop() {
    if (uploads_) uploads_->Stop();
    server_->Stop();
    fixtures_.clear();
}

// Nothing here clears the text: once set, starts are refused with 503 until another reason
// replaces it. An empty reason would admit them again.
void Panel::RefuseStarts(const std::string& why) {
    std::lock_guard<std::mutex> lock(refusalMutex_);
    refusal_ = why;
}

void Panel::EndRuns() {
    for (auto& column : fixtures_) column->supervisor.Terminate();
}

// Also true when there are no columns, as after Stop.
bool Panel::Idle() const {
    return std::none_of(fixtures_.begin(), fixtures_.end(), [](const auto& c) { return c->supervisor.Busy(); });
}

void HoldStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {
// The signals `serve` takes: SIGINT and SIGTERM stop it, SIGHUP reloads it.
sigset_t ServeSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Refuses starts and waits until every fixture is idle; a stop (now, or arriving while it
// waits) also ends each run after its current test. The signal that decided: SIGHUP to reload.
int Drain(Panel& panel, int signal) {
    sigset_t set = ServeSignals();
    const struct timespec poll = {0, 200 * 1000 * 1000};
    while (true) {
        bool stopping = signal != SIGHUP;
        panel.RefuseStarts(stopping ? "the station is stopping" : "the station is reloading");
        // Each pass, so that a run whose start was under way when the stop came is asked too.
        if (stopping) panel.EndRuns();
        if (panel.Idle()) return signal;
        // Waits at most 200 ms, then returns -1, which matches neither signal, and the loop looks
        // at the runs again. The signals must already be blocked, or they would be delivered
        // instead of being taken here.
        int next = sigtimedwait(&set, nullptr, &poll);
        if (next == SIGINT || next == SIGTERM) signal = next;
    }
}

// This program again with its own arguments: the one now installed at its path after an upgrade.
int ExecuteAgain() {
    std::string all;
    {
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        all.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
    }  // closed: the program that follows inherits no descriptor of it
    std::vector<std::string> arguments;
    // The kernel ends each argument with a zero byte, so "station\0serve\0" gives two entries.
    // Searching from `at` keeps empty arguments in place, and a last one without its zero byte
    // runs to the end.
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\0', at);
        if (end == std::string::npos) end = all.size();
        arguments.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    std::error_code ec;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // Linux appends this to the link when the running file was removed or replaced. Cutting it off
    // leaves the path where the new program stands.
    const std::string deleted = " (deleted)";
    if (program.size() > deleted.size() &&
        program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
        program.resize(program.size() - deleted.size());
    if (ec || arguments.empty()) {
        std::fprintf(stderr, "station serve: cannot reload: its command line is unknown\n");
        return kExitStationFault;
    }
    // execv wants writable pointers ending in a null one. They point into `arguments`, which must
    // not change until the call.
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::printf("panel: reloading %s\n", program.c_str());
    // execv replaces the process without flushing stdio, so buffered text would be lost.
    std::fflush(stdout);
    // Returns only on failure. The signal mask carries over, so the new program starts with the
    // three signals blocked; a signal sent in between stays pending until its own sigwait takes
    // it.
    execv(program.c_str(), argv.data());
    std::fprintf(stderr, "station serve: cannot reload %s: %s\n", program.c_str(), std::strerror(errno));
    return kExitStationFault;
}
}  // namespace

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
    // Comes first because relative paths used from here on, such as that of a settings file, are
    // resolved against the fixture's folder.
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
    // The command line wins over the settings, and the settings over the default. Whichever is
    // chosen is parsed here, so a bad address in the settings ends in the same message.
    std::string listen = !options.listen.empty()          ? options.listen
                         : !panel.settings.listen.empty() ? panel.settings.listen
                                                          : kDefaultListen;
    if (!station::ParseListenAddress(listen, &panel.settings.access.host, &panel.settings.access.port)) {
        std::fprintf(stderr, "station serve: --listen must be ADDRESS:PORT\n");
        return kExitUsage;
    }
    panel.title = StationName(options.station);
    panel.supervisor.station = options.station;
    std::vector<Fixture> fixtures;
    // Without fixtures both calls succeed and leave panel.fixtures empty, which the Panel's
    // constructor fills with a single one.
    if (!LoadFixtures(station::SettingsPath(), &fixtures, &error) ||
        !FixtureColumns(fixtures, panel.supervisor, &panel.fixtures, &error)) {
        std::fprintf(stderr, "station serve: %s\n", error.c_str());
        return kExitUsage;
    }
    sigset_t signals = ServeSignals();
    // Has to precede the Panel: its threads inherit this mask, and a thread with a signal
    // unblocked could receive it with the default action, ending the process before Drain can run.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int signal = 0;
    {
        // The block ends the Panel's life before a reload, so its destructor has run by the time
        // the program executes itself again.
        Panel server(panel);
        if (!server.Start(&error)) {
            std::fprintf(stderr, "station serve: %s\n", error.c_str());
            return kExitUsage;
        }
        std::printf("panel: %s\n", server.Url().c_str());
        std::fflush(stdout);
        sigwait(&signals, &signal);
        signal = Drain(server, signal);
        server.Stop();
    }
    // Every fixture's folder and the panel's address are free again for the program that follows.
    if (signal == SIGHUP) return ExecuteAgain();
    return kExitPassed;
}

}  // namespace host
