#include "testserver/store.h"

#include <sqlite3.h>

namespace testserver {

namespace {

const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS allocations (
    kind TEXT NOT NULL,
    value INTEGER NOT NULL,
    station TEXT NOT NULL,
    peer TEXT NOT NULL,
    at INTEGER NOT NULL,
    PRIMARY KEY (kind, value)
);
CREATE TABLE IF NOT EXISTS reports (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    serial INTEGER NOT NULL,
    station TEXT NOT NULL,
    peer TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS reports_by_serial ON reports (serial);
CREATE TABLE IF NOT EXISTS report_items (
    report INTEGER NOT NULL REFERENCES reports (id),
    position INTEGER NOT NULL,
    text TEXT NOT NULL,
    name TEXT,
    value REAL,
    PRIMARY KEY (report, position)
);
)";

// Serial numbers are 64-bit unsigned; SQLite keeps them in a signed column bit for bit.
int64_t ToColumn(uint64_t value) { return static_cast<int64_t>(value); }
uint64_t FromColumn(int64_t value) { return static_cast<uint64_t>(value); }

std::string Text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, column)) : "";
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Resets a statement on every way out of a scope.
struct Reset {
    sqlite3_stmt* statement;
    ~Reset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

}  // namespace

const char* KindName(AllocationKind kind) { return kind == AllocationKind::Serial ? "serial" : "mac"; }

Store::~Store() {
    for (sqlite3_stmt* s : {begin_, commit_, rollback_, savepoint_, releaseSavepoint_, rollbackToSavepoint_, highest_,
                            insertAllocation_, insertReport_, insertItem_})
        sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
}

void Store::Fail(const char* what) { lastError_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database"); }

bool Store::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    lastError_ = message ? message : "database error";
    sqlite3_free(message);
    return false;
}

bool Store::Prepare(const char* sql, sqlite3_stmt** statement) {
    if (sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK) return true;
    Fail("prepare");
    return false;
}

std::unique_ptr<Store> Store::Open(const std::string& path, std::string* error) {
    std::unique_ptr<Store> store(new Store());
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &store->db_, flags, nullptr) != SQLITE_OK) {
        *error = path + ": cannot open the database: " + (store->db_ ? sqlite3_errmsg(store->db_) : "out of memory");
        return nullptr;
    }
    sqlite3_busy_timeout(store->db_, 5000);
    // WAL keeps readers (the report command) off the writer's back; FULL makes each commit
    // reach the disk before the reply that depends on it goes out.
    bool ready = store->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;") &&
                 store->Exec(kSchema) && store->Prepare("BEGIN IMMEDIATE", &store->begin_) &&
                 store->Prepare("COMMIT", &store->commit_) && store->Prepare("ROLLBACK", &store->rollback_) &&
                 store->Prepare("SAVEPOINT operation", &store->savepoint_) &&
                 store->Prepare("RELEASE operation", &store->releaseSavepoint_) &&
                 store->Prepare("ROLLBACK TO operation", &store->rollbackToSavepoint_) &&
                 store->Prepare("SELECT MAX(value) FROM allocations WHERE kind = ?1", &store->highest_) &&
                 store->Prepare("INSERT INTO allocations (kind, value, station, peer, at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                &store->insertAllocation_) &&
                 store->Prepare("INSERT INTO reports (kind, serial, station, peer, at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                &store->insertReport_) &&
                 store->Prepare("INSERT INTO report_items (report, position, text, name, value) VALUES (?1, ?2, ?3, ?4, ?5)",
                                &store->insertItem_);
    if (!ready) {
        *error = path + ": " + store->lastError_;
        return nullptr;
    }
    return store;
}

bool Store::Step(sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE;
}

// One operation: a transaction of its own, or a savepoint inside the open batch.
bool Store::OpenOperation() {
    if (Step(inBatch_ ? savepoint_ : begin_)) return true;
    Fail("begin");
    return false;
}

StoreResult Store::CloseOperation(StoreResult result) {
    if (inBatch_) {
        if (result != StoreResult::Ok) Step(rollbackToSavepoint_);
        Step(releaseSavepoint_);
        return result;
    }
    if (result == StoreResult::Ok && Step(commit_)) return result;
    if (result == StoreResult::Ok) {
        Fail("commit");
        result = StoreResult::Failed;
    }
    Step(rollback_);
    return result;
}

bool Store::BeginBatch() {
    if (inBatch_ || !Step(begin_)) return false;
    inBatch_ = true;
    batchHighest_[0].reset();
    batchHighest_[1].reset();
    return true;
}

bool Store::CommitBatch() {
    if (!inBatch_) return false;
    inBatch_ = false;
    batchHighest_[0].reset();
    batchHighest_[1].reset();
    if (Step(commit_)) return true;
    Fail("commit");
    Step(rollback_);
    return false;
}

StoreResult Store::Allocate(AllocationKind kind, const Pool& pool, const std::string& station, const std::string& peer,
                            int64_t at, uint64_t* value) {
    // Inside a batch an allocation needs no savepoint: its one insert is all or nothing by
    // itself, and the highest value read once serves the rest of the batch.
    std::optional<uint64_t>& known = batchHighest_[kind == AllocationKind::Serial ? 0 : 1];
    if (!inBatch_ && !OpenOperation()) return StoreResult::Failed;
    auto close = [&](StoreResult result) { return inBatch_ ? result : CloseOperation(result); };
    std::optional<uint64_t> highest = inBatch_ ? known : std::nullopt;
    if (!highest) {
        Reset r{highest_};
        sqlite3_bind_text(highest_, 1, KindName(kind), -1, SQLITE_STATIC);
        if (sqlite3_step(highest_) != SQLITE_ROW) {
            Fail("read the highest value");
            return close(StoreResult::Failed);
        }
        // None handed out yet reads as NULL, and is read again until the first is.
        if (sqlite3_column_type(highest_, 0) != SQLITE_NULL) highest = FromColumn(sqlite3_column_int64(highest_, 0));
        if (inBatch_) known = highest;
    }
    uint64_t next = pool.first;
    if (highest) {
        if (*highest >= pool.last) return close(StoreResult::Exhausted);
        if (*highest + 1 > next) next = *highest + 1;
    }
    if (next > pool.last) return close(StoreResult::Exhausted);
    {
        Reset r{insertAllocation_};
        sqlite3_bind_text(insertAllocation_, 1, KindName(kind), -1, SQLITE_STATIC);
        sqlite3_bind_int64(insertAllocation_, 2, ToColumn(next));
        BindText(insertAllocation_, 3, station);
        BindText(insertAllocation_, 4, peer);
        sqlite3_bind_int64(insertAllocation_, 5, at);
        if (sqlite3_step(insertAllocation_) != SQLITE_DONE) {
            Fail("record the allocation");
            return close(StoreResult::Failed);
        }
    }
    StoreResult result = close(StoreResult::Ok);
    if (result == StoreResult::Ok) {
        *value = next;
        if (inBatch_) known = next;
    }
    return result;
}

StoreResult Store::SaveReport(Report* report) {
    if (!OpenOperation()) return StoreResult::Failed;
    {
        Reset r{insertReport_};
        BindText(insertReport_, 1, report->kind);
        sqlite3_bind_int64(insertReport_, 2, ToColumn(report->serial));
        BindText(insertReport_, 3, report->station);
        BindText(insertReport_, 4, report->peer);
        sqlite3_bind_int64(insertReport_, 5, report->at);
        if (sqlite3_step(insertReport_) != SQLITE_DONE) {
            Fail("record the report");
            return CloseOperation(StoreResult::Failed);
        }
    }
    report->id = sqlite3_last_insert_rowid(db_);
    for (size_t i = 0; i < report->items.size(); ++i) {
        const ReportItem& item = report->items[i];
        Reset r{insertItem_};
        sqlite3_bind_int64(insertItem_, 1, report->id);
        sqlite3_bind_int64(insertItem_, 2, static_cast<int64_t>(i + 1));
        BindText(insertItem_, 3, item.text);
        if (item.hasValue) {
            BindText(insertItem_, 4, item.name);
            sqlite3_bind_double(insertItem_, 5, item.value);
        }
        if (sqlite3_step(insertItem_) != SQLITE_DONE) {
            Fail("record a report item");
            return CloseOperation(StoreResult::Failed);
        }
    }
    return CloseOperation(StoreResult::Ok);
}

bool Store::Reports(const uint64_t* serial, std::vector<Report>* out, std::string* error) {
    out->clear();
    sqlite3_stmt* reports = nullptr;
    sqlite3_stmt* items = nullptr;
    const char* sql = serial ? "SELECT id, kind, serial, station, peer, at FROM reports WHERE serial = ?1 ORDER BY id"
                             : "SELECT id, kind, serial, station, peer, at FROM reports ORDER BY id";
    bool ok = Prepare(sql, &reports) &&
              Prepare("SELECT text, name, value FROM report_items WHERE report = ?1 ORDER BY position", &items);
    if (ok && serial) sqlite3_bind_int64(reports, 1, ToColumn(*serial));
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(reports)) == SQLITE_ROW) {
        Report report;
        report.id = sqlite3_column_int64(reports, 0);
        report.kind = Text(reports, 1);
        report.serial = FromColumn(sqlite3_column_int64(reports, 2));
        report.station = Text(reports, 3);
        report.peer = Text(reports, 4);
        report.at = sqlite3_column_int64(reports, 5);
        sqlite3_bind_int64(items, 1, report.id);
        int itemRc;
        while ((itemRc = sqlite3_step(items)) == SQLITE_ROW) {
            ReportItem item;
            item.text = Text(items, 0);
            item.hasValue = sqlite3_column_type(items, 1) != SQLITE_NULL;
            if (item.hasValue) {
                item.name = Text(items, 1);
                item.value = sqlite3_column_double(items, 2);
            }
            report.items.push_back(std::move(item));
        }
        sqlite3_reset(items);
        if (itemRc != SQLITE_DONE) {
            ok = false;
            break;
        }
        out->push_back(std::move(report));
    }
    if (ok && rc != SQLITE_DONE) ok = false;
    if (!ok) *error = std::string("reading reports: ") + sqlite3_errmsg(db_);
    sqlite3_finalize(reports);
    sqlite3_finalize(items);
    return ok;
}

bool Store::Allocations(AllocationKind kind, uint64_t value, std::vector<Allocation>* out, std::string* error) {
    out->clear();
    sqlite3_stmt* statement = nullptr;
    if (!Prepare("SELECT station, peer, at FROM allocations WHERE kind = ?1 AND value = ?2", &statement)) {
        *error = lastError_;
        return false;
    }
    sqlite3_bind_text(statement, 1, KindName(kind), -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 2, ToColumn(value));
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        out->push_back(Allocation{kind, value, Text(statement, 0), Text(statement, 1), sqlite3_column_int64(statement, 2)});
    bool ok = rc == SQLITE_DONE;
    if (!ok) *error = std::string("reading allocations: ") + sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return ok;
}

}  // namespace testserver
