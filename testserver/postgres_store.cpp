// The PostgreSQL store. Servers sharing the database take turns at allocating: every
// transaction that hands out a value first takes one advisory lock, held until its commit, so
// the highest value read is the highest handed out by anyone. The lock goes with the
// transaction when a server or its connection dies. Commits are synchronous (on the
// database's disk before COMMIT returns), whatever the database's own default.
//
// Under the lock the transaction reads the highest value of a kind once and counts on from
// it; the values it hands out are written in one statement just before its commit, so a
// round of many requests costs a few round trips to the database, not one per value. Each
// request of a round is all or nothing: what it sends runs between a savepoint and its
// release, sent together in one round trip.
//
// A replicated database (several hosts in the location, read-write asked for) is followed:
// when the connection is lost the store connects to whichever member is primary then. No
// wait on the database holds the server's loop long: connecting is driven by poll for at most
// kConnectWait per request, and a transaction that has no answer kTransactionLimit after its
// BEGIN is given up (its connection closed: it rolls back, or its commit's fate is unknown)
// and answered 500. Nothing is answered 200 that its commit did not confirm without a
// warning: a commit whose wait for the synchronous standby was cut short ("committed
// locally, but might not have been replicated") warns, and its values are answered 500.
//
// Why nothing is handed out twice across a failover: the next value is the highest recorded
// one (or floor) plus one, read under the lock in the transaction that records it, and a
// reply of 200 leaves only after that transaction's commit was confirmed. On a replicated
// database with synchronous_mode a confirmed commit is on the synchronous standby, the only
// member Patroni promotes, so the new primary's highest value is at or above every value ever
// answered 200. A commit whose result was lost (answered 500) either reached the standby, and
// then its values count in the highest and are never handed out again, or it did not, and then
// it is gone with the old primary's rewound timeline and its values were never given to anyone.
#include "testserver/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "testserver/aggregates.h"
#include "testserver/postgres_connect.h"
#include "testserver/raise.h"
#include "testserver/schema.h"

#include "platform/secret_file.h"

namespace testserver {

namespace {

using Clock = std::chrono::steady_clock;

// How long a request may wait for a connection to be made, and how long a transaction may
// wait on the database in all, from its BEGIN to its COMMIT's answer.
constexpr std::chrono::milliseconds kConnectWait{500};
constexpr std::chrono::milliseconds kTransactionLimit{2000};
// A reading of the records, for the tools and the dashboard.
constexpr std::chrono::milliseconds kReadLimit{5000};
// Setting up: the first connection, the schema (servers starting at once take turns at it).
constexpr std::chrono::milliseconds kOpenLimit{10000};
constexpr std::chrono::milliseconds kMigrateLimit{30000};
// The upgrades that build the dashboard's aggregates (version 5: about half a minute a million
// runs) and the measurements' rows from the records (6) read every run once.
constexpr std::chrono::milliseconds kAggregatesBuildLimit{30 * 60 * 1000};

// Advisory lock numbers ("te57 5e7a": test server, then 1, 2 and 3).
// Taken by every transaction that hands out or copies values.
constexpr const char* kAllocationLock = "SELECT pg_advisory_xact_lock(7370576711)";
// Taken by a server setting up or upgrading the schema: servers starting at once do it in turn.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7370576712)";
// Taken by every transaction that counts a run in the aggregates: a unit's first attempt at a
// step is read and moved by one of them at a time.
constexpr const char* kAggregateLock = "SELECT pg_advisory_xact_lock(7370576713)";

const char* kHighest =
    "SELECT MAX(mark) FROM (SELECT MAX(value) AS mark FROM allocations WHERE kind = $1 "
    "UNION ALL SELECT value FROM floors WHERE kind = $1) AS marks";

// The values a transaction handed out, as arrays (the MACs' texts beside them), each marked seen
// when a run or a report carries it already.
const std::string kRecordAllocations =
    "INSERT INTO allocations (kind, value, station, peer, at, seen) SELECT n.kind, n.value, n.station, n.peer, n.at, " +
    SeenSql("n.kind", "n.value", "n.mac") +
    " FROM unnest($1::TEXT[], $2::BIGINT[], $3::TEXT[], $4::TEXT[], $5::BIGINT[], $6::TEXT[]) AS n (kind, value, "
    "station, peer, at, mac)";

// A report and its items in one statement.
const char* kSaveReport = R"(
WITH report AS (
    INSERT INTO reports (kind, serial, station, peer, at) VALUES ($1, $2, $3, $4, $5) RETURNING id
), items AS (
    INSERT INTO report_items (report, position, text, name, value)
    SELECT report.id, item.position, item.text, item.name, item.value
    FROM report, unnest($6::TEXT[], $7::TEXT[], $8::DOUBLE PRECISION[]) WITH ORDINALITY
        AS item (text, name, value, position)
)
SELECT id FROM report)";

// A run, its tests and its measurements (with their days' sums) in one statement; nothing when a
// run of its runId is kept. Its texts come
// as one array and its numbers as another, so that a field the record lacks travels as NULL.
const char* kSaveRun = R"(
WITH v AS (SELECT $1::TEXT[] AS t, $2::BIGINT[] AS n), run AS (
    INSERT INTO runs (run_id, station, fixture, operator, unit, serial, mac, step, suite, status, started_at,
                      ended_at, received_at, peer, sha256, record)
    SELECT t[1], t[2], t[3], t[4], n[1], n[2], t[5], t[6], n[3], t[7], n[4], n[5], n[6], t[8], t[9], t[10] FROM v
    ON CONFLICT (run_id) DO NOTHING RETURNING id
), tests AS (
    INSERT INTO run_tests (run, position, name, status, result, duration)
    SELECT run.id, test.position, test.name, test.status, test.result, test.duration
    FROM run, unnest($3::TEXT[], $4::TEXT[], $5::TEXT[], $6::DOUBLE PRECISION[]) WITH ORDINALITY
        AS test (name, status, result, duration, position)
), measured AS (
    INSERT INTO run_measurements (run, position, name, value, low, high, unit, outcome, at)
    SELECT run.id, m.position, m.name, m.value, m.low, m.high, m.unit, m.outcome, v.n[4]
    FROM run, v, unnest($7::TEXT[], $8::DOUBLE PRECISION[], $9::DOUBLE PRECISION[], $10::DOUBLE PRECISION[],
                        $11::TEXT[], $12::TEXT[]) WITH ORDINALITY AS m (name, value, low, high, unit, outcome, position)
), days AS (
    INSERT INTO measurement_days (name, day, n, total, total_squares, smallest, largest, beyond)
    SELECT m.name, v.n[4] - v.n[4] % 86400, COUNT(*), SUM(m.value), SUM(m.value * m.value), MIN(m.value),
           MAX(m.value), SUM(CASE WHEN m.value < m.low OR m.value > m.high THEN 1 ELSE 0 END)
    FROM run, v, unnest($7::TEXT[], $8::DOUBLE PRECISION[], $9::DOUBLE PRECISION[], $10::DOUBLE PRECISION[])
        AS m (name, value, low, high)
    WHERE v.n[4] IS NOT NULL AND m.value IS NOT NULL
    GROUP BY m.name, v.n[4] ORDER BY m.name
    ON CONFLICT (name, day) DO UPDATE SET n = measurement_days.n + EXCLUDED.n,
        total = measurement_days.total + EXCLUDED.total,
        total_squares = measurement_days.total_squares + EXCLUDED.total_squares,
        smallest = LEAST(measurement_days.smallest, EXCLUDED.smallest),
        largest = GREATEST(measurement_days.largest, EXCLUDED.largest), beyond = measurement_days.beyond + EXCLUDED.beyond
)
SELECT id FROM run)";

// Serial numbers are 64-bit unsigned; a BIGINT keeps them bit for bit.
std::string Number(uint64_t value) { return std::to_string(static_cast<int64_t>(value)); }
std::string Number(int64_t value) { return std::to_string(value); }
uint64_t Unsigned(const char* text) { return static_cast<uint64_t>(std::strtoll(text, nullptr, 10)); }

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::string Real(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Array elements of a field that may be missing.
std::string Element(const std::optional<std::string>& text) { return text ? Quoted(*text) : "NULL"; }
std::string Element(const std::optional<int64_t>& value) { return value ? Number(*value) : "NULL"; }
std::string Element(const std::optional<uint64_t>& value) { return value ? Number(*value) : "NULL"; }

std::string ArrayOf(const std::vector<std::string>& elements) {
    std::string out = "{";
    for (size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
    return out + "}";
}

// Array literals of the items' texts, names and values.
void ItemArrays(const std::vector<ReportItem>& items, std::string* texts, std::string* names, std::string* values) {
    *texts = *names = *values = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        const char* comma = i ? "," : "";
        *texts += comma + Quoted(items[i].text);
        *names += comma + (items[i].hasValue ? Quoted(items[i].name) : std::string("NULL"));
        *values += comma + (items[i].hasValue ? Real(items[i].value) : std::string("NULL"));
    }
    *texts += "}";
    *names += "}";
    *values += "}";
}

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's message on one line.
std::string Trimmed(const char* message) {
    std::string text = OneLine(message);
    return text.empty() ? "database error" : text;
}

bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error) {
    platform::SecretFileMode state = platform::SecretFileModeOf(path);
    if (state == platform::SecretFileMode::Missing) {
        *error = path + ": cannot be read";
        return false;
    }
    if (state == platform::SecretFileMode::OpenToOthers) {
        *error = path + " holds the database password and can be read by others; chmod 600 it";
        return false;
    }
    std::ifstream in(path);
    if (!in || !std::getline(in, *password)) {
        *error = path + ": cannot be read";
        return false;
    }
    if (!password->empty() && password->back() == '\r') password->pop_back();
    return true;
}

// A prepared statement (or one given whole, `sql`) and its parameters.
struct Call {
    const char* name;
    std::vector<std::string> params;
    const char* sql = nullptr;
};

// The aggregates' statements as calls of a request.
void AddCalls(const std::vector<AggregateStatement>& statements, std::vector<Call>* calls) {
    for (const AggregateStatement& a : statements) calls->push_back({nullptr, a.params, a.sql.c_str()});
}

class PostgresStore final : public Store {
public:
    ~PostgresStore() override {
        if (conn_) PQfinish(conn_);
    }
    bool Open(const std::string& location, const std::string& shown, const std::string& password, bool readOnly,
              std::string* error);

    bool BeginBatch() override;
    bool CommitBatch() override;
    void AbortBatch() override;
    bool LockAllocations() override;
    bool Reports(const uint64_t* serial, std::vector<Report>* out, std::string* error) override;
    bool ReportsOfKind(const std::string& kind, std::vector<Report>* out, std::string* error) override;
    bool AllocationsAmong(const std::vector<Allocation>& among, std::vector<Allocation>* out,
                          std::string* error) override;
    bool AllAllocations(std::vector<Allocation>* out, std::string* error) override;
    bool Runs(std::vector<UploadedRun>* out, std::string* error) override;
    bool Query(const std::string& sql, const std::vector<std::string>& params,
               std::vector<std::vector<std::optional<std::string>>>* rows, std::string* error) override;
    Dialect SqlDialect() const override { return Dialect::Postgres; }
    bool KeepPool(AllocationKind kind, const Pool& proposed, Pool* kept, std::string* error) override;

protected:
    bool OpenRequest() override;
    StoreResult CloseRequest(StoreResult result) override;
    StoreResult Highest(AllocationKind kind, std::optional<uint64_t>* highest) override;
    StoreResult RaiseFloor(AllocationKind kind, uint64_t above) override;
    StoreResult Record(const Allocation& allocation) override;
    StoreResult Insert(Report* report) override;
    StoreResult InsertRun(const UploadedRun& run, bool* inserted, std::string* heldDigest) override;

private:
    bool Connected(bool now = false);
    void Lose(const std::string& reason);
    bool Answered();
    Result Next();
    Result Collect(bool sent);
    Result Exec(const char* sql);
    void StartWait(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }
    bool Reading() {
        StartWait(kReadLimit);
        return Connected();
    }
    static void OnNotice(void* self, const PGresult* notice);
    bool Prepare();
    bool Migrate(std::string* error);
    Result Run(const char* sql, const std::vector<std::string>& params, ExecStatusType expected, const char* what);
    bool Exchange(const std::vector<Call>& calls, const char* what, std::vector<Result>* results);
    bool Lock();
    bool Begin();
    StoreResult Finish(StoreResult result);
    bool ReadReports(const std::string& filter, const std::vector<std::string>& params, std::vector<Report>* out,
                     std::string* error);
    bool ReadAllocations(PGresult* rows, std::vector<Allocation>* out);
    bool RecordPending();

    // Of the open transaction: the highest value of each kind (read once under the lock, then
    // counted on) and the values handed out, written just before the commit.
    struct Known {
        bool known = false;
        bool any = false;
        uint64_t value = 0;
    };
    Known highest_[2];
    std::vector<Allocation> pending_;
    // What the open request of a batch found, to be put back when it fails.
    struct Before {
        Known highest[2];
        bool locked = false;
        size_t pending = 0;
    } request_;

    PGconn* conn_ = nullptr;
    PostgresConnector connector_;
    std::string where_;  // the location without its password, for messages
    bool readOnly_ = false;
    bool inBatch_ = false;
    bool doomed_ = false;  // the open transaction is lost: it can only roll back
    bool locked_ = false;  // the open transaction holds the allocation lock
    bool warned_ = false;  // the database warned since the last statement was sent
    std::string warning_;
    Clock::time_point deadline_;  // of the open transaction or reading
    std::optional<Clock::time_point> lostAt_;
    Clock::time_point failedAt_;  // when the last try at connecting gave up
};

std::string Seconds(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

std::string Member(PGconn* conn) {
    const char* host = PQhost(conn);
    const char* port = PQport(conn);
    return std::string(host && *host ? host : "local") + ":" + (port && *port ? port : "5432");
}

// The connection is given up: closed (the database rolls back what it held open). The log
// says so once, when the database was lost; the next request connects anew.
void PostgresStore::Lose(const std::string& reason) {
    if (!conn_) return;
    if (!lostAt_) {
        lostAt_ = Clock::now();
        std::fprintf(stderr, "testserver: lost the database %s at %s: %s\n", where_.c_str(), Member(conn_).c_str(),
                     reason.c_str());
    }
    PQfinish(conn_);
    conn_ = nullptr;
}

// A connection that broke is made again: at most four rounds of attempts a second while the
// database is away (unless now), on every member at once, each request waiting for it at most
// kConnectWait.
bool PostgresStore::Connected(bool now) {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) return true;
    if (conn_) Lose(Trimmed(PQerrorMessage(conn_)));
    // One request of a round waits; those right after it (the rest of the round) do not.
    auto at = Clock::now();
    auto until = at - failedAt_ < PostgresConnector::kRetryEvery ? at : std::min(deadline_, at + kConnectWait);
    std::string why;
    PGconn* made = connector_.Connect(until, now, &why);
    if (!made) {
        failedAt_ = Clock::now();
        lastError_ = "the database " + where_ + " is unreachable: " + why;
        return false;
    }
    conn_ = made;
    PQsetNoticeReceiver(conn_, &PostgresStore::OnNotice, this);
    if (!Prepare()) {
        std::string cause = lastError_;
        Lose(cause);
        lastError_ = "the database " + where_ + ": " + cause;
        return false;
    }
    if (lostAt_) {
        std::fprintf(stderr, "testserver: the database %s is back: connected to %s after %s\n", where_.c_str(),
                     Member(conn_).c_str(), Seconds(Clock::now() - *lostAt_).c_str());
        lostAt_.reset();
    }
    return true;
}

void PostgresStore::OnNotice(void* self, const PGresult* notice) {
    auto* store = static_cast<PostgresStore*>(self);
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && std::string(severity) == "WARNING") {
        store->warned_ = true;
        store->warning_ = Trimmed(PQresultErrorMessage(notice));
    }
}

// Waits until the next result can be read without blocking; false, the connection given up,
// when the deadline passes first or the connection breaks.
bool PostgresStore::Answered() {
    while (conn_ && PQisBusy(conn_)) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
            Lose("no answer within " + Seconds(kTransactionLimit));
            lastError_ = "the database did not answer in time";
            return false;
        }
        pollfd p{PQsocket(conn_), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 || PQconsumeInput(conn_) == 0) {
            lastError_ = Trimmed(PQerrorMessage(conn_));
            Lose(lastError_);
            return false;
        }
    }
    return conn_ != nullptr;
}

Result PostgresStore::Next() { return Answered() ? Result(PQgetResult(conn_)) : nullptr; }

// The results of what was sent, until its end: the first that failed, else the last.
Result PostgresStore::Collect(bool sent) {
    if (!sent) {
        lastError_ = Trimmed(PQerrorMessage(conn_));
        return nullptr;
    }
    Result kept;
    while (Result r = Next()) {
        if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) kept = std::move(r);
    }
    return conn_ ? std::move(kept) : nullptr;
}

Result PostgresStore::Exec(const char* sql) {
    warned_ = false;
    return Collect(conn_ && PQsendQuery(conn_, sql) == 1);
}

// Session settings and prepared statements; again after every new connection. A server that
// hangs inside a transaction (stopped, cut off) loses it, and with it the allocation lock,
// after 30 s. The others give up waiting after kTransactionLimit and answer that round 500;
// the database stops waiting for the lock then too, and drops a session whose server has
// closed it within a second even while it waits.
bool PostgresStore::Prepare() {
    std::string settings =
        "SET lock_timeout = '2s'; SET idle_in_transaction_session_timeout = '30s'; "
        "SET client_connection_check_interval = '1s'; ";
    // The dashboard's questions take milliseconds: compiling them (JIT) would cost ten times that.
    settings += readOnly_ ? "SET default_transaction_read_only = on; SET jit = off" : "SET synchronous_commit = on";
    Result set = Exec(settings.c_str());
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
        lastError_ = "session settings: " + (set ? Trimmed(PQresultErrorMessage(set.get())) : lastError_);
        return false;
    }
    const std::pair<const char*, const char*> statements[] = {{"lock", kAllocationLock},
                                                              {"highest", kHighest},
                                                              {"record", kRecordAllocations.c_str()},
                                                              {"report", kSaveReport}};
    for (const auto& [name, sql] : statements) {
        Result r = Collect(conn_ && PQsendPrepare(conn_, name, sql, 0, nullptr) == 1);
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            lastError_ = std::string("prepare: ") + (r ? Trimmed(PQresultErrorMessage(r.get())) : lastError_);
            return false;
        }
    }
    return true;
}

Result PostgresStore::Run(const char* sql, const std::vector<std::string>& params, ExecStatusType expected,
                          const char* what) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    Result r = Collect(conn_ && PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                                  nullptr, nullptr, 0) == 1);
    if (r && PQresultStatus(r.get()) == expected) return r;
    if (!r) {
        lastError_ = std::string(what) + ": " + lastError_;
        if (inBatch_ || locked_) doomed_ = true;
        return nullptr;
    }
    lastError_ = std::string(what) + ": " + Trimmed(PQresultErrorMessage(r.get()));
    if (inBatch_ || locked_) doomed_ = true;
    return nullptr;
}

// Sends the statements of a request in one round trip (a pipeline) and reads their results.
// Inside a batch they run between SAVEPOINT and RELEASE: a failure undoes them and nothing
// else of the batch. False, with lastError_ saying what failed, when one of them fails.
bool PostgresStore::Exchange(const std::vector<Call>& calls, const char* what, std::vector<Result>* results) {
    results->clear();
    warned_ = false;
    bool sent = conn_ && PQenterPipelineMode(conn_) == 1;
    auto send = [&](const char* sql) {
        sent = sent && PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    if (inBatch_) send("SAVEPOINT request");
    for (const Call& call : calls) {
        std::vector<const char*> values;
        for (const std::string& p : call.params) values.push_back(p.c_str());
        sent = sent && (call.sql ? PQsendQueryParams(conn_, call.sql, static_cast<int>(values.size()), nullptr,
                                                     values.data(), nullptr, nullptr, 0)
                                 : PQsendQueryPrepared(conn_, call.name, static_cast<int>(values.size()), values.data(),
                                                       nullptr, nullptr, 0)) == 1;
    }
    if (inBatch_) send("RELEASE SAVEPOINT request");
    sent = sent && PQpipelineSync(conn_) == 1;
    // Each statement's result, then the end of its results (null); the sync last.
    size_t count = calls.size() + (inBatch_ ? 2 : 0);
    std::string failure;
    for (size_t i = 0; sent && i < count; ++i) {
        Result r = Next();
        if (!r) {
            sent = false;
            break;
        }
        if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR && failure.empty())
            failure = Trimmed(PQresultErrorMessage(r.get()));
        while (Result more = Next()) {}
        if (!conn_) sent = false;
        if (!inBatch_ || (i > 0 && i + 1 < count)) results->push_back(std::move(r));
    }
    if (sent) {
        Result sync = Next();
        sent = sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
    }
    sent = conn_ && PQexitPipelineMode(conn_) == 1 && sent;
    if (!sent) {
        std::string cause = conn_ ? Trimmed(PQerrorMessage(conn_)) : lastError_;
        lastError_ = std::string(what) + ": " + cause;
        doomed_ = true;
        // A connection left inside the pipeline is out of step: given up, its transaction gone
        // with it. A broken one is made again by the next transaction.
        if (conn_ && PQstatus(conn_) == CONNECTION_OK && PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) Lose(cause);
        return false;
    }
    if (failure.empty()) return true;
    lastError_ = std::string(what) + ": " + failure;
    if (inBatch_) {
        Result back = Exec("ROLLBACK TO SAVEPOINT request; RELEASE SAVEPOINT request");
        if (PQresultStatus(back.get()) != PGRES_COMMAND_OK) doomed_ = true;
    }
    return false;
}

// Creates the tables of a new database, upgrades an older one in place, refuses a newer one.
// Read-only, it only reads the version.
bool PostgresStore::Migrate(std::string* error) {
    StartWait(kMigrateLimit);
    auto fail = [&](const std::string& what) {
        *error = where_ + ": " + what;
        Result r = Exec("ROLLBACK");
        return false;
    };
    auto run = [this](const std::string& sql, std::string* reason) {
        Result r = Exec(sql.c_str());
        if (PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK) return true;
        *reason = r ? Trimmed(PQresultErrorMessage(r.get())) : lastError_;
        return false;
    };
    std::string reason;
    if (!run("BEGIN", &reason) || !run(kSchemaLock, &reason)) return fail("cannot read the schema: " + reason);
    Result found = Exec("SELECT to_regclass('schema_version') IS NOT NULL, to_regclass('allocations') IS NOT NULL");
    if (PQresultStatus(found.get()) != PGRES_TUPLES_OK)
        return fail("cannot read the schema: " + Trimmed(PQresultErrorMessage(found.get())));
    bool hasVersion = PQgetvalue(found.get(), 0, 0)[0] == 't', hasTables = PQgetvalue(found.get(), 0, 1)[0] == 't';
    int version = hasTables ? 1 : 0;
    if (hasVersion) {
        Result v = Exec("SELECT MAX(version) FROM schema_version");
        if (PQresultStatus(v.get()) != PGRES_TUPLES_OK)
            return fail("cannot read the schema version: " + Trimmed(PQresultErrorMessage(v.get())));
        version = std::atoi(PQgetvalue(v.get(), 0, 0));
    }
    if (readOnly_) {
        std::string refusal = version == 0 ? "holds no test server tables" : NewerSchemaError(version);
        if (!refusal.empty()) return fail(refusal);
        Result end = Exec("ROLLBACK");
        return true;
    }
    if (version > 0 && version < kSchemaVersion) StartWait(kAggregatesBuildLimit);
    if (!UpgradeSchema(Dialect::Postgres, version, run, &reason)) return fail(reason);
    // The reports kept before the aggregates, counted into them once, many to a round trip.
    if (version > 0 && version < kAggregatesVersion) {
        std::vector<Report> reports;
        if (!Reports(nullptr, &reports, &reason)) return fail(reason);
        StartWait(kMigrateLimit);
        std::vector<AggregateStatement> counted;
        for (size_t i = 0; i <= reports.size(); ++i) {
            if (i < reports.size()) {
                std::vector<AggregateStatement> one = ReportAggregateStatements(reports[i]);
                counted.insert(counted.end(), one.begin(), one.end());
            }
            if (counted.size() < 1000 && i < reports.size()) continue;
            std::vector<Call> calls;
            AddCalls(counted, &calls);
            std::vector<Result> results;
            if (!calls.empty() && !Exchange(calls, "count the reports", &results)) return fail(lastError_);
            counted.clear();
        }
    }
    if (!run("COMMIT", &reason)) return fail(reason);
    return true;
}

bool PostgresStore::Open(const std::string& location, const std::string& shown, const std::string& password,
                         bool readOnly, std::string* error) {
    where_ = shown;
    readOnly_ = readOnly;
    // The location overrides these: they hold only when it names none. Keep-alives and the
    // kernel's limit on unanswered data find a database gone from the network within seconds
    // (the store's own deadlines come first).
    std::vector<std::pair<std::string, std::string>> options = {{"application_name", "testserver"},
                                                                {"keepalives_idle", "5"},
                                                                {"keepalives_interval", "2"},
                                                                {"keepalives_count", "3"},
                                                                {"tcp_user_timeout", "5000"}};
    if (!password.empty()) options.emplace_back("password", password);
    std::string why;
    if (!connector_.Init(location, std::move(options), &why)) {
        *error = where_ + ": " + why;
        return false;
    }
    // Nothing waits on the store yet: a server slow to answer (a loaded machine, a database
    // just started) has the whole of the open's time, not one attempt's.
    connector_.SetAttemptLimit(kOpenLimit);
    conn_ = connector_.Connect(Clock::now() + kOpenLimit, true, &why);
    connector_.SetAttemptLimit(PostgresConnector::kAttemptLimit);
    if (!conn_) {
        *error = where_ + ": cannot connect to the PostgreSQL server: " + why;
        return false;
    }
    PQsetNoticeReceiver(conn_, &PostgresStore::OnNotice, this);
    if (!Migrate(error)) return false;
    if (!Prepare()) {
        *error = where_ + ": " + lastError_;
        return false;
    }
    return true;
}

bool PostgresStore::Begin() {
    doomed_ = false;
    locked_ = false;
    StartWait(kTransactionLimit);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Nothing was sent yet: a connection found broken at BEGIN is made again at once.
        if (!Connected(attempt > 0)) return false;
        Result r = Exec("BEGIN");
        if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
        lastError_ = "begin: " + (conn_ ? Trimmed(PQerrorMessage(conn_)) : lastError_);
        if (conn_ && PQstatus(conn_) != CONNECTION_BAD) return false;
    }
    return false;
}

bool PostgresStore::RecordPending() {
    if (pending_.empty()) return true;
    std::string kinds = "{", values = "{", stations = "{", peers = "{", ats = "{", macs = "{";
    for (size_t i = 0; i < pending_.size(); ++i) {
        const Allocation& a = pending_[i];
        const char* comma = i ? "," : "";
        kinds += comma + std::string(KindName(a.kind));
        values += comma + Number(a.value);
        stations += comma + Quoted(a.station);
        peers += comma + Quoted(a.peer);
        ats += comma + Number(a.at);
        macs += comma + Quoted(MacText(a.value));
    }
    std::vector<Result> results;
    return Exchange({{"record", {kinds + "}", values + "}", stations + "}", peers + "}", ats + "}", macs + "}"}}},
                    "record the allocations", &results);
}

// Ends a transaction: committed when everything in it went well, rolled back otherwise.
StoreResult PostgresStore::Finish(StoreResult result) {
    inBatch_ = false;  // the values are written by the transaction itself, no request's
    bool commit = !doomed_ && result != StoreResult::Failed && RecordPending();
    pending_.clear();
    highest_[0] = highest_[1] = Known{};
    Result r = Exec(commit ? "COMMIT" : "ROLLBACK");
    // Only a commit confirmed without a warning is on the standby too.
    bool confirmed = r && PQresultStatus(r.get()) == PGRES_COMMAND_OK && std::string(PQcmdStatus(r.get())) == "COMMIT";
    bool committed = commit && confirmed && !warned_;
    if (commit && !committed)
        lastError_ = "commit: " + (warned_ ? warning_ : conn_ ? Trimmed(PQerrorMessage(conn_)) : lastError_);
    doomed_ = locked_ = false;
    return committed ? result : StoreResult::Failed;
}

bool PostgresStore::BeginBatch() {
    if (inBatch_ || !Begin()) return false;
    inBatch_ = true;
    return true;
}

bool PostgresStore::CommitBatch() {
    if (!inBatch_) return false;
    return Finish(StoreResult::Ok) == StoreResult::Ok;
}

void PostgresStore::AbortBatch() {
    if (!inBatch_) return;
    Finish(StoreResult::Failed);
}

bool PostgresStore::OpenRequest() {
    if (!inBatch_) return Begin();
    if (doomed_) {
        // Each later request of the round says so, with the cause once.
        static const std::string kLost = "the round's transaction was lost: ";
        if (lastError_.rfind(kLost, 0) != 0) lastError_ = kLost + lastError_;
        return false;
    }
    request_ = Before{{highest_[0], highest_[1]}, locked_, pending_.size()};
    return true;
}

StoreResult PostgresStore::CloseRequest(StoreResult result) {
    if (!inBatch_) return Finish(result);
    if (result != StoreResult::Ok) {
        highest_[0] = request_.highest[0];
        highest_[1] = request_.highest[1];
        locked_ = request_.locked;
        pending_.resize(request_.pending);
    }
    return doomed_ ? StoreResult::Failed : result;
}

bool PostgresStore::Lock() {
    std::vector<Result> results;
    if (!locked_ && !Exchange({{"lock", {}}}, "take the allocation lock", &results)) return false;
    locked_ = true;
    return true;
}

bool PostgresStore::LockAllocations() { return inBatch_ && !doomed_ && Lock(); }

StoreResult PostgresStore::Highest(AllocationKind kind, std::optional<uint64_t>* highest) {
    Known& known = highest_[kind == AllocationKind::Serial ? 0 : 1];
    if (!known.known) {
        std::vector<Call> calls;
        if (!locked_) calls.push_back({"lock", {}});
        calls.push_back({"highest", {KindName(kind)}});
        std::vector<Result> results;
        if (!Exchange(calls, "read the highest value", &results)) return StoreResult::Failed;
        locked_ = true;
        const PGresult* r = results.back().get();
        known = Known{true, !PQgetisnull(r, 0, 0), Unsigned(PQgetvalue(r, 0, 0))};
    }
    *highest = known.any ? std::optional<uint64_t>(known.value) : std::nullopt;
    return StoreResult::Ok;
}

StoreResult PostgresStore::RaiseFloor(AllocationKind kind, uint64_t above) {
    if (!Lock()) return StoreResult::Failed;
    Result r =
        Run("INSERT INTO floors (kind, value) VALUES ($1, $2) "
            "ON CONFLICT (kind) DO UPDATE SET value = GREATEST(floors.value, EXCLUDED.value)",
            {KindName(kind), Number(above)}, PGRES_COMMAND_OK, "raise the floor");
    if (r) highest_[kind == AllocationKind::Serial ? 0 : 1] = Known{};
    return r ? StoreResult::Ok : StoreResult::Failed;
}

// Written with the commit; a value another holds already fails the commit.
StoreResult PostgresStore::Record(const Allocation& a) {
    if (!Lock()) return StoreResult::Failed;
    pending_.push_back(a);
    Known& known = highest_[a.kind == AllocationKind::Serial ? 0 : 1];
    if (known.known && (!known.any || a.value > known.value)) known = Known{true, true, a.value};
    return StoreResult::Ok;
}

StoreResult PostgresStore::Insert(Report* report) {
    std::string texts, names, values;
    ItemArrays(report->items, &texts, &names, &values);
    std::vector<Result> results;
    // The report and its share of the aggregates, in one round trip.
    const std::vector<AggregateStatement> counted = ReportAggregateStatements(*report);
    std::vector<Call> calls{{"report",
                             {report->kind, Number(report->serial), report->station, report->peer, Number(report->at),
                              texts, names, values}}};
    AddCalls(counted, &calls);
    if (!Exchange(calls, "record the report", &results)) return StoreResult::Failed;
    if (PQntuples(results[0].get()) != 1) {
        lastError_ = "record the report: no id came back";
        return StoreResult::Failed;
    }
    report->id = std::strtoll(PQgetvalue(results[0].get(), 0, 0), nullptr, 10);
    return StoreResult::Ok;
}

bool PostgresStore::Reports(const uint64_t* serial, std::vector<Report>* out, std::string* error) {
    if (!serial) return ReadReports("", {}, out, error);
    return ReadReports(" WHERE serial = $1", {Number(*serial)}, out, error);
}

bool PostgresStore::ReportsOfKind(const std::string& kind, std::vector<Report>* out, std::string* error) {
    return ReadReports(" WHERE kind = $1", {kind}, out, error);
}

bool PostgresStore::ReadReports(const std::string& filter, const std::vector<std::string>& params,
                                std::vector<Report>* out, std::string* error) {
    out->clear();
    if (!Reading()) {
        *error = lastError_;
        return false;
    }
    Result reports =
        Run((std::string("SELECT id, kind, serial, station, peer, at FROM reports") + filter + " ORDER BY id").c_str(),
            params, PGRES_TUPLES_OK, "reading reports");
    Result items = reports ? Run((std::string("SELECT report, text, name, value FROM report_items WHERE report IN "
                                              "(SELECT id FROM reports") +
                                  filter + ") ORDER BY report, position")
                                     .c_str(),
                                 params, PGRES_TUPLES_OK, "reading reports")
                           : nullptr;
    if (!items) {
        *error = lastError_;
        return false;
    }
    int next = 0, itemRows = PQntuples(items.get());
    for (int row = 0; row < PQntuples(reports.get()); ++row) {
        Report report;
        report.id = std::strtoll(PQgetvalue(reports.get(), row, 0), nullptr, 10);
        report.kind = PQgetvalue(reports.get(), row, 1);
        report.serial = Unsigned(PQgetvalue(reports.get(), row, 2));
        report.station = PQgetvalue(reports.get(), row, 3);
        report.peer = PQgetvalue(reports.get(), row, 4);
        report.at = std::strtoll(PQgetvalue(reports.get(), row, 5), nullptr, 10);
        for (; next < itemRows && std::strtoll(PQgetvalue(items.get(), next, 0), nullptr, 10) == report.id; ++next) {
            ReportItem item;
            item.text = PQgetvalue(items.get(), next, 1);
            item.hasValue = !PQgetisnull(items.get(), next, 2);
            if (item.hasValue) {
                item.name = PQgetvalue(items.get(), next, 2);
                item.value = PQgetisnull(items.get(), next, 3) ? std::nan("")
                                                               : std::strtod(PQgetvalue(items.get(), next, 3), nullptr);
            }
            report.items.push_back(std::move(item));
        }
        out->push_back(std::move(report));
    }
    return true;
}

StoreResult PostgresStore::InsertRun(const UploadedRun& run, bool* inserted, std::string* heldDigest) {
    std::string texts = ArrayOf({Quoted(run.runId), Quoted(run.station), Element(run.fixture),
                                 Element(run.operatorName), Element(run.mac), Quoted(run.step), Quoted(run.status),
                                 Quoted(run.peer), Quoted(run.sha256), Quoted(run.record)});
    std::string numbers = ArrayOf({Element(run.unit), Element(run.serial), Element(run.suite), Element(run.startedAt),
                                   Element(run.endedAt), Number(run.receivedAt)});
    std::vector<std::string> names, statuses, results, durations;
    for (const UploadedTest& t : run.tests) {
        names.push_back(Quoted(t.name));
        statuses.push_back(Quoted(t.status));
        results.push_back(Quoted(t.result));
        durations.push_back(t.duration ? Real(*t.duration) : "NULL");
    }
    std::vector<std::string> measured[6];  // name, value, low, high, unit, outcome
    auto real = [](const std::optional<double>& v) { return v ? Real(*v) : std::string("NULL"); };
    for (const UploadedMeasurement& m : run.measurements) {
        for (auto [column, text] :
             {std::pair{0, Quoted(m.name)}, std::pair{1, real(m.value)}, std::pair{2, real(m.low)},
              std::pair{3, real(m.high)}, std::pair{4, Quoted(m.unit)}, std::pair{5, Quoted(m.outcome)}})
            measured[column].push_back(text);
    }
    Result saved = Run(
        kSaveRun,
        {texts, numbers, ArrayOf(names), ArrayOf(statuses), ArrayOf(results), ArrayOf(durations), ArrayOf(measured[0]),
         ArrayOf(measured[1]), ArrayOf(measured[2]), ArrayOf(measured[3]), ArrayOf(measured[4]), ArrayOf(measured[5])},
        PGRES_TUPLES_OK, "record the run");
    if (!saved) return StoreResult::Failed;
    *inserted = PQntuples(saved.get()) == 1;
    if (*inserted) {
        const int64_t id = std::strtoll(PQgetvalue(saved.get(), 0, 0), nullptr, 10);
        if (!Run(kAggregateLock, {}, PGRES_TUPLES_OK, "count the run in the aggregates")) return StoreResult::Failed;
        for (const AggregateStatement& a : RunAggregateStatements(id, run))
            if (!Run(a.sql.c_str(), a.params, PGRES_COMMAND_OK, "count the run in the aggregates"))
                return StoreResult::Failed;
        return StoreResult::Ok;
    }
    // Another transaction's run of this runId: the insert waited for it to commit, and this
    // statement, with a snapshot of its own, sees it.
    Result held = Run("SELECT sha256 FROM runs WHERE run_id = $1", {run.runId}, PGRES_TUPLES_OK, "read the run kept");
    if (!held) return StoreResult::Failed;
    if (PQntuples(held.get()) != 1) {
        lastError_ = "read the run kept: it is gone";
        return StoreResult::Failed;
    }
    *heldDigest = PQgetvalue(held.get(), 0, 0);
    return StoreResult::Ok;
}

bool PostgresStore::Runs(std::vector<UploadedRun>* out, std::string* error) {
    out->clear();
    Result runs = Reading() ? Run("SELECT id, run_id, station, fixture, operator, unit, serial, mac, step, suite, "
                                  "status, started_at, ended_at, received_at, peer, sha256, record FROM runs "
                                  "ORDER BY id",
                                  {}, PGRES_TUPLES_OK, "reading runs")
                            : nullptr;
    Result tests = runs ? Run("SELECT run, name, status, result, duration FROM run_tests ORDER BY run, position", {},
                              PGRES_TUPLES_OK, "reading runs")
                        : nullptr;
    if (!tests) {
        *error = lastError_;
        return false;
    }
    const PGresult* r = runs.get();
    auto text = [r](int row, int column) {
        return PQgetisnull(r, row, column) ? std::nullopt : std::optional<std::string>(PQgetvalue(r, row, column));
    };
    auto integer = [r](int row, int column) {
        return PQgetisnull(r, row, column)
                   ? std::nullopt
                   : std::optional<int64_t>(std::strtoll(PQgetvalue(r, row, column), nullptr, 10));
    };
    auto unsignedOf = [&](int row, int column) {
        auto value = integer(row, column);
        return value ? std::optional<uint64_t>(static_cast<uint64_t>(*value)) : std::nullopt;
    };
    int next = 0, testRows = PQntuples(tests.get());
    for (int row = 0; row < PQntuples(r); ++row) {
        UploadedRun run;
        const int64_t id = std::strtoll(PQgetvalue(r, row, 0), nullptr, 10);
        run.runId = PQgetvalue(r, row, 1);
        run.station = PQgetvalue(r, row, 2);
        run.fixture = text(row, 3);
        run.operatorName = text(row, 4);
        run.unit = unsignedOf(row, 5);
        run.serial = unsignedOf(row, 6);
        run.mac = text(row, 7);
        run.step = PQgetvalue(r, row, 8);
        run.suite = integer(row, 9);
        run.status = PQgetvalue(r, row, 10);
        run.startedAt = integer(row, 11);
        run.endedAt = integer(row, 12);
        run.receivedAt = integer(row, 13).value_or(0);
        run.peer = PQgetvalue(r, row, 14);
        run.sha256 = PQgetvalue(r, row, 15);
        run.record = PQgetvalue(r, row, 16);
        const PGresult* t = tests.get();
        for (; next < testRows && std::strtoll(PQgetvalue(t, next, 0), nullptr, 10) == id; ++next) {
            std::optional<double> duration;
            if (!PQgetisnull(t, next, 4)) duration = std::strtod(PQgetvalue(t, next, 4), nullptr);
            run.tests.push_back({PQgetvalue(t, next, 1), PQgetvalue(t, next, 2), PQgetvalue(t, next, 3), duration});
        }
        out->push_back(std::move(run));
    }
    return true;
}

bool PostgresStore::ReadAllocations(PGresult* rows, std::vector<Allocation>* out) {
    for (int row = 0; row < PQntuples(rows); ++row) {
        Allocation a;
        a.kind = std::string(PQgetvalue(rows, row, 0)) == "mac" ? AllocationKind::Mac : AllocationKind::Serial;
        a.value = Unsigned(PQgetvalue(rows, row, 1));
        a.station = PQgetvalue(rows, row, 2);
        a.peer = PQgetvalue(rows, row, 3);
        a.at = std::strtoll(PQgetvalue(rows, row, 4), nullptr, 10);
        out->push_back(std::move(a));
    }
    return true;
}

bool PostgresStore::AllocationsAmong(const std::vector<Allocation>& among, std::vector<Allocation>* out,
                                     std::string* error) {
    out->clear();
    std::string kinds = "{", values = "{";
    for (size_t i = 0; i < among.size(); ++i) {
        kinds += (i ? "," : "") + std::string(KindName(among[i].kind));
        values += (i ? "," : "") + Number(among[i].value);
    }
    Result r = Reading() ? Run("SELECT a.kind, a.value, a.station, a.peer, a.at FROM allocations a JOIN "
                               "unnest($1::TEXT[], $2::BIGINT[]) AS w (kind, value) "
                               "ON a.kind = w.kind AND a.value = w.value",
                               {kinds + "}", values + "}"}, PGRES_TUPLES_OK, "reading allocations")
                         : nullptr;
    if (!r) *error = lastError_;
    return r && ReadAllocations(r.get(), out);
}

bool PostgresStore::AllAllocations(std::vector<Allocation>* out, std::string* error) {
    out->clear();
    Result r = Reading() ? Run("SELECT kind, value, station, peer, at FROM allocations ORDER BY kind DESC, value", {},
                               PGRES_TUPLES_OK, "reading allocations")
                         : nullptr;
    if (!r) *error = lastError_;
    return r && ReadAllocations(r.get(), out);
}

bool PostgresStore::KeepPool(AllocationKind kind, const Pool& proposed, Pool* kept, std::string* error) {
    Result insert = Reading()
                        ? Run("INSERT INTO pools (kind, first, last) VALUES ($1, $2, $3) ON CONFLICT (kind) DO NOTHING",
                              {KindName(kind), Number(proposed.first), Number(proposed.last)}, PGRES_COMMAND_OK,
                              "keeping the pools")
                        : nullptr;
    Result read = insert ? Run("SELECT first, last FROM pools WHERE kind = $1", {KindName(kind)}, PGRES_TUPLES_OK,
                               "keeping the pools")
                         : nullptr;
    if (!read || PQntuples(read.get()) != 1) {
        *error = lastError_;
        return false;
    }
    *kept = Pool{Unsigned(PQgetvalue(read.get(), 0, 0)), Unsigned(PQgetvalue(read.get(), 0, 1))};
    return true;
}

}  // namespace

std::unique_ptr<Store> OpenPostgresStore(const std::string& location, const std::string& shown,
                                         const std::string& passwordFile, bool readOnly, std::string* error) {
    std::string password;
    if (!passwordFile.empty() && !ReadPasswordFile(passwordFile, &password, error)) return nullptr;
    auto store = std::make_unique<PostgresStore>();
    bool opened = store->Open(location, shown, password, readOnly, error);
    std::fill(password.begin(), password.end(), '\0');
    if (!opened) return nullptr;
    return store;
}

bool PostgresStore::Query(const std::string& sql, const std::vector<std::string>& params,
                          std::vector<std::vector<std::optional<std::string>>>* rows, std::string* error) {
    rows->clear();
    Result r = Reading() ? Run(sql.c_str(), params, PGRES_TUPLES_OK, "reading the database") : nullptr;
    if (!r) {
        *error = lastError_;
        return false;
    }
    for (int row = 0; row < PQntuples(r.get()); ++row) {
        std::vector<std::optional<std::string>> cells;
        for (int c = 0; c < PQnfields(r.get()); ++c)
            cells.push_back(PQgetisnull(r.get(), row, c) ? std::nullopt
                                                         : std::optional<std::string>(PQgetvalue(r.get(), row, c)));
        rows->push_back(std::move(cells));
    }
    return true;
}

}  // namespace testserver
