// The dashboard's questions on a database of a factory's runs, against the same questions on a
// database of 1,000 runs, on the store given (SQLite file or PostgreSQL). Run by hand:
//
//   bench_dashboard_queries generate LOCATION N     fills an empty database with N runs
//   bench_dashboard_queries build LOCATION          makes its aggregates anew, as the upgrade does,
//                                                   and says how long that took
//
// The generator writes the rows in bulk, past the store (SQLite: big transactions of prepared
// inserts, its journal off; PostgreSQL: COPY), then builds the aggregates once from them with
// the SQL the schema's upgrade uses (BuildAggregatesSql), and has each database analysed.
//   DASHBOARD_BENCH_SMALL=LOC1 DASHBOARD_BENCH_LARGE=LOC2 bench_dashboard_queries
//
// Each benchmark asks its question alternately of the small database (1,000 runs) and of the
// large one, DASHBOARD_BENCH_ROUNDS times (default 40), and reports the large one's p50 and
// p95 in milliseconds and each over the small one's (`p50_ratio`, `p95_ratio`).
//
// How the generator draws a line's runs (seeded, the same every time): 8 stations line-1..8,
// each of 4 fixtures bench-1..4, 3,000 runs a day (so 1,000,000 runs span 333 days and 1,000
// runs 8 hours), the last of them on 2027-01-01. A unit is handed its serial when its first run
// starts, then is calibrated and has its production run; a run passes 90%, fails 6%, is a
// station fault 2%, interrupted 1%, incomplete 1%; a unit retries a step it did not pass up to
// 3 times, then is scrapped. Every run has 30-40 tests (uniform) of a list of 40 names; a
// failing run fails one test drawn with weights 1/k (the Pareto has a head and a tail), the ones
// after it not run; a station fault runs none, an interrupted run stops in one. 2% of a passed
// run's tests are warnings. 1% of the runs are of no known unit (the factory default serial),
// 0.5% of the serials are handed out and never seen again, and so are 0.3% of the MACs (a
// production run that wrote none). Stations of a unit's steps are drawn at random. Each run's
// measurements are drawn as bench/dashboard/measurement_queries.h says, and their rows made
// from the records once the rest is built.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/dashboard/measurement_queries.h"
#include "platform/clock.h"
#include "testserver/aggregates.h"
#include "testserver/dashboard/fleet.h"
#include "testserver/open_store.h"
#include "testserver/raise.h"
#include "testserver/run_record.h"

namespace {

using testserver::AllocationKind;
using testserver::Store;

constexpr int64_t kEnd = 1798761600;  // 2027-01-01 00:00 UTC: the day after the last run
constexpr int64_t kRunsPerDay = 3000;
constexpr int kStations = 8, kFixtures = 4, kTestNames = 40, kMaxTries = 3;
// Serials and MACs are handed out upwards from these two numbers, one at a time.
constexpr uint64_t kFirstSerial = 470100000, kFirstMac = 0x902E87000000;

std::string IsoTime(int64_t at) { return platform::UtcTimeText(static_cast<std::time_t>(at), "%Y-%m-%dT%H:%M:%SZ"); }

// Where the generated rows go: straight into the tables, the aggregates left to be built after.
class Sink {
public:
    // Sinks are owned and deleted through unique_ptr<Sink>, which needs a virtual destructor.
    virtual ~Sink() = default;
    // Give and Run may hold a row back instead of writing it, so a true result does not yet mean
    // the row is in the database. A false one ends the generation.
    virtual bool Give(const testserver::Allocation& a) = 0;
    // The caller chooses the id; the generator counts upwards from 1, so a sink must write it
    // explicitly.
    virtual bool Run(int64_t id, const testserver::UploadedRun& run) = 0;
    // Writes what is held, builds the aggregates and has the database analysed.
    virtual bool Finish() = 0;
    std::string error;
};

// Keeps one transaction open from the constructor to Finish, renewed every 50,000 runs, and reuses
// three prepared statements for all rows.
class SqliteSink final : public Sink {
public:
    explicit SqliteSink(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
        ok_ = Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-2000000; BEGIN") &&
              Prepare("INSERT INTO allocations (kind, value, station, peer, at) VALUES (?1, ?2, ?3, ?4, ?5)",
                      &allocation_) &&
              Prepare(
                  "INSERT INTO runs (id, run_id, station, fixture, operator, unit, serial, mac, step, suite, "
                  "status, started_at, ended_at, received_at, peer, sha256, record) VALUES (?1, ?2, ?3, ?4, ?5, "
                  "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)",
                  &run_) &&
              Prepare(
                  "INSERT INTO run_tests (run, position, name, status, result, duration) VALUES (?1, ?2, ?3, "
                  "?4, ?5, ?6)",
                  &test_);
    }
    ~SqliteSink() override {
        // Statements go before the connection, since sqlite3_close refuses while one is still
        // open. Finalizing a null statement does nothing, which covers those that were not
        // prepared.
        for (sqlite3_stmt* s : {allocation_, run_, test_}) sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    bool Give(const testserver::Allocation& a) override {
        // SQLITE_STATIC makes no copy: the name must stay valid until Step has run the statement
        // and cleared its bindings.
        sqlite3_bind_text(allocation_, 1, testserver::KindName(a.kind), -1, SQLITE_STATIC);
        sqlite3_bind_int64(allocation_, 2, static_cast<int64_t>(a.value));
        Text(allocation_, 3, a.station);
        Text(allocation_, 4, a.peer);
        sqlite3_bind_int64(allocation_, 5, a.at);
        return Step(allocation_);
    }
    bool Run(int64_t id, const testserver::UploadedRun& r) override {
        if (!ok_) return false;
        sqlite3_bind_int64(run_, 1, id);
        Text(run_, 2, r.runId);
        Text(run_, 3, r.station);
        Text(run_, 4, r.fixture);
        Text(run_, 5, r.operatorName);
        Number(run_, 6, r.unit);
        Number(run_, 7, r.serial);
        Text(run_, 8, r.mac);
        Text(run_, 9, r.step);
        Number(run_, 10, r.suite);
        Text(run_, 11, r.status);
        Number(run_, 12, r.startedAt);
        Number(run_, 13, r.endedAt);
        sqlite3_bind_int64(run_, 14, r.receivedAt);
        Text(run_, 15, r.peer);
        Text(run_, 16, r.sha256);
        Text(run_, 17, r.record);
        if (!Step(run_)) return false;
        for (size_t k = 0; k < r.tests.size(); ++k) {
            sqlite3_bind_int64(test_, 1, id);
            // Positions count from 1 in the table, while the record's "index" counts from 0.
            sqlite3_bind_int64(test_, 2, static_cast<int64_t>(k + 1));
            Text(test_, 3, r.tests[k].name);
            Text(test_, 4, r.tests[k].status);
            Text(test_, 5, r.tests[k].result);
            // Without a duration the parameter stays unbound and is stored as NULL.
            if (r.tests[k].duration) sqlite3_bind_double(test_, 6, *r.tests[k].duration);
            if (!Step(test_)) return false;
        }
        // Runs 50,000, 100,000 and so on close the transaction and open the next; for the others
        // the division leaves a remainder and Exec is not called.
        return ++pending_ % 50000 != 0 || Exec("COMMIT; BEGIN");
    }
    bool Finish() override {
        // The first COMMIT ends the transaction left open by the constructor or by Run, as BEGIN
        // cannot be nested. Going back to WAL comes last, again outside a transaction.
        return ok_ && Exec("COMMIT") &&
               Exec(("BEGIN; " + testserver::BuildAggregatesSql(testserver::Dialect::Sqlite) +
                     "COMMIT; ANALYZE; PRAGMA journal_mode=WAL")
                        .c_str());
    }

private:
    bool Exec(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        // SQLite allocates the message, so it is copied into `error` and then freed.
        error = message ? message : "database error";
        sqlite3_free(message);
        return false;
    }
    bool Prepare(const char* sql, sqlite3_stmt** s) {
        if (sqlite3_prepare_v2(db_, sql, -1, s, nullptr) == SQLITE_OK) return true;
        error = sqlite3_errmsg(db_);
        return false;
    }
    bool Step(sqlite3_stmt* s) {
        const bool done = sqlite3_step(s) == SQLITE_DONE;
        // The message is read before the reset below. Reset makes the statement ready for the next
        // row, and clearing sets the parameters back to NULL; the optional Text and Number rely on
        // that when they bind nothing.
        if (!done) error = sqlite3_errmsg(db_);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return done;
    }
    static void Text(sqlite3_stmt* s, int i, const std::string& t) {
        // SQLITE_TRANSIENT has SQLite copy the text, so the caller's string may go away before the
        // step.
        sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    static void Text(sqlite3_stmt* s, int i, const std::optional<std::string>& t) {
        if (t) Text(s, i, *t);
    }
    template <typename T>
    static void Number(sqlite3_stmt* s, int i, const std::optional<T>& n) {
        if (n) sqlite3_bind_int64(s, i, static_cast<int64_t>(*n));
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt *allocation_ = nullptr, *run_ = nullptr, *test_ = nullptr;
    bool ok_ = false;
    // Runs given so far. It is not set back after a commit, since just its remainder by 50,000
    // matters.
    int64_t pending_ = 0;
};

// COPY ... FROM STDIN in text form, a table's rows at a time.
class PostgresSink final : public Sink {
public:
    explicit PostgresSink(const std::string& location) : conn_(PQconnectdb(location.c_str())) {
        // With synchronous_commit off a commit does not wait for the log to reach the disk.
        ok_ = PQstatus(conn_) == CONNECTION_OK && Exec("SET synchronous_commit = off");
        if (!ok_) error = PQerrorMessage(conn_);
    }
    // PQconnectdb returns an object to be released even when the connection failed.
    ~PostgresSink() override { PQfinish(conn_); }
    // Adds one line to the buffer and cannot fail; a database error shows at the next Flush. The
    // first column is written without Field, because Field puts a tab before its text.
    bool Give(const testserver::Allocation& a) override {
        std::string& out = allocations_;
        out += testserver::KindName(a.kind);
        Field(&out, std::to_string(static_cast<int64_t>(a.value)));
        Field(&out, a.station);
        Field(&out, a.peer);
        Field(&out, std::to_string(a.at));
        out += '\n';
        return true;
    }
    bool Run(int64_t id, const testserver::UploadedRun& r) override {
        std::string& out = runs_;
        out += std::to_string(id);
        // The order here must match the column list of the runs COPY in Flush, as text COPY
        // assigns values by position. Making each value an optional string lets one loop write
        // both texts and NULLs.
        for (const std::optional<std::string>& f :
             {std::optional<std::string>(r.runId), std::optional<std::string>(r.station), r.fixture, r.operatorName,
              Decimal(r.unit), Decimal(r.serial), r.mac, std::optional<std::string>(r.step), Decimal(r.suite),
              std::optional<std::string>(r.status), Decimal(r.startedAt), Decimal(r.endedAt),
              std::optional<std::string>(std::to_string(r.receivedAt)), std::optional<std::string>(r.peer),
              std::optional<std::string>(r.sha256), std::optional<std::string>(r.record)})
            Field(&out, f);
        out += '\n';
        for (size_t k = 0; k < r.tests.size(); ++k) {
            tests_ += std::to_string(id);
            Field(&tests_, std::to_string(k + 1));
            Field(&tests_, r.tests[k].name);
            Field(&tests_, r.tests[k].status);
            Field(&tests_, r.tests[k].result);
            char duration[32];
            // 17 significant digits bring a double back unchanged. The 0.0 formatted for a missing
            // duration is not used, since the next line passes nullopt instead.
            std::snprintf(duration, sizeof duration, "%.17g", r.tests[k].duration.value_or(0.0));
            Field(&tests_, r.tests[k].duration ? std::optional<std::string>(duration) : std::nullopt);
            tests_ += '\n';
        }
        // Only the runs buffer is measured, against 64 MiB, as it holds the large records; the
        // allocations and tests gathered so far are sent along with it.
        return runs_.size() < (64 << 20) || Flush();
    }
    bool Finish() override {
        // COPY with explicit ids does not advance the table's sequence. Without setval the next
        // run saved through it would be given an id already in use. VACUUM cannot run inside a
        // transaction block, so it is sent by itself after the COMMIT.
        return Flush() && Exec("SELECT setval(pg_get_serial_sequence('runs', 'id'), (SELECT MAX(id) FROM runs))") &&
               Exec("BEGIN; " + testserver::BuildAggregatesSql(testserver::Dialect::Postgres) + "COMMIT") &&
               Exec("VACUUM ANALYZE");
    }

private:
    template <typename T>
    static std::optional<std::string> Decimal(const std::optional<T>& n) {
        return n ? std::optional<std::string>(std::to_string(static_cast<int64_t>(*n))) : std::nullopt;
    }
    // Writes a tab and then the value, so the caller must have written the line's first column
    // already. A missing value becomes \N, which COPY reads as NULL, while an empty string writes
    // nothing after the tab and stays an empty string.
    static void Field(std::string* out, const std::optional<std::string>& text) {
        *out += '\t';
        if (!text) {
            *out += "\\N";
            return;
        }
        for (char c : *text) {
            // These four characters would otherwise end a field or line or start an escape. A tab
            // inside a text, for example, goes out as a backslash and the letter t.
            if (c == '\\' || c == '\t' || c == '\n' || c == '\r') *out += '\\';
            *out += c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c;
        }
    }
    bool Exec(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        // Accepts rows as well as a plain command, because the setval in Finish is a SELECT and
        // returns one.
        const bool done = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!done) error = PQresultErrorMessage(r);
        PQclear(r);
        return done;
    }
    // Sends the buffered lines as one COPY and empties the buffer, whether or not that worked. The
    // length is passed as an int, so a buffer has to stay below 2 GiB.
    bool Copy(const char* table, std::string* rows) {
        if (rows->empty()) return true;
        PGresult* r = PQexec(conn_, (std::string("COPY ") + table + " FROM STDIN").c_str());
        bool done = PQresultStatus(r) == PGRES_COPY_IN;
        PQclear(r);
        done = done && PQputCopyData(conn_, rows->data(), static_cast<int>(rows->size())) == 1 &&
               PQputCopyEnd(conn_, nullptr) == 1;
        // The server reports bad rows only after the end of the data, so success is decided by
        // this result. The loop further down reads on until null, which libpq requires before the
        // connection takes another command.
        r = PQgetResult(conn_);
        done = done && PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!done) error = std::string(table) + ": " + PQerrorMessage(conn_);
        PQclear(r);
        while ((r = PQgetResult(conn_))) PQclear(r);
        rows->clear();
        return done;
    }
    // Three COPY commands, each committing by itself: if a later one fails, the rows of the
    // earlier ones stay in the database.
    bool Flush() {
        return ok_ && Copy("allocations (kind, value, station, peer, at)", &allocations_) &&
               Copy(
                   "runs (id, run_id, station, fixture, operator, unit, serial, mac, step, suite, status, "
                   "started_at, ended_at, received_at, peer, sha256, record)",
                   &runs_) &&
               Copy("run_tests (run, position, name, status, result, duration)", &tests_);
    }

    PGconn* conn_;
    bool ok_ = false;
    std::string allocations_, runs_, tests_;
};

// The same prefix test as in FillMeasurements, so both write to the same kind of database; a
// location without the prefix is taken as a SQLite path. A failed open still returns a sink, and
// the failure shows when it is used.
std::unique_ptr<Sink> SinkOf(const std::string& location) {
    if (location.rfind("postgres", 0) == 0) return std::make_unique<PostgresSink>(location);
    return std::make_unique<SqliteSink>(location);
}

// Makes the runs unit by unit from one random engine and one clock, at_. The order of the draws is
// part of the data: adding, removing or moving a call to Draw changes everything drawn after it.
// The measurements are exempt, as they have an engine of their own for each run.
class Generator {
public:
    Generator(Sink& sink, int64_t runs) : sink_(sink), total_(runs), at_(kEnd - runs * 86400 / kRunsPerDay) {
        // Entry 0 weighs 1, entry 1 a half, entry 39 a fortieth. Pick returns the entry's index,
        // so 0 means "Test 1".
        for (int k = 1; k <= kTestNames; ++k) weights_.push_back(1.0 / k);
    }

    bool Run() {
        while (made_ < total_) {
            // For 5 in 1,000 units, a serial is handed out first that no run will carry; the unit
            // itself then takes the next one.
            if (Draw(1000) < 5 && !Give(AllocationKind::Serial, nextSerial_++)) return false;  // lost
            if (!Unit()) return false;
        }
        return sink_.Finish();
    }

private:
    // Uniform from 0 to n - 1, so Draw(100) < 90 holds in 90% of the draws.
    int Draw(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    bool Give(AllocationKind kind, uint64_t value) {
        return sink_.Give({kind, value, "line-" + std::to_string(1 + Draw(kStations)), "10.0.0.9:40000", at_});
    }
    std::string Status() {
        int d = Draw(100);
        // The bounds are cumulative: 0-89 passes, 90-95 fails, 96 and 97 are station faults, 98 is
        // interrupted and 99 incomplete.
        return d < 90 ? "passed" : d < 96 ? "failed" : d < 98 ? "station-fault" : d < 99 ? "interrupted" : "incomplete";
    }

    bool Unit() {
        const bool known = Draw(100) != 0;
        // Serial 0 marks a unit that is not known. It uses up no serial and gets no allocation,
        // and Save leaves the run's unit and serial empty.
        const uint64_t serial = known ? nextSerial_++ : 0;
        if (known && !Give(AllocationKind::Serial, serial)) return false;
        for (const char* step : {"calibration", "production"}) {
            bool passed = false;
            // At most three runs for a step, the first included. The check of made_ stops in the
            // middle of a unit, so that the database gets exactly the number of runs asked for.
            for (int tries = 0; tries < kMaxTries && !passed && made_ < total_; ++tries) {
                std::string status = Status();
                if (!Save(serial, step, status)) return false;
                passed = status == "passed";
            }
            // Production is reached only after a passed calibration; a unit that used up its tries
            // ends here.
            if (!passed || made_ >= total_) break;
        }
        return true;
    }

    bool Save(uint64_t serial, const std::string& step, const std::string& status) {
        testserver::UploadedRun run;
        char runId[40];
        // The last group holds the whole run number and makes the id unique; the first repeats its
        // bits above the lowest 20. Run number 1,048,577 (hex 100001) gives 00000001 in front and
        // 000000100001 at the end.
        std::snprintf(runId, sizeof runId, "%08x-0000-4000-8000-%012llx", static_cast<unsigned>(made_ >> 20),
                      static_cast<unsigned long long>(made_));
        run.runId = runId;
        run.station = "line-" + std::to_string(1 + Draw(kStations));
        run.fixture = "bench-" + std::to_string(1 + Draw(kFixtures));
        run.operatorName = "op-" + std::to_string(1 + Draw(20));
        if (serial) run.unit = run.serial = serial;
        run.step = step;
        run.suite = 2;
        run.status = status;
        at_ += 86400 / kRunsPerDay;
        // The 0 to 19 seconds added are fewer than the step between two runs, so start times rise
        // with the ids. End times need not, as a run lasts 200 to 399 seconds.
        run.startedAt = at_ + Draw(20);
        run.endedAt = *run.startedAt + 200 + Draw(200);
        run.receivedAt = *run.endedAt + 1;
        run.peer = "10.0.0." + std::to_string(10 + Draw(kStations)) + ":40000";
        if (step == "production" && status == "passed") {
            const uint64_t mac = nextMac_++;
            // The address is handed out before the draw below decides whether the run records it.
            // In 3 of 1,000 cases it does not, which leaves an allocation that no run mentions.
            if (!Give(AllocationKind::Mac, mac)) return false;
            if (Draw(1000) >= 3) run.mac = testserver::MacText(mac);
        }
        const int count = 30 + Draw(11);
        // Pick can return up to 39 while a run may have just 30 tests, so the index is capped: 35
        // drawn for a run of 30 becomes 29, its last test. A failed run thus always has its
        // failing test. -1 means none, and matches no k.
        const int failing = status == "failed" ? std::min(count - 1, Pick()) : -1;
        const int stop = status == "interrupted" ? Draw(count) : -1;
        nlohmann::json tests = nlohmann::json::array();
        for (int k = 0; k < count; ++k) {
            std::string s = "Passed";
            // With failing = 4, tests 1 to 4 ran, "Test 5" is "Failed" and the rest are "not-run".
            // The random warning is drawn last, so it falls only on tests that would otherwise
            // have passed.
            if (status == "station-fault" || status == "incomplete" || (failing >= 0 && k > failing) ||
                (stop >= 0 && k > stop))
                s = "not-run";
            else if (k == failing) s = "Failed";
            else if (k == stop) s = "interrupted";
            else if (Draw(50) == 0) s = "Warning";
            const std::string name = "Test " + std::to_string(k + 1);
            const double seconds = 1.0 + Draw(900) / 100.0;
            run.tests.push_back({name, s, s == "Failed" ? "out of tolerance" : "", seconds});
            tests.push_back({{"index", k}, {"name", name}, {"status", s}, {"durationSeconds", seconds}});
        }
        // Has to come before the record is built, because the record takes a copy of `tests`. The
        // sinks do not write run.measurements; the rows come from the record's JSON later, in
        // FillMeasurements.
        bench_measurements::Measure(made_, &tests, &run);
        nlohmann::json record = {{"schema", 1},
                                 {"runId", run.runId},
                                 {"status", status},
                                 {"step", step},
                                 {"suite", 2},
                                 {"fixture", *run.fixture},
                                 {"serialNumber", serial ? serial : 470010000},
                                 {"mac", run.mac ? nlohmann::json(*run.mac) : nlohmann::json(nullptr)},
                                 {"startTime", IsoTime(*run.startedAt)},
                                 {"endTime", IsoTime(*run.endedAt)},
                                 {"tests", tests}};
        run.record = record.dump();
        // Hashes the very text that is stored, so nothing may change run.record after this.
        run.sha256 = testserver::Sha256Hex(run.record);
        // Counted up before the row is written: the first run has id 1, while its runId and the
        // seed of its measurements were made from 0.
        ++made_;
        return sink_.Run(made_, run);
    }

    // A test's position drawn with weights 1/k.
    int Pick() { return std::discrete_distribution<int>(weights_.begin(), weights_.end())(random_); }

    // A reference, not owned: the sink must outlive the last call of Run.
    Sink& sink_;
    int64_t total_, made_ = 0, at_;
    uint64_t nextSerial_ = kFirstSerial, nextMac_ = kFirstMac;
    // A fixed seed gives the same runs each time with the same standard library; the
    // distributions, unlike the engine, may differ between libraries.
    std::mt19937_64 random_{40};
    std::vector<double> weights_;
};

// Null both when the variable is unset, which is silent, and when the store cannot be opened,
// which is printed. Ask turns either into a skipped benchmark.
std::unique_ptr<Store> Open(const char* variable) {
    const char* location = std::getenv(variable);
    if (!location) return nullptr;
    std::string error;
    auto store = testserver::OpenStore(location, "", &error, testserver::StoreAccess::ReadOnly);
    if (!store) std::fprintf(stderr, "%s: %s\n", variable, error.c_str());
    return store;
}

struct Stores {
    std::unique_ptr<Store> small = Open("DASHBOARD_BENCH_SMALL");
    std::unique_ptr<Store> large = Open("DASHBOARD_BENCH_LARGE");
};

// Opened at the first question and then shared by all benchmarks. The generate and build commands
// do not call this, so they leave both databases alone.
Stores& Both() {
    static Stores stores;
    return stores;
}

// The serial of a unit with runs, near the middle of the database's serials.
uint64_t SomeUnit(Store& store) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    std::string error;
    // With 1,000 runs this looks at run 501. If that run is of no known unit the query finds
    // nothing, and the smallest unit is taken instead; with no unit at all the result is
    // kFirstSerial.
    store.Query("SELECT unit FROM runs WHERE unit IS NOT NULL AND id = (SELECT MAX(id) / 2 + 1 FROM runs)", {}, &rows,
                &error);
    if (rows.empty() || !rows[0][0]) store.Query("SELECT MIN(unit) FROM runs", {}, &rows, &error);
    return rows.empty() || !rows[0][0] ? kFirstSerial : std::strtoull(rows[0][0]->c_str(), nullptr, 10);
}

using Question = bool (*)(Store&, nlohmann::json*, std::string*);

double Percentile(std::vector<double> times, double p) {
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, static_cast<size_t>(p * static_cast<double>(times.size())))];
}

void Ask(benchmark::State& state, Question question) {
    Stores& s = Both();
    if (!s.small || !s.large) {
        state.SkipWithError("set DASHBOARD_BENCH_SMALL and DASHBOARD_BENCH_LARGE to the two databases");
        return;
    }
    const char* roundsText = std::getenv("DASHBOARD_BENCH_ROUNDS");
    // Text that is not a number reads as 0 and is raised to 2, so there are always times to take
    // percentiles of.
    const int rounds = roundsText ? std::max(2, std::atoi(roundsText)) : 40;
    std::vector<double> small, large;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            // Asking both databases in turn within a round spreads a slow spell of the machine
            // over both, which keeps the ratios steadier than two separate passes would.
            for (auto [store, times] : {std::pair{s.small.get(), &small}, std::pair{s.large.get(), &large}}) {
                nlohmann::json out;
                std::string error;
                auto start = std::chrono::steady_clock::now();
                if (!question(*store, &out, &error)) {
                    state.SkipWithError(error.c_str());
                    return;
                }
                // The clock is read before `out` is destroyed, so the time covers the queries and
                // the building of the JSON but not its release.
                times->push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                benchmark::DoNotOptimize(out);
            }
        }
    }
    state.counters["p50_ms"] = Percentile(large, 0.5);
    state.counters["p95_ms"] = Percentile(large, 0.95);
    state.counters["small_p50_ms"] = Percentile(small, 0.5);
    // A ratio near 1 means that the question costs about the same on the large database as on the
    // small one.
    state.counters["p50_ratio"] = Percentile(large, 0.5) / Percentile(small, 0.5);
    state.counters["p95_ratio"] = Percentile(large, 0.95) / Percentile(small, 0.95);
}

// The spans hang on the generator's fixed end, not on today's date, so the questions stay the same
// whenever the benchmark is run.
constexpr dashboard::Span kLast30Days{kEnd - 30 * 86400, kEnd};
constexpr dashboard::Span kLastDay{kEnd - 86400, kEnd};

void Overview(benchmark::State& state) {
    Ask(state, [](Store& s, nlohmann::json* o, std::string* e) { return dashboard::FleetYield(s, kLast30Days, o, e); });
}
void YieldOfADay(benchmark::State& state) {
    Ask(state, [](Store& s, nlohmann::json* o, std::string* e) { return dashboard::FleetYield(s, kLastDay, o, e); });
}
void Pareto(benchmark::State& state) {
    Ask(state,
        [](Store& s, nlohmann::json* o, std::string* e) { return dashboard::FleetPareto(s, kLast30Days, o, e); });
}
void LostUnits(benchmark::State& state) {
    Ask(state, [](Store& s, nlohmann::json* o, std::string* e) { return dashboard::LostUnits(s, kLast30Days, o, e); });
}
void UnitPage(benchmark::State& state) {
    // SomeUnit runs inside the timed question, so its lookup is part of this page's time.
    Ask(state, [](Store& s, nlohmann::json* o, std::string* e) { return dashboard::UnitRuns(s, SomeUnit(s), o, e); });
}

void MeasurementChart(benchmark::State& state) {
    // Passes just the end of the window; ChartOfOne takes off the 30 days itself.
    Ask(state,
        [](Store& s, nlohmann::json* o, std::string* e) { return bench_measurements::ChartOfOne(s, kEnd, o, e); });
}
void MeasurementOverview(benchmark::State& state) {
    Ask(state, [](Store& s, nlohmann::json* o, std::string* e) { return bench_measurements::Overview(s, kEnd, o, e); });
}

// One iteration each, since Ask repeats the question itself. The time the library prints therefore
// covers all rounds on both databases; the figures to read are the counters.
BENCHMARK(Overview)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(YieldOfADay)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Pareto)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LostUnits)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(UnitPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MeasurementChart)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MeasurementOverview)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "build") {
        const std::string location = argv[2];
        std::unique_ptr<Sink> sink = SinkOf(location);
        // Started after the sink has connected, so the printed time is that of Finish alone. No
        // rows were given, so Finish has none to write and goes on to the aggregates.
        const auto start = std::chrono::steady_clock::now();
        if (!sink->Finish()) {
            std::fprintf(stderr, "building: %s\n", sink->error.c_str());
            return 1;
        }
        std::printf("aggregates built in %.1f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "generate") {
        // The tables made by the store itself, then filled past it.
        std::string error;
        // The store returned is a temporary that is destroyed within this condition, so it is
        // closed again before the sink opens the same database.
        if (!testserver::OpenStore(argv[2], "", &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const std::string location = argv[2];
        std::unique_ptr<Sink> sink = SinkOf(location);
        Generator generator(*sink, std::atoll(argv[3]));
        if (!generator.Run()) {
            std::fprintf(stderr, "generating: %s\n", sink->error.c_str());
            return 1;
        }
        // Closes the sink's connection before FillMeasurements opens its own to the same database.
        // The generator still refers to the sink and must not be used from here on.
        sink.reset();
        if (!bench_measurements::FillMeasurements(location, &error)) {
            std::fprintf(stderr, "generating the measurements: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    // Reached with any other arguments: Initialize takes out the flags it knows, and the
    // benchmarks find their databases through the environment.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
