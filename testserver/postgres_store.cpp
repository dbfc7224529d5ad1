// The PostgreSQL store. Servers sharing the database do not take turns at every value: each
// hands out from a block of values it reserved for itself, and its commits do not wait on the
// others' (the database's group commit combines their flushes). A block is reserved by the
// round that needs it, under one advisory lock held until that round commits, above the
// highest value handed out, floor and block reserved by anyone; so no two servers' blocks
// overlap. The lock goes with the transaction when a server or its connection dies. Commits
// are synchronous (on the database's disk before COMMIT returns), whatever the database's own
// default.
//
// A round's values are written in one statement with its commit: a round that only hands out
// from its blocks is that one statement, one round trip. BEGIN goes with a round's first
// statement when it has others (a report, a reservation); each request of a round is all or
// nothing: what it sends runs between a savepoint and its release, sent together in one round
// trip.
//
// A replicated database (several hosts in the location, read-write asked for) is followed:
// when the connection is lost the store connects to whichever member is primary then. No
// wait on the database holds the server's loop long: connecting is driven by poll for at most
// kConnectWait per request, and a transaction that has no answer kTransactionLimit after it
// began is given up (its connection closed: it rolls back, or its commit's fate is unknown)
// and answered 500. Nothing is answered 200 that its commit did not confirm without a
// warning: a commit whose wait for the synchronous standby was cut short ("committed
// locally, but might not have been replicated") warns, and its values are answered 500.
//
// Why nothing is handed out twice across a failover: a block is used only after the commit of
// the round that reserved it was confirmed, so on a replicated database with synchronous_mode
// it is on the synchronous standby, the only member Patroni promotes, and every later
// reservation on the new primary lies above it. A value is answered 200 only after the commit
// that records it was confirmed. The values of a round whose commit failed are never handed
// out again (it may have been stored, only its answer lost): the block goes on past them. A
// reservation whose commit failed is let go. And the pair (kind, value) is the primary key, so
// a value recorded twice fails its round's commit whatever led to it.
//
// A floor raised (testserver raise) closes the blocks it reaches into: the statement that
// records a round's values holds the rows of its blocks with a shared row lock and fails when
// one is closed, so a value left in a closed block is never kept. A value copied in (migrate)
// that lies in a block fails the round that hands it out by the primary key.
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
// runs) and the measurements' rows from the records (7) read every run once.
constexpr std::chrono::milliseconds kAggregatesBuildLimit{30 * 60 * 1000};

// Blocks of values a server reserves: the first of each kind this large, each next one twice
// the last when that lasted less than kBusyBlock, else half of it, between these bounds.
constexpr uint64_t kFirstBlock = 16;
constexpr uint64_t kLargestBlock = 1024;
constexpr std::chrono::seconds kBusyBlock{1};

// Advisory lock numbers ("te57 5e7a": test server, then 1, 2 and 3).
// Taken by every transaction that hands out or copies values.
constexpr const char* kAllocationLock = "SELECT pg_advisory_xact_lock(7370576711)";
// Taken by a server setting up or upgrading the schema: servers starting at once do it in turn.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7370576712)";
// Taken by every transaction that counts a run in the aggregates: a unit's first attempt at a
// step is read and moved by one of them at a time.
constexpr const char* kAggregateLock = "SELECT pg_advisory_xact_lock(7370576713)";

// The highest mark of a kind: a value handed out, its floor, the end of a block reserved.
#define TESTSERVER_MARKS                                                         \
    "SELECT MAX(mark) AS mark FROM (SELECT MAX(value) AS mark FROM allocations " \
    "WHERE kind = $1 UNION ALL SELECT value FROM floors WHERE kind = $1 "        \
    "UNION ALL SELECT MAX(last) FROM blocks WHERE kind = $1) AS marks"
const char* kHighest = TESTSERVER_MARKS;

// A block of values for this server ($1 kind, $2 and $3 the pool, $4 the size wanted), under
// the allocation lock: above every mark, inside the pool, and never more than a 64th of what
// the pool has left, so that servers sharing a pool near its end hold little each. No row when
// the pool holds no value above the marks.
const char* kReserve = "WITH marks AS (" TESTSERVER_MARKS R"(), start AS (
    SELECT CASE WHEN mark IS NULL OR mark < $2::BIGINT THEN $2::BIGINT ELSE mark + 1 END AS first FROM marks
    WHERE mark IS NULL OR mark < $3::BIGINT
)
INSERT INTO blocks (kind, first, last)
SELECT $1, first, first + LEAST($4::BIGINT, GREATEST(1, ($3::BIGINT - first + 1) / 64)) - 1 FROM start
WHERE first <= $3::BIGINT
RETURNING id, first, last)";
#undef TESTSERVER_MARKS

// The values a round handed out from this server's blocks, as arrays, each with its block. A
// block closed meanwhile (a floor raised, values copied in) fails the statement, and so the
// round: the row lock waits for the raise that closes it to commit and then reads the row as
// it left it, so no value of a closed block is ever kept.
// Each is marked seen when a run or a report carries it already (the MACs' texts beside them).
const std::string kRecordAllocations = R"(
WITH v AS (
    SELECT * FROM unnest($1::TEXT[], $2::BIGINT[], $3::TEXT[], $4::TEXT[], $5::BIGINT[], $6::TEXT[], $7::BIGINT[])
        AS v (kind, value, station, peer, at, mac, block)
), held AS MATERIALIZED (
    SELECT id FROM blocks WHERE id IN (SELECT block FROM v) AND NOT closed FOR SHARE
)
INSERT INTO allocations (kind, value, station, peer, at, seen)
SELECT v.kind, v.value, v.station, v.peer, v.at, )" +
                                       SeenSql("v.kind", "v.value", "v.mac") + R"( FROM v
WHERE CAST(CASE WHEN v.block NOT IN (SELECT id FROM held) THEN
    'the block this server held was closed by a raised floor: ' || v.kind || ' ' || v.value END AS BIGINT) IS NULL)";

// Values handed out elsewhere (migrated in), as arrays. One that lies in a block a server holds
// fails that server's round that hands it out (the primary key), and the server then lets its
// blocks go and reserves above it.
const std::string kImport =
    "INSERT INTO allocations (kind, value, station, peer, at, seen) SELECT n.kind, n.value, n.station, n.peer, n.at, " +
    SeenSql("n.kind", "n.value", "n.mac") +
    " FROM unnest($1::TEXT[], $2::BIGINT[], $3::TEXT[], $4::TEXT[], $5::BIGINT[], $6::TEXT[]) AS n (kind, value, "
    "station, peer, at, mac)";

// A floor raised closes every block of its kind that holds values at or below it.
const char* kRaiseFloor = R"(
WITH closing AS (UPDATE blocks SET closed = TRUE WHERE NOT closed AND kind = $1 AND first <= $2)
INSERT INTO floors (kind, value) VALUES ($1, $2)
ON CONFLICT (kind) DO UPDATE SET value = GREATEST(floors.value, EXCLUDED.value))";

// A block given back from $2 (the first value not handed out) on: cut short, or removed when
// nothing of it was handed out.
const char* kRelease = R"(
WITH gone AS (DELETE FROM blocks WHERE id = $1 AND first >= $2)
UPDATE blocks SET last = $2 - 1 WHERE id = $1 AND first < $2 AND last >= $2)";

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
        GiveBack();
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
    StoreResult Next(AllocationKind kind, const Pool& pool, uint64_t* value) override;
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
    bool Pipeline(const std::vector<Call>& calls, std::vector<Result>* results, std::string* failure);
    bool Exchange(const std::vector<Call>& calls, const char* what, std::vector<Result>* results);
    bool Began();
    bool Lock();
    bool Begin();
    bool Commit(bool* refused);
    StoreResult Finish(StoreResult result);
    bool ReadReports(const std::string& filter, const std::vector<std::string>& params, std::vector<Report>* out,
                     std::string* error);
    bool ReadAllocations(PGresult* rows, std::vector<Allocation>* out);
    StoreResult Reserve(int kind, const Pool& pool);
    bool Release(int kind);
    void GiveBack();

    // A block of values reserved for this server: handed out from `next` to `last`, each
    // recorded with the round that hands it out. One of each kind at a time.
    struct Block {
        int64_t id = 0;
        uint64_t next = 0, last = 0;
        Pool pool{};                 // the pool it was reserved in
        bool fresh = true;           // reserved by the open transaction: kept only if it commits
        uint64_t size = 0;           // as asked for
        Clock::time_point reserved;  // when
    };
    std::optional<Block> blocks_[2];
    uint64_t blockSize_[2] = {kFirstBlock, kFirstBlock};
    // The value Next handed out last, until Record takes it; a value Record gets otherwise is one
    // copied in (Import).
    struct Handed {
        int kind;
        uint64_t value;
        int64_t block;
    };
    std::optional<Handed> handed_;
    // Of the open transaction: the values handed out from the blocks and those copied in,
    // written with its commit.
    struct Pending {
        Allocation allocation;
        int64_t block;
    };
    std::vector<Pending> pending_;
    std::vector<Allocation> imports_;
    // What the open request of a batch found, to be put back when it fails.
    struct Before {
        bool locked = false;
        size_t pending = 0, imports = 0;
    } request_;

    PGconn* conn_ = nullptr;
    PostgresConnector connector_;
    std::string where_;  // the location without its password, for messages
    bool readOnly_ = false;
    bool inBatch_ = false;
    bool began_ = false;   // the open transaction's BEGIN was sent (it goes with its first statement)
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
    const std::pair<const char*, const char*> statements[] = {
        {"lock", kAllocationLock},   {"highest", kHighest},
        {"reserve", kReserve},       {"record", kRecordAllocations.c_str()},
        {"import", kImport.c_str()}, {"release", kRelease},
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

// Sends statements in one round trip (a pipeline, one sync) and reads a result of each (one
// after a failure comes back aborted). False, with *failure the cause, when the exchange itself
// failed: then the connection is given up if it was left out of step. True otherwise, with
// *failure the first statement's error, if any.
bool PostgresStore::Pipeline(const std::vector<Call>& calls, std::vector<Result>* results, std::string* failure) {
    results->clear();
    failure->clear();
    warned_ = false;
    bool sent = conn_ && PQenterPipelineMode(conn_) == 1;
    for (const Call& call : calls) {
        std::vector<const char*> values;
        for (const std::string& p : call.params) values.push_back(p.c_str());
        sent = sent && (call.sql ? PQsendQueryParams(conn_, call.sql, static_cast<int>(values.size()), nullptr,
                                                     values.data(), nullptr, nullptr, 0)
                                 : PQsendQueryPrepared(conn_, call.name, static_cast<int>(values.size()), values.data(),
                                                       nullptr, nullptr, 0)) == 1;
    }
    sent = sent && PQpipelineSync(conn_) == 1;
    // Each statement's result, then the end of its results (null); the sync last.
    for (size_t i = 0; sent && i < calls.size(); ++i) {
        Result r = Next();
        if (!r) {
            sent = false;
            break;
        }
        if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR && failure->empty())
            *failure = Trimmed(PQresultErrorMessage(r.get()));
        while (Result more = Next()) {}
        if (!conn_) sent = false;
        results->push_back(std::move(r));
    }
    if (sent) {
        Result sync = Next();
        sent = sync && PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
    }
    sent = conn_ && PQexitPipelineMode(conn_) == 1 && sent;
    if (sent) return true;
    *failure = conn_ ? Trimmed(PQerrorMessage(conn_)) : lastError_;
    // A connection left inside the pipeline is out of step: given up, its transaction gone
    // with it. A broken one is made again by the next transaction.
    if (conn_ && PQstatus(conn_) == CONNECTION_OK && PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) Lose(*failure);
    return false;
}

// Sends the statements of a request in one round trip and reads their results, the open
// transaction's BEGIN before them when it was not sent yet. Inside a batch they run between
// SAVEPOINT and RELEASE: a failure undoes them and nothing else of the batch. False, with
// lastError_ saying what failed, when one of them fails.
bool PostgresStore::Exchange(const std::vector<Call>& calls, const char* what, std::vector<Result>* results) {
    results->clear();
    std::vector<Call> all;
    const bool begin = !began_;
    if (begin) all.push_back({nullptr, {}, "BEGIN"});
    if (inBatch_) all.push_back({nullptr, {}, "SAVEPOINT request"});
    all.insert(all.end(), calls.begin(), calls.end());
    if (inBatch_) all.push_back({nullptr, {}, "RELEASE SAVEPOINT request"});
    std::vector<Result> got;
    std::string failure;
    if (!Pipeline(all, &got, &failure) || (begin && PQresultStatus(got[0].get()) != PGRES_COMMAND_OK)) {
        lastError_ = std::string(what) + ": " + failure;
        doomed_ = true;
        return false;
    }
    began_ = true;
    const size_t first = (begin ? 1 : 0) + (inBatch_ ? 1 : 0);
    for (size_t i = first; i < first + calls.size(); ++i) results->push_back(std::move(got[i]));
    if (failure.empty()) return true;
    lastError_ = std::string(what) + ": " + failure;
    if (inBatch_) {
        Result back = Exec("ROLLBACK TO SAVEPOINT request; RELEASE SAVEPOINT request");
        if (PQresultStatus(back.get()) != PGRES_COMMAND_OK) doomed_ = true;
    }
    return false;
}

// The open transaction's BEGIN, alone, for a statement that does not go through Exchange.
bool PostgresStore::Began() {
    if (began_) return true;
    Result r = Exec("BEGIN");
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        lastError_ = "begin: " + (conn_ ? Trimmed(PQerrorMessage(conn_)) : lastError_);
        doomed_ = true;
        return false;
    }
    began_ = true;
    return true;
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

// Opens a transaction: nothing is sent yet, its BEGIN goes with its first statement (a round
// that only hands out values from this server's blocks sends them with its commit alone).
bool PostgresStore::Begin() {
    doomed_ = locked_ = began_ = false;
    StartWait(kTransactionLimit);
    // A connection the database closed while it was idle here (a restart, a failover, an
    // administrator) is seen now, and made again before anything of the transaction is sent.
    for (int read = 0; read < 4 && conn_ && PQstatus(conn_) == CONNECTION_OK; ++read) {
        pollfd p{PQsocket(conn_), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || PQconsumeInput(conn_) == 0) break;
    }
    return Connected();
}

// The transaction's values, then COMMIT, in one round trip; values with nothing sent before
// them are one statement, a transaction of its own. True when the commit was confirmed without
// a warning (a warning: its wait for the synchronous standby was cut short). *refused when
// the database refused a statement of it (a value held already, a block closed).
bool PostgresStore::Commit(bool* refused) {
    std::vector<Call> calls;
    auto arrays = [](const std::vector<const Allocation*>& list, std::vector<std::string>* out) {
        std::string kinds = "{", values = "{", stations = "{", peers = "{", ats = "{", macs = "{";
        for (size_t i = 0; i < list.size(); ++i) {
            const Allocation& a = *list[i];
            const char* comma = i ? "," : "";
            kinds += comma + std::string(KindName(a.kind));
            values += comma + Number(a.value);
            stations += comma + Quoted(a.station);
            peers += comma + Quoted(a.peer);
            ats += comma + Number(a.at);
            macs += comma + Quoted(MacText(a.value));
        }
        *out = {kinds + "}", values + "}", stations + "}", peers + "}", ats + "}", macs + "}"};
    };
    if (!pending_.empty()) {
        std::vector<const Allocation*> list;
        std::string blocks = "{";
        for (size_t i = 0; i < pending_.size(); ++i) {
            list.push_back(&pending_[i].allocation);
            blocks += (i ? "," : "") + std::to_string(pending_[i].block);
        }
        calls.push_back({"record", {}});
        arrays(list, &calls.back().params);
        calls.back().params.push_back(blocks + "}");
    }
    if (!imports_.empty()) {
        std::vector<const Allocation*> list;
        for (const Allocation& a : imports_) list.push_back(&a);
        calls.push_back({"import", {}});
        arrays(list, &calls.back().params);
    }
    if (calls.empty() && !began_) return true;  // nothing to store
    const bool alone = !began_ && calls.size() == 1;
    if (!alone && !began_) calls.insert(calls.begin(), {nullptr, {}, "BEGIN"});
    if (!alone) calls.push_back({nullptr, {}, "COMMIT"});
    std::vector<Result> results;
    std::string failure;
    const bool sent = Pipeline(calls, &results, &failure);
    PGresult* last = sent ? results.back().get() : nullptr;
    const bool confirmed = sent && failure.empty() && PQresultStatus(last) == PGRES_COMMAND_OK &&
                           (alone || std::string(PQcmdStatus(last)) == "COMMIT");
    const bool committed = confirmed && !warned_;
    *refused = sent && !failure.empty();
    if (!committed) lastError_ = "commit: " + (confirmed ? warning_ : failure.empty() ? "rolled back" : failure);
    // A statement that failed inside the transaction left it aborted.
    if (sent && conn_ && PQtransactionStatus(conn_) != PQTRANS_IDLE) Result back = Exec("ROLLBACK");
    return committed;
}

// Ends a transaction: committed when everything in it went well, rolled back otherwise.
StoreResult PostgresStore::Finish(StoreResult result) {
    inBatch_ = false;  // the values are written by the transaction itself, no request's
    const bool commit = !doomed_ && result != StoreResult::Failed;
    bool committed = false, refused = false;
    if (commit) committed = Commit(&refused);
    else if (began_) Result r = Exec("ROLLBACK");
    pending_.clear();
    imports_.clear();
    handed_.reset();
    // A block is held once the transaction that reserved it committed; one it reserved goes
    // with it when it did not. A commit the database refused lets every block go (one may have
    // been closed), the rest of each a gap, and the next value comes from a new one reserved
    // above everything. The values of a transaction that did not commit are never handed out
    // again (its commit may have been stored, only its answer lost).
    for (std::optional<Block>& block : blocks_) {
        if (!block) continue;
        if (committed) block->fresh = false;
        else if (refused || block->fresh) block.reset();
    }
    doomed_ = locked_ = began_ = false;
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
    request_ = Before{locked_, pending_.size(), imports_.size()};
    return true;
}

StoreResult PostgresStore::CloseRequest(StoreResult result) {
    if (!inBatch_) return Finish(result);
    handed_.reset();
    if (result != StoreResult::Ok) {
        // What it handed out of a block is a gap, never handed out again.
        locked_ = request_.locked;
        pending_.resize(request_.pending);
        imports_.resize(request_.imports);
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
    std::vector<Call> calls;
    if (!locked_) calls.push_back({"lock", {}});
    calls.push_back({"highest", {KindName(kind)}});
    std::vector<Result> results;
    if (!Exchange(calls, "read the highest value", &results)) return StoreResult::Failed;
    locked_ = true;
    const PGresult* r = results.back().get();
    *highest = PQgetisnull(r, 0, 0) ? std::nullopt : std::optional<uint64_t>(Unsigned(PQgetvalue(r, 0, 0)));
    return StoreResult::Ok;
}

// The next value of this server's block of the kind, a new block reserved when it has none
// left. Servers sharing the database wait for each other only at a reservation (the allocation
// lock, held until the round that takes it commits); the values of a block are handed out
// without asking the database, and recorded with the round's commit.
StoreResult PostgresStore::Next(AllocationKind kind, const Pool& pool, uint64_t* value) {
    const int k = kind == AllocationKind::Serial ? 0 : 1;
    std::optional<Block>& block = blocks_[k];
    // A server hands out from one pool; a block of another is given back first.
    if (block && !(block->pool == pool) && !Release(k)) return StoreResult::Failed;
    if (!block || block->next > block->last) {
        StoreResult reserved = Reserve(k, pool);
        if (reserved != StoreResult::Ok) return reserved;
    }
    *value = block->next++;
    handed_ = Handed{k, *value, block->id};
    return StoreResult::Ok;
}

StoreResult PostgresStore::Reserve(int k, const Pool& pool) {
    std::optional<Block>& block = blocks_[k];
    const auto now = Clock::now();
    if (block) {
        // The last one is used up: twice as large when it went fast, else half.
        blockSize_[k] = now - block->reserved < kBusyBlock ? std::min(kLargestBlock, block->size * 2)
                                                           : std::max(kFirstBlock, block->size / 2);
    }
    std::vector<Call> calls;
    if (!locked_) calls.push_back({"lock", {}});
    calls.push_back(
        {"reserve", {k == 0 ? "serial" : "mac", Number(pool.first), Number(pool.last), Number(blockSize_[k])}});
    std::vector<Result> results;
    if (!Exchange(calls, "reserve a block of values", &results)) return StoreResult::Failed;
    locked_ = true;
    block.reset();
    const PGresult* r = results.back().get();
    if (PQntuples(r) != 1) return StoreResult::Exhausted;
    const uint64_t first = Unsigned(PQgetvalue(r, 0, 1));
    block = Block{std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10),
                  first,
                  Unsigned(PQgetvalue(r, 0, 2)),
                  pool,
                  true,
                  blockSize_[k],
                  now};
    return StoreResult::Ok;
}

// Gives back what is left of the block of a kind, in the open transaction.
bool PostgresStore::Release(int k) {
    std::vector<Result> results;
    if (!Exchange({{"release", {Number(static_cast<int64_t>(blocks_[k]->id)), Number(blocks_[k]->next)}}},
                  "give back a block of values", &results))
        return false;
    blocks_[k].reset();
    return true;
}

// A server that stops gives back what it did not hand out of its blocks, so the next one goes
// on where it stopped. When that fails (and when a server crashes) the rest is a gap.
void PostgresStore::GiveBack() {
    if (inBatch_ || !conn_ || (!blocks_[0] && !blocks_[1]) || !Begin()) return;
    for (int k = 0; k < 2; ++k)
        if (blocks_[k] && !Release(k)) break;
    Finish(StoreResult::Ok);
}

StoreResult PostgresStore::RaiseFloor(AllocationKind kind, uint64_t above) {
    if (!Lock()) return StoreResult::Failed;
    Result r = Run(kRaiseFloor, {KindName(kind), Number(above)}, PGRES_COMMAND_OK, "raise the floor");
    return r ? StoreResult::Ok : StoreResult::Failed;
}

// A value Next just handed out goes with its block; any other was handed out elsewhere and is
// copied in under the allocation lock. Written with the commit; a value another holds already
// fails the commit.
StoreResult PostgresStore::Record(const Allocation& a) {
    const int k = a.kind == AllocationKind::Serial ? 0 : 1;
    if (handed_ && handed_->kind == k && handed_->value == a.value) {
        pending_.push_back({a, handed_->block});
        handed_.reset();
        return StoreResult::Ok;
    }
    if (!Lock()) return StoreResult::Failed;
    imports_.push_back(a);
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
    if (!Began()) return StoreResult::Failed;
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
