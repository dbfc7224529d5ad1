/*
 * Serves the dashboard's pages and its JSON and CSV answers from a store opened read-only, and
 * takes in records when stations are configured. Start checks the access rules, opens what it
 * needs, registers the routes and only then starts the server; a step that fails returns null. A
 * handler reads its query first (400 when it is wrong), asks the store under storeMutex_ (500 when
 * that fails) and writes its answer after the lock is released. Where a JSON and a CSV route share
 * a lambda, that lambda has already written the error response when it returns false.
 */
#include "testserver/dashboard/dashboard.h"

#include <ctime>

#include "platform/clock.h"
#include "testserver/dashboard/exports.h"
#include "testserver/dashboard/fleet.h"
#include "testserver/dashboard/measurement_charts.h"
#include "testserver/open_store.h"
#include "testserver/report_print.h"
#include "testserver/run_record.h"

extern const web::AssetTable kDashboardAssets;

namespace dashboard {

namespace {

constexpr const char* kCsv = "text/csv; charset=utf-8";
constexpr size_t kMaxBaselineUnits = 100000;

void Json(web::Response& r, const nlohmann::json& body) { r.set_content(body.dump(), "application/json"); }

// The file name goes between the quotes as it is, so callers pass fixed names or ones built from a
// number.
void Csv(web::Response& r, const std::string& body, const std::string& fileName) {
    r.set_header("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    r.set_content(body, kCsv);
}

// "YYYY-MM-DD" as the epoch seconds of its midnight, UTC.
bool ParseDay(const std::string& text, int64_t* seconds) {
    // Zeroed because strptime fills in only the date; the hours, minutes and seconds must stay 0
    // for the result to be midnight.
    std::tm tm{};
    // strptime alone would also take shorter fields such as "2024-1-5"; the fixed length and dash
    // positions refuse them.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    const char* end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    if (!end || *end != '\0') return false;
    *seconds = static_cast<int64_t>(timegm(&tm));
    return true;
}

// baseline=N (the first N units), or from=DAY and/or to=DAY (days inclusive, UTC; the keys given).
bool ParseBaseline(const web::Request& q, Baseline* out, std::string* error, const char* fromKey = "from",
                   const char* toKey = "to") {
    if (q.has_param("baseline")) {
        const std::string text = q.get_param_value("baseline");
        // The order matters: std::stoul throws on empty text and on numbers too large for it, so
        // it is reached only with one to six digits. Six are enough for the upper limit of 100000.
        if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(text) < 2 || std::stoul(text) > kMaxBaselineUnits) {
            *error = "baseline takes a number of units from 2 to 100000";
            return false;
        }
        out->firstUnits = std::stoul(text);
    }
    // An empty value counts as not given, so a form may send its blank fields. The key names are
    // parameters because the measurement routes already use from and to for their span.
    for (const char* key : {fromKey, toKey}) {
        if (!q.has_param(key) || q.get_param_value(key).empty()) continue;
        int64_t day = 0;
        if (!ParseDay(q.get_param_value(key), &day)) {
            *error = std::string(key) + " takes a day as YYYY-MM-DD";
            return false;
        }
        // Compares pointers, which works because key is a copy of one of the two pointers in the
        // list. The last day is inclusive in the query but Baseline.to is exclusive, hence the
        // added day: to=2024-01-31 ends at midnight of 1 February.
        if (key == fromKey) out->from = day;
        else out->to = day + 86400;
    }
    // With to exclusive, the same day given twice leaves a range of one day and passes. A last day
    // just before the first makes both ends equal and is refused.
    if (out->from && out->to && *out->to <= *out->from) {
        *error = "the baseline's last day comes before its first";
        return false;
    }
    return true;
}

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kDefaultDays = 30;
constexpr int64_t kMaxDays = 3660;

// from=DAY and to=DAY (inclusive, UTC); without them the last 30 days up to today.
bool ParseSpan(const web::Request& q, Span* out, std::string* error) {
    // Integer division drops the time of day: 100000 seconds becomes 86400, the midnight before
    // it. The default range ends at the next midnight, so today is included.
    const int64_t today = platform::WallSeconds() / kDaySeconds * kDaySeconds;
    out->to = today + kDaySeconds;
    out->from = out->to - kDefaultDays * kDaySeconds;
    bool hasFrom = false;
    // "from" has to be read before "to", because the handling of "to" depends on hasFrom.
    for (const char* key : {"from", "to"}) {
        if (!q.has_param(key) || q.get_param_value(key).empty()) continue;
        int64_t day = 0;
        if (!ParseDay(q.get_param_value(key), &day)) {
            *error = std::string(key) + " takes a day as YYYY-MM-DD";
            return false;
        }
        if (std::string(key) == "from") {
            out->from = day;
            hasFrom = true;
        } else {
            out->to = day + kDaySeconds;
            // A last day given alone moves the whole 30-day window: to=2024-03-31 covers 2 to 31
            // March. A first day given alone runs up to today.
            if (!hasFrom) out->from = out->to - kDefaultDays * kDaySeconds;
        }
    }
    if (out->to <= out->from) {
        *error = "the range's last day comes before its first";
        return false;
    }
    // Checked after both ends are settled, so it also covers a "from" far in the past with no
    // "to". It bounds how many days one request can ask the database to read.
    if (out->to - out->from > kMaxDays * kDaySeconds) {
        *error = "a range is at most " + std::to_string(kMaxDays) + " days";
        return false;
    }
    return true;
}

// Returns a pointer into the vector passed in, good only until that vector changes; null when no
// chart has the name.
const Chart* FindChart(const std::vector<Chart>& charts, const std::string& name) {
    for (const Chart& c : charts) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// The web layer's rules, said in this program's option names.
web::AccessNames DashboardAccessNames() {
    // These names only word the messages; the rules themselves are checked in
    // web::ListenPolicyError and by the server, and both are given the same names.
    web::AccessNames names;
    names.token = "--http-token-file";
    names.certificate = "--http-tls-certificate";
    names.key = "--http-tls-key";
    names.sessionHours = "--http-session-hours";
    names.listener = "the dashboard";
    names.tokenHeld = "the dashboard's token";
    return names;
}

}  // namespace

std::unique_ptr<Dashboard> Dashboard::Start(const DashboardOptions& options, std::string* error) {
    *error = web::ListenPolicyError(options.access, DashboardAccessNames());
    // Refused access settings end the start here, before the database is opened.
    if (!error->empty()) return nullptr;
    std::unique_ptr<Dashboard> d(new Dashboard());
    d->store_ = testserver::OpenStore(options.database, options.passwordFile, error, testserver::StoreAccess::ReadOnly);
    if (!d->store_) return nullptr;
    // records_ stays null without stations, and Routes then leaves /api/records out. It gets the
    // database's location instead of store_, which is opened for reading only.
    if (options.stations) {
        d->records_ = RecordsRoute::Open(
            {options.database, options.passwordFile, options.stations, options.log, options.clock}, error);
        if (!d->records_) return nullptr;
    }
    web::ServerOptions server;
    // Assigns only the AccessSettings base of the server's options; the other fields keep their
    // defaults until they are set below.
    static_cast<web::AccessSettings&>(server) = options.access;
    server.clock = options.clock;
    // Request bodies get the size limit of a record only when records are taken in; otherwise the
    // server's own default stands.
    if (d->records_) server.maxBody = testserver::kMaxRecordBytes;
    server.names = DashboardAccessNames();
    server.title = "Test server dashboard";
    // Several requests can run at once, which is why every use of store_ in the handlers takes
    // storeMutex_.
    server.threads = 8;
    server.maxStreams = 0;
    d->server_ = std::make_unique<web::WebServer>(server);
    // The routes are in place before the server starts, so no early request finds one missing.
    d->Routes();
    if (!d->server_->Start(error)) return nullptr;
    return d;
}

// The handlers hold this object's address, so the server is stopped before the members they use
// are destroyed.
Dashboard::~Dashboard() { Stop(); }

void Dashboard::Stop() {
    // server_ is still null when Start gave up before creating it, and the destructor comes
    // through here in that case too.
    if (server_) server_->Stop();
}

bool Dashboard::CalibrationReports(std::vector<testserver::Report>* out, web::Response& r) {
    std::string error;
    // Held for the read alone: the charts are computed from the copied reports after this returns,
    // so a long calculation keeps no other request waiting.
    std::lock_guard lock(storeMutex_);
    if (store_->ReportsOfKind("cal", out, &error)) return true;
    web::JsonError(r, 500, "the database cannot be read: " + error);
    return false;
}

void Dashboard::Routes() {
    server_->Assets(kDashboardAssets);
    server_->Mount("/js/chart.js/", web::kChartJsDir);
    YieldRoutes();
    FleetRoutes();
    ConstantRoutes();
    MeasurementRoutes();
    UnitRoutes();
    if (records_)
        server_->PostWithOwnCredentials("/api/records",
                                        [this](const web::Request& q, web::Response& r) { records_->Serve(q, r); });
}

void Dashboard::YieldRoutes() {
    // From the aggregates of the reports, a few rows a day and station.
    auto summary = [this](web::Response& r, YieldSummary* out) {
        std::string error;
        std::lock_guard lock(storeMutex_);
        if (ReportYield(*store_, out, &error)) return true;
        web::JsonError(r, 500, "the database cannot be read: " + error);
        return false;
    };
    // The lambda is captured by value, since the handler runs long after YieldRoutes has returned
    // and its locals are gone.
    server_->Get("/api/yield", [summary](const web::Request&, web::Response& r) {
        YieldSummary s;
        if (summary(r, &s)) Json(r, YieldJson(s));
    });
    server_->Get("/api/yield.csv", [summary](const web::Request&, web::Response& r) {
        YieldSummary s;
        if (summary(r, &s)) Csv(r, YieldCsv(s), "yield.csv");
    });
    server_->Get("/api/pareto.csv", [summary](const web::Request&, web::Response& r) {
        YieldSummary s;
        if (summary(r, &s)) Csv(r, ParetoCsv(s), "failures.csv");
    });
}

void Dashboard::FleetRoutes() {
    // Each over a span of days (?from=&to=, the last 30 by default), asked of the database.
    using Ask = bool (*)(testserver::Store&, const Span&, nlohmann::json*, std::string*);
    // The three questions share one signature, so a single handler serves them all; each
    // registered copy keeps its own function pointer in ask.
    for (auto [path, ask] : {std::pair<const char*, Ask>{"/api/fleet/yield", FleetYield},
                             std::pair<const char*, Ask>{"/api/fleet/pareto", FleetPareto},
                             std::pair<const char*, Ask>{"/api/fleet/lost", LostUnits}}) {
        server_->Get(path, [this, ask](const web::Request& q, web::Response& r) {
            Span span;
            std::string error;
            if (!ParseSpan(q, &span, &error)) return web::JsonError(r, 400, error);
            nlohmann::json body;
            bool ok;
            {
                // The block ends the lock before the answer is written out.
                std::lock_guard lock(storeMutex_);
                ok = ask(*store_, span, &body, &error);
            }
            if (!ok) return web::JsonError(r, 500, "the database cannot be read: " + error);
            Json(r, body);
        });
    }
}

void Dashboard::ConstantRoutes() {
    // The charts of every constant, or of one (?name=), with the baseline chosen.
    auto charts = [this](const web::Request& q, web::Response& r, std::vector<Chart>* out) {
        Baseline baseline;
        std::string error;
        if (!ParseBaseline(q, &baseline, &error)) {
            web::JsonError(r, 400, error);
            return false;
        }
        std::vector<testserver::Report> reports;
        if (!CalibrationReports(&reports, r)) return false;
        *out = CalibrationCharts(reports, baseline);
        if (!q.has_param("name")) return true;
        // Points into *out, which is replaced below by a list of that one chart. The braces copy
        // the chart first, so the old contents may go.
        const Chart* one = FindChart(*out, q.get_param_value("name"));
        if (!one) {
            web::JsonError(r, 404, "no unit reported a constant called \"" + q.get_param_value("name") + "\"");
            return false;
        }
        *out = {*one};
        return true;
    };
    server_->Get("/api/constants", [charts](const web::Request& q, web::Response& r) {
        std::vector<Chart> all;
        if (!charts(q, r, &all)) return;
        nlohmann::json list = nlohmann::json::array();
        for (const Chart& c : all) list.push_back(ChartSummaryJson(c));
        Json(r, list);
    });
    server_->Get("/api/constant", [charts](const web::Request& q, web::Response& r) {
        // Without a name the shared lambda would return every chart, and front() would answer with
        // an arbitrary one. With a name it returns exactly one or reports a 404, so front() has an
        // element.
        if (!q.has_param("name")) return web::JsonError(r, 400, "name the constant: ?name=...");
        std::vector<Chart> one;
        if (charts(q, r, &one)) Json(r, ChartJson(one.front()));
    });
    server_->Get("/api/calibration.csv", [charts](const web::Request& q, web::Response& r) {
        std::vector<Chart> all;
        if (charts(q, r, &all)) Csv(r, ChartsCsv(all), "calibration.csv");
    });
}

void Dashboard::MeasurementRoutes() {
    // Every measurement by Cpk over a span of days (?from=&to=, the last 30 by default); one
    // (?name=test/name) charted, its baseline ?baseline=N or ?baseline_from=&baseline_to=.
    server_->Get("/api/measurements", [this](const web::Request& q, web::Response& r) {
        Span span;
        std::string error;
        if (!ParseSpan(q, &span, &error)) return web::JsonError(r, 400, error);
        std::vector<MeasurementCapability> all;
        bool ok;
        {
            std::lock_guard lock(storeMutex_);
            ok = MeasurementOverview(*store_, span, &all, &error);
        }
        if (!ok) return web::JsonError(r, 500, "the database cannot be read: " + error);
        nlohmann::json list = nlohmann::json::array();
        for (const MeasurementCapability& m : all) list.push_back(CapabilityJson(m));
        // span.to is the midnight after the last day; one second less falls within that day, so
        // the answer names the same inclusive days the query does.
        Json(r, {{"from", UtcDay(span.from)}, {"to", UtcDay(span.to - 1)}, {"measurements", list}});
    });
    auto chart = [this](const web::Request& q, web::Response& r, MeasurementChart* out) {
        Span span;
        Baseline baseline;
        std::string error;
        if (!q.has_param("name") || q.get_param_value("name").empty()) error = "name the measurement: ?name=test/name";
        // A missing name has set error already, and the first test then skips both parsers so that
        // its message is kept. All three mistakes leave through the same 400.
        if (!error.empty() || !ParseSpan(q, &span, &error) ||
            !ParseBaseline(q, &baseline, &error, "baseline_from", "baseline_to")) {
            web::JsonError(r, 400, error);
            return false;
        }
        // Two results are kept apart: ok says whether the database could be read, found whether
        // the range holds the measurement. They lead to a 500 and a 404.
        bool ok, found = false;
        {
            std::lock_guard lock(storeMutex_);
            ok = MeasurementChartOf(*store_, q.get_param_value("name"), span, baseline, out, &found, &error);
        }
        if (!ok) web::JsonError(r, 500, "the database cannot be read: " + error);
        else if (!found) web::JsonError(r, 404, "no run of the range measured \"" + q.get_param_value("name") + "\"");
        return ok && found;
    };
    server_->Get("/api/measurement", [chart](const web::Request& q, web::Response& r) {
        MeasurementChart m;
        if (chart(q, r, &m)) Json(r, MeasurementChartJson(m));
    });
    server_->Get("/api/measurement.csv", [chart](const web::Request& q, web::Response& r) {
        MeasurementChart m;
        if (chart(q, r, &m)) Csv(r, MeasurementCsv(m), "measurement.csv");
    });
}

void Dashboard::UnitRoutes() {
    // A unit's history: ?serial= in decimal or 0x hexadecimal.
    auto unit = [this](const web::Request& q, web::Response& r, uint64_t* serial,
                       std::vector<testserver::Allocation>* given, std::vector<testserver::Report>* reports,
                       nlohmann::json* runs) {
        if (!q.has_param("serial") || !testserver::ParseSerial(q.get_param_value("serial"), serial)) {
            web::JsonError(r, 400, "serial takes a serial number, decimal or 0x hexadecimal");
            return false;
        }
        std::string error;
        // One lock covers all three reads, so no other request uses the store between them. The &&
        // stops at the first failure, whose message is the one reported.
        std::lock_guard lock(storeMutex_);
        if (UnitAllocations(*store_, *serial, given, &error) && store_->Reports(serial, reports, &error) &&
            UnitRuns(*store_, *serial, runs, &error))
            return true;
        web::JsonError(r, 500, "the database cannot be read: " + error);
        return false;
    };
    server_->Get("/api/unit", [unit](const web::Request& q, web::Response& r) {
        uint64_t serial = 0;
        std::vector<testserver::Allocation> given;
        std::vector<testserver::Report> reports;
        nlohmann::json runs;
        if (!unit(q, r, &serial, &given, &reports, &runs)) return;
        // A unit is unknown only when all three sources are empty: one that was handed a serial
        // number but has no report or run yet still gets its page.
        if (given.empty() && reports.empty() && runs["runs"].empty())
            return web::JsonError(r, 404, "the server never handed out nor heard of serial " + std::to_string(serial));
        nlohmann::json body = UnitJson(serial, given, reports);
        // UnitJson covers the allocations and reports; the runs and MAC addresses come from
        // UnitRuns and are added to the same object.
        body["runs"] = runs["runs"];
        body["macs"] = runs["macs"];
        Json(r, body);
    });
    server_->Get("/api/unit.csv", [unit](const web::Request& q, web::Response& r) {
        uint64_t serial = 0;
        std::vector<testserver::Allocation> given;
        std::vector<testserver::Report> reports;
        nlohmann::json runs;
        if (unit(q, r, &serial, &given, &reports, &runs))
            Csv(r, UnitCsv(serial, reports), "unit-" + std::to_string(serial) + ".csv");
    });
}

}  // namespace dashboard
