// The PostgreSQL store. Servers sharing the database take turns at allocating: every
// transaction that hands out a value first takes one advisory lock, held until its commit, so
// the highest value read is the highest handed out by anyone. The lock goes with the
// transaction when a server or its connection dies. Commits are synchronous (on the
// database's disk before COMMIT returns), whatever the database's own default.
//
// Under the lock the transaction reads the highest value of a kind once and counts on from
// it; the values it hands out are written in one statement just before its commit, so a
// round of many requests costs a few round trips to the database, not one per value.
#include "testserver/postgres_store.h"

#include <libpq-fe.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/secret_file.h"

namespace testserver {

namespace {

// Taken by every transaction that hands out values ("te57 5e7a": test server).
constexpr const char* kAllocationLock = "SELECT pg_advisory_xact_lock(7370576711)";

const char* kSchemaV1 = R"(
CREATE TABLE allocations (
    kind TEXT NOT NULL,
    value BIGINT NOT NULL,
    station TEXT NOT NULL,
    peer TEXT NOT NULL,
    at BIGINT NOT NULL,
    PRIMARY KEY (kind, value)
);
CREATE TABLE reports (
    id BIGSERIAL PRIMARY KEY,
    kind TEXT NOT NULL,
    serial BIGINT NOT NULL,
    station TEXT NOT NULL,
    peer TEXT NOT NULL,
    at BIGINT NOT NULL
);
CREATE INDEX reports_by_serial ON reports (serial);
CREATE TABLE report_items (
    report BIGINT NOT NULL REFERENCES reports (id),
    position INTEGER NOT NULL,
    text TEXT NOT NULL,
    name TEXT,
    value DOUBLE PRECISION,
    PRIMARY KEY (report, position)
);
)";

const char* kSchemaV2 = R"(
CREATE TABLE pools (
    kind TEXT PRIMARY KEY,
    first BIGINT NOT NULL,
    last BIGINT NOT NULL
);
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (2);
)";

const char* kImport = "INSERT INTO allocations (kind, value, station, peer, at) VALUES ($1, $2, $3, $4, $5)";

const char* kHighest = "SELECT MAX(value) FROM allocations WHERE kind = $1";

// The values a transaction handed out, as arrays.
const char* kRecordAllocations = R"(
INSERT INTO allocations (kind, value, station, peer, at)
SELECT * FROM unnest($1::TEXT[], $2::BIGINT[], $3::TEXT[], $4::TEXT[], $5::BIGINT[]))";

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
    std::string text;
    for (const char* c = message ? message : ""; *c; ++c) {
        bool blank = *c == '\n' || *c == '\t' || *c == ' ';
        if (blank && (text.empty() || text.back() == ' ')) continue;
        text.push_back(blank ? ' ' : *c);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text.empty() ? "database error" : text;
}

// Where the user part of the URL ends ('@'), or npos; the authority ends at the first '/' or '?'.
size_t UserEnd(const std::string& url, size_t* authority) {
    *authority = url.find("://") + 3;
    size_t end = url.find_first_of("/?", *authority);
    size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    return at == std::string::npos || at < *authority ? std::string::npos : at;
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

class PostgresStore final : public Store {
public:
    ~PostgresStore() override {
        if (conn_) PQfinish(conn_);
    }
    bool Open(const std::string& url, const std::string& password, std::string* error);

    StoreResult Allocate(AllocationKind kind, const Pool& pool, const std::string& station, const std::string& peer,
                         int64_t at, uint64_t* value) override;
    StoreResult SaveReport(Report* report) override;
    StoreResult Import(const Allocation& allocation) override;
    bool BeginBatch() override;
    bool CommitBatch() override;
    void AbortBatch() override;
    bool Reports(const uint64_t* serial, std::vector<Report>* out, std::string* error) override;
    bool Allocations(AllocationKind kind, uint64_t value, std::vector<Allocation>* out, std::string* error) override;
    bool AllAllocations(std::vector<Allocation>* out, std::string* error) override;
    bool KeepPool(AllocationKind kind, const Pool& proposed, Pool* kept, std::string* error) override;

private:
    bool Connected();
    bool Prepare();
    bool Migrate(std::string* error);
    Result Run(const char* sql, const std::vector<std::string>& params, ExecStatusType expected, const char* what);
    Result RunPrepared(const char* name, const std::vector<std::string>& params, const char* what);
    bool Begin();
    StoreResult Finish(StoreResult result);
    bool ReadAllocations(PGresult* rows, std::vector<Allocation>* out);
    bool RecordPending();

    // Of the open transaction: the highest value of each kind (read once under the lock, then
    // counted on) and the values handed out, written just before the commit.
    struct Highest {
        bool known = false;
        bool any = false;
        uint64_t value = 0;
    };
    Highest highest_[2];
    std::vector<Allocation> pending_;

    PGconn* conn_ = nullptr;
    std::string where_;  // the URL without its password, for messages
    bool inBatch_ = false;
    bool doomed_ = false;  // a statement of the open transaction failed: it can only roll back
    bool locked_ = false;  // the open transaction holds the allocation lock
    std::chrono::steady_clock::time_point lastAttempt_;
};

// A connection that broke is made again, at most four times a second while the database is away.
bool PostgresStore::Connected() {
    if (PQstatus(conn_) == CONNECTION_OK) return true;
    auto now = std::chrono::steady_clock::now();
    if (now - lastAttempt_ < std::chrono::milliseconds(250)) {
        lastError_ = "the database " + where_ + " is unreachable";
        return false;
    }
    lastAttempt_ = now;
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK || !Prepare()) {
        lastError_ = "the database " + where_ + " is unreachable: " + Trimmed(PQerrorMessage(conn_));
        return false;
    }
    return true;
}

// Session settings and prepared statements; again after every new connection. A server that
// hangs inside a transaction (stopped, cut off) loses it, and with it the allocation lock,
// after 30 s; the others wait for that lock at most 10 s and answer that round 500.
bool PostgresStore::Prepare() {
    Result set(PQexec(conn_,
                      "SET synchronous_commit = on; SET lock_timeout = '10s'; "
                      "SET idle_in_transaction_session_timeout = '30s'"));
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
        lastError_ = "session settings: " + Trimmed(PQresultErrorMessage(set.get()));
        return false;
    }
    const std::pair<const char*, const char*> statements[] = {{"lock", kAllocationLock},
                                                              {"highest", kHighest},
                                                              {"record", kRecordAllocations},
                                                              {"import", kImport},
                                                              {"report", kSaveReport}};
    for (const auto& [name, sql] : statements) {
        Result r(PQprepare(conn_, name, sql, 0, nullptr));
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
            lastError_ = std::string("prepare: ") + Trimmed(PQresultErrorMessage(r.get()));
            return false;
        }
    }
    return true;
}

Result PostgresStore::Run(const char* sql, const std::vector<std::string>& params, ExecStatusType expected,
                          const char* what) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    Result r(PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
    if (PQresultStatus(r.get()) == expected) return r;
    lastError_ = std::string(what) + ": " + Trimmed(PQresultErrorMessage(r.get()));
    if (inBatch_ || locked_) doomed_ = true;
    return nullptr;
}

Result PostgresStore::RunPrepared(const char* name, const std::vector<std::string>& params, const char* what) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    Result r(PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0));
    ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return r;
    lastError_ = std::string(what) + ": " + Trimmed(PQresultErrorMessage(r.get()));
    doomed_ = true;
    return nullptr;
}

bool PostgresStore::Migrate(std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = where_ + ": " + what;
        Result r(PQexec(conn_, "ROLLBACK"));
        return false;
    };
    // Servers starting at once set the schema up one after the other.
    Result begin(PQexec(conn_, "BEGIN"));
    Result lock(PQexec(conn_, "SELECT pg_advisory_xact_lock(7370576712)"));
    Result found(
        PQexec(conn_, "SELECT to_regclass('schema_version') IS NOT NULL, to_regclass('allocations') IS NOT NULL"));
    if (PQresultStatus(found.get()) != PGRES_TUPLES_OK)
        return fail("cannot read the schema: " + Trimmed(PQresultErrorMessage(found.get())));
    bool hasVersion = PQgetvalue(found.get(), 0, 0)[0] == 't', hasTables = PQgetvalue(found.get(), 0, 1)[0] == 't';
    int version = hasTables ? 1 : 0;
    if (hasVersion) {
        Result v(PQexec(conn_, "SELECT MAX(version) FROM schema_version"));
        if (PQresultStatus(v.get()) != PGRES_TUPLES_OK)
            return fail("cannot read the schema version: " + Trimmed(PQresultErrorMessage(v.get())));
        version = std::atoi(PQgetvalue(v.get(), 0, 0));
    }
    if (version > kSchemaVersion)
        return fail("the database has schema version " + std::to_string(version) +
                    "; this testserver knows versions up to " + std::to_string(kSchemaVersion) +
                    ": use a newer testserver");
    for (auto [need, sql] : {std::pair{1, kSchemaV1}, std::pair{2, kSchemaV2}}) {
        if (version >= need) continue;
        Result r(PQexec(conn_, sql));
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
            return fail("cannot set up the tables: " + Trimmed(PQresultErrorMessage(r.get())));
    }
    Result commit(PQexec(conn_, "COMMIT"));
    if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK)
        return fail("cannot set up the tables: " + Trimmed(PQresultErrorMessage(commit.get())));
    return true;
}

bool PostgresStore::Open(const std::string& url, const std::string& password, std::string* error) {
    where_ = UrlWithoutPassword(url);
    // Keywords after the URL override it: these only when the URL names none. Keep-alives
    // find a database gone from the network within about half a minute.
    std::vector<const char*> keys = {"connect_timeout",     "application_name", "keepalives_idle",
                                     "keepalives_interval", "keepalives_count", "dbname"};
    std::vector<const char*> values = {"10", "testserver", "10", "5", "3", url.c_str()};
    if (!password.empty()) {
        keys.push_back("password");
        values.push_back(password.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
        *error = where_ + ": cannot connect: " + Trimmed(PQerrorMessage(conn_));
        return false;
    }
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
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!Connected()) return false;
        Result r(PQexec(conn_, "BEGIN"));
        if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
        lastError_ = "begin: " + Trimmed(PQerrorMessage(conn_));
        // Nothing was sent yet: a connection found broken now is made again at once.
        if (PQstatus(conn_) != CONNECTION_BAD) return false;
        lastAttempt_ = {};
    }
    return false;
}

bool PostgresStore::RecordPending() {
    if (pending_.empty()) return true;
    std::string kinds = "{", values = "{", stations = "{", peers = "{", ats = "{";
    for (size_t i = 0; i < pending_.size(); ++i) {
        const Allocation& a = pending_[i];
        const char* comma = i ? "," : "";
        kinds += comma + std::string(KindName(a.kind));
        values += comma + Number(a.value);
        stations += comma + Quoted(a.station);
        peers += comma + Quoted(a.peer);
        ats += comma + Number(a.at);
    }
    return RunPrepared("record", {kinds + "}", values + "}", stations + "}", peers + "}", ats + "}"},
                       "record the allocations") != nullptr;
}

// Ends a transaction: committed when everything in it went well, rolled back otherwise.
StoreResult PostgresStore::Finish(StoreResult result) {
    bool commit = !doomed_ && result != StoreResult::Failed && RecordPending();
    pending_.clear();
    highest_[0] = highest_[1] = Highest{};
    Result r(PQexec(conn_, commit ? "COMMIT" : "ROLLBACK"));
    bool committed =
        commit && PQresultStatus(r.get()) == PGRES_COMMAND_OK && std::string(PQcmdStatus(r.get())) == "COMMIT";
    if (commit && !committed) lastError_ = "commit: " + Trimmed(PQerrorMessage(conn_));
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
    inBatch_ = false;
    return Finish(StoreResult::Ok) == StoreResult::Ok;
}

void PostgresStore::AbortBatch() {
    if (!inBatch_) return;
    inBatch_ = false;
    Finish(StoreResult::Failed);
}

StoreResult PostgresStore::Allocate(AllocationKind kind, const Pool& pool, const std::string& station,
                                    const std::string& peer, int64_t at, uint64_t* value) {
    if (!inBatch_ && !Begin()) return StoreResult::Failed;
    StoreResult result = StoreResult::Failed;
    if (doomed_) {
        lastError_ = "an earlier request of this round failed: " + lastError_;
    } else if (locked_ || RunPrepared("lock", {}, "take the allocation lock")) {
        locked_ = true;
        Highest& highest = highest_[kind == AllocationKind::Serial ? 0 : 1];
        if (!highest.known) {
            Result r = RunPrepared("highest", {KindName(kind)}, "read the highest value");
            if (r) highest = Highest{true, !PQgetisnull(r.get(), 0, 0), Unsigned(PQgetvalue(r.get(), 0, 0))};
        }
        if (highest.known) {
            uint64_t next = highest.any && highest.value >= pool.first ? highest.value + 1 : pool.first;
            if ((highest.any && highest.value >= pool.last) || next > pool.last) {
                result = StoreResult::Exhausted;
            } else {
                pending_.push_back(Allocation{kind, next, station, peer, at});
                highest = Highest{true, true, next};
                *value = next;
                result = StoreResult::Ok;
            }
        }
    }
    if (!inBatch_) result = Finish(result);
    return result;
}

StoreResult PostgresStore::SaveReport(Report* report) {
    if (!inBatch_ && !Begin()) return StoreResult::Failed;
    StoreResult result = StoreResult::Failed;
    if (doomed_) {
        lastError_ = "an earlier request of this round failed: " + lastError_;
    } else {
        std::string texts, names, values;
        ItemArrays(report->items, &texts, &names, &values);
        Result r = RunPrepared("report",
                               {report->kind, Number(report->serial), report->station, report->peer, Number(report->at),
                                texts, names, values},
                               "record the report");
        if (r && PQntuples(r.get()) == 1) {
            report->id = std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
            result = StoreResult::Ok;
        }
    }
    if (!inBatch_) result = Finish(result);
    return result;
}

StoreResult PostgresStore::Import(const Allocation& a) {
    if (!inBatch_ && !Begin()) return StoreResult::Failed;
    StoreResult result = StoreResult::Failed;
    // Under the allocation lock: no server hands out a value while it is being recorded.
    if (!doomed_ && (locked_ || RunPrepared("lock", {}, "take the allocation lock")) &&
        RunPrepared("import", {KindName(a.kind), Number(a.value), a.station, a.peer, Number(a.at)},
                    "record the allocation"))
        result = StoreResult::Ok;
    locked_ = locked_ || result == StoreResult::Ok;
    Highest& highest = highest_[a.kind == AllocationKind::Serial ? 0 : 1];
    if (result == StoreResult::Ok && highest.known && (!highest.any || a.value > highest.value))
        highest = Highest{true, true, a.value};
    if (!inBatch_) result = Finish(result);
    return result;
}

bool PostgresStore::Reports(const uint64_t* serial, std::vector<Report>* out, std::string* error) {
    out->clear();
    if (!Connected()) {
        *error = lastError_;
        return false;
    }
    std::vector<std::string> params;
    if (serial) params.push_back(Number(*serial));
    const char* filter = serial ? " WHERE serial = $1" : "";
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

bool PostgresStore::Allocations(AllocationKind kind, uint64_t value, std::vector<Allocation>* out, std::string* error) {
    out->clear();
    Result r = Connected()
                   ? Run("SELECT kind, value, station, peer, at FROM allocations WHERE kind = $1 AND value = $2",
                         {KindName(kind), Number(value)}, PGRES_TUPLES_OK, "reading allocations")
                   : nullptr;
    if (!r) *error = lastError_;
    return r && ReadAllocations(r.get(), out);
}

bool PostgresStore::AllAllocations(std::vector<Allocation>* out, std::string* error) {
    out->clear();
    Result r = Connected() ? Run("SELECT kind, value, station, peer, at FROM allocations ORDER BY kind DESC, value", {},
                                 PGRES_TUPLES_OK, "reading allocations")
                           : nullptr;
    if (!r) *error = lastError_;
    return r && ReadAllocations(r.get(), out);
}

bool PostgresStore::KeepPool(AllocationKind kind, const Pool& proposed, Pool* kept, std::string* error) {
    Result insert = Connected()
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

std::string UrlWithoutPassword(const std::string& url) {
    std::string out = url;
    size_t authority = 0, at = UserEnd(out, &authority);
    if (at != std::string::npos) {
        size_t colon = out.find(':', authority);
        if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
    }
    size_t query = out.find('?');
    if (query == std::string::npos) return out;
    std::string kept, params = out.substr(query + 1);
    size_t start = 0;
    while (start <= params.size()) {
        size_t end = params.find('&', start);
        std::string param = params.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (param.rfind("password=", 0) != 0 && !param.empty()) kept += (kept.empty() ? "" : "&") + param;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out.substr(0, query) + (kept.empty() ? "" : "?" + kept);
}

std::unique_ptr<Store> OpenPostgresStore(const std::string& url, const std::string& passwordFile, std::string* error) {
    if (UrlWithoutPassword(url) != url) {
        *error = UrlWithoutPassword(url) +
                 ": the URL holds a password; put it in a password file (--db-password-file, "
                 "or libpq's PGPASSFILE with mode 600) instead";
        return nullptr;
    }
    std::string password;
    if (!passwordFile.empty() && !ReadPasswordFile(passwordFile, &password, error)) return nullptr;
    auto store = std::make_unique<PostgresStore>();
    bool opened = store->Open(url, password, error);
    std::fill(password.begin(), password.end(), '\0');
    if (!opened) return nullptr;
    return store;
}

}  // namespace testserver
