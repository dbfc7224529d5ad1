// The SQLite store: one file, one server. WAL mode with synchronous=FULL.
#include "testserver/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "testserver/aggregates.h"
#include "testserver/raise.h"
#include "testserver/schema.h"

namespace testserver {

namespace {

// Serial numbers are 64-bit unsigned; SQLite keeps them in a signed column bit for bit.
int64_t ToColumn(uint64_t value) { return static_cast<int64_t>(value); }
// The cast back restores the bits: 18446744073709551615 is kept as -1 and reads as
// 18446744073709551615 again.
uint64_t FromColumn(int64_t value) { return static_cast<uint64_t>(value); }

// A NULL reads as an empty string; OptionalText is for callers that must tell the two apart. The
// text is fetched before its size, since the fetch may convert the value and the byte count must
// be that of the converted form. Taking the count keeps zero bytes inside the text.
std::string Text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(statement, column)) : "";
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so a temporary may be
// bound, as Record does with the result of MacText.
void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// An empty optional binds nothing, and SQLite takes an unbound parameter as NULL. This holds only
// for a statement that is new or whose bindings were cleared, which is what Reset sees to.
void BindText(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
    if (text) BindText(statement, index, *text);
}

// As with the optional text, no value means the parameter stays unbound and the column gets NULL.
void BindInteger(sqlite3_stmt* statement, int index, std::optional<int64_t> value) {
    if (value) sqlite3_bind_int64(statement, index, *value);
}

// Keeps NULL and the empty string apart, which Text alone does not.
std::optional<std::string> OptionalText(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return Text(statement, column);
}

std::optional<int64_t> OptionalInteger(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(statement, column);
}

// The optional forms carry "no value" through the cast, so an absent serial becomes NULL and not
// 0.
std::optional<int64_t> ToColumn(std::optional<uint64_t> value) {
    return value ? std::optional<int64_t>(static_cast<int64_t>(*value)) : std::nullopt;
}

std::optional<uint64_t> FromColumn(std::optional<int64_t> value) {
    return value ? std::optional<uint64_t>(static_cast<uint64_t>(*value)) : std::nullopt;
}

// Finalizes a statement on every way out of a scope.
struct Finalize {
    // May stay null: sqlite3_finalize ignores a null pointer, so a scope can declare several of
    // these and leave after the first failed Prepare.
    sqlite3_stmt* statement = nullptr;
    ~Finalize() { sqlite3_finalize(statement); }
};

// Resets a statement on every way out of a scope.
struct Reset {
    sqlite3_stmt* statement;
    // sqlite3_reset alone keeps the old bindings. Without the clearing, a report item without a
    // value would be stored with the name and number of the item before it, because its own are
    // never bound.
    ~Reset() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

// Each request runs between OpenRequest and CloseRequest, either in a transaction of its own or
// inside the batch that BeginBatch opened. inBatch_, batchLost_ and savepointOpen_ say which of
// these is in force, and the prepared statements are shared by all requests, so each use has to
// leave its statement reset.
class SqliteStore final : public Store {
public:
    ~SqliteStore() override;
    // Comes before every other call: it opens the file, brings its schema up to date and prepares
    // the statements the other methods step.
    bool Open(const std::string& path, bool readOnly, std::string* error);

    bool BeginBatch() override;
    bool CommitBatch() override;
    void AbortBatch() override;
    // The batch holds the file's write lock from its start.
    bool LockAllocations() override { return inBatch_; }
    bool Reports(const uint64_t* serial, std::vector<Report>* out, std::string* error) override;
    bool ReportsOfKind(const std::string& kind, std::vector<Report>* out, std::string* error) override;
    bool AllocationsAmong(const std::vector<Allocation>& among, std::vector<Allocation>* out,
                          std::string* error) override;
    bool AllAllocations(std::vector<Allocation>* out, std::string* error) override;
    bool Runs(std::vector<UploadedRun>* out, std::string* error) override;
    bool Query(const std::string& sql, const std::vector<std::string>& params,
               std::vector<std::vector<std::optional<std::string>>>* rows, std::string* error) override;
    Dialect SqlDialect() const override { return Dialect::Sqlite; }
    // *kept is what the table holds afterwards, which may differ from what was proposed.
    bool KeepPool(AllocationKind kind, const Pool& proposed, Pool* kept, std::string* error) override;

protected:
    bool OpenRequest() override;
    StoreResult CloseRequest(StoreResult result) override;
    StoreResult Highest(AllocationKind kind, std::optional<uint64_t>* highest) override;
    StoreResult RaiseFloor(AllocationKind kind, uint64_t above) override;
    StoreResult Record(const Allocation& allocation) override;
    // Fills in report->id with the row's id.
    StoreResult Insert(Report* report) override;
    // When the run id is already held, the result is Ok with *inserted false and the held run's
    // digest in *heldDigest.
    StoreResult InsertRun(const UploadedRun& run, bool* inserted, std::string* heldDigest) override;

private:
    bool Exec(const char* sql);
    bool Prepare(const char* sql, sqlite3_stmt** statement);
    void Fail(const char* what);
    // For statements that return no rows: a row counts as failure just as an error does.
    bool Step(sqlite3_stmt* statement);
    void Bind(sqlite3_stmt* statement, const std::vector<std::string>& params);
    bool Apply(const std::vector<AggregateStatement>& statements);
    bool Savepoint();
    bool InsertMeasurements(int64_t run, const UploadedRun& values);
    bool Migrate(const std::string& path, bool readOnly, std::string* error);
    int ReadVersion();
    bool ReadReports(const std::string& filter, const std::vector<std::string>& params, std::vector<Report>* out,
                     std::string* error);
    bool ReadAllocations(sqlite3_stmt* statement, std::vector<Allocation>* out, std::string* error);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    sqlite3_stmt* savepoint_ = nullptr;
    sqlite3_stmt* releaseSavepoint_ = nullptr;
    sqlite3_stmt* rollbackToSavepoint_ = nullptr;
    sqlite3_stmt* highest_ = nullptr;
    sqlite3_stmt* insertAllocation_ = nullptr;
    sqlite3_stmt* insertReport_ = nullptr;
    sqlite3_stmt* insertItem_ = nullptr;
    // Looks up one allocation by kind and value, for AllocationsAmong.
    sqlite3_stmt* allocation_ = nullptr;
    // Set from a successful BeginBatch to CommitBatch or AbortBatch; it decides whether a request
    // opens its own transaction.
    bool inBatch_ = false;
    // The database rolled the batch's transaction back by itself (a full disk, an I/O error):
    // what follows would run outside it, so nothing does until the batch ends.
    bool batchLost_ = false;
    bool savepointOpen_ = false;  // the open request's
    // The highest value of each kind (serial, MAC) as this batch knows it: the batch holds the
    // database's write lock, so no one else hands out values until it ends. Of the open
    // request, what it was before the request.
    std::optional<uint64_t> batchHighest_[2];
    // Copied from batchHighest_ by OpenRequest and copied back by CloseRequest when the request
    // does not end in Ok.
    std::optional<uint64_t> requestHighest_[2];
};

}  // namespace

// The statements go before the connection, because sqlite3_close refuses to close one that still
// has statements. After an Open that failed halfway some of them are still null, which finalize
// accepts.
SqliteStore::~SqliteStore() {
    for (sqlite3_stmt* s : {begin_, commit_, rollback_, savepoint_, releaseSavepoint_, rollbackToSavepoint_, highest_,
                            insertAllocation_, insertReport_, insertItem_, allocation_})
        sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
}

// Call it right after the failing step: sqlite3_errmsg tells of the connection's latest call, and
// another one in between would replace the message.
void SqliteStore::Fail(const char* what) {
    lastError_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
}

// Runs a whole string of statements separated by semicolons and stops at the first that fails.
bool SqliteStore::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // SQLite allocates the message, and it can be null when there was no memory for it. It is
    // copied here, then handed back with sqlite3_free.
    lastError_ = message ? message : "database error";
    sqlite3_free(message);
    return false;
}

// The caller owns the statement and has to finalize it; on failure SQLite sets the pointer to
// null. Only the first statement in the text is compiled.
bool SqliteStore::Prepare(const char* sql, sqlite3_stmt** statement) {
    if (sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK) return true;
    Fail("prepare");
    return false;
}

// Creates the tables of a new file, upgrades an older one in place, refuses a newer one.
// Read-only, it only reads the version.
bool SqliteStore::Migrate(const std::string& path, bool readOnly, std::string* error) {
    // IMMEDIATE takes the write lock before the version is read. Of two processes opening the same
    // new file, the second waits and then sees the tables the first one made, instead of making
    // them again. A reader's plain BEGIN gives both queries of ReadVersion the same view of the
    // file.
    if (!Exec(readOnly ? "BEGIN" : "BEGIN IMMEDIATE")) {
        *error = path + ": " + lastError_;
        return false;
    }
    int version = ReadVersion();
    bool ok = version >= 0;
    if (!ok) {
        *error = path + ": cannot read the schema: " + lastError_;
    } else if (readOnly) {
        *error = version == 0 ? "holds no test server tables" : NewerSchemaError(version);
        // For a file with tables, an empty text from NewerSchemaError means the version is
        // accepted.
        ok = error->empty();
        if (!ok) *error = path + ": " + *error;
    } else {
        // UpgradeSchema gets its way to run SQL from here, so each of its statements falls inside
        // the transaction opened above.
        auto run = [this](const std::string& sql, std::string* reason) {
            if (Exec(sql.c_str())) return true;
            *reason = lastError_;
            return false;
        };
        ok = UpgradeSchema(Dialect::Sqlite, version, run, error);
        // The reports kept before the aggregates, counted into them once.
        std::vector<Report> reports;
        // A new file (version 0) has no reports to count, and from kAggregatesVersion on Insert
        // has counted them as they came. The counting shares the upgrade's transaction: if it
        // fails, the schema change is undone too, and the next opening starts from the old
        // version, so no report is counted twice.
        if (ok && version > 0 && version < kAggregatesVersion) {
            ok = Reports(nullptr, &reports, error);
            for (size_t i = 0; ok && i < reports.size(); ++i) ok = Apply(ReportAggregateStatements(reports[i]));
            // Reports writes its message to error, while Apply leaves its own in lastError_.
            if (!ok && error->empty()) *error = lastError_;
        }
        if (ok && !Exec("COMMIT")) {
            *error = lastError_;
            ok = false;
        }
        if (!ok) *error = path + ": " + *error;
    }
    // Ends the reader's transaction as well as a failed one. If none is open, as after some
    // errors, the ROLLBACK only overwrites lastError_, and *error has been filled by then.
    if (!ok || readOnly) Exec("ROLLBACK");
    return ok;
}

// The file's schema version: 0 without tables, 1 with the tables but no version table; -1
// when it cannot be read.
int SqliteStore::ReadVersion() {
    // Asks sqlite_master which tables exist, because selecting from a missing schema_version would
    // fail at prepare and look like an unreadable file.
    sqlite3_stmt* statement = nullptr;
    if (!Prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('schema_version', 'allocations')",
                 &statement))
        return -1;
    bool hasVersion = false, hasTables = false;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string name = Text(statement, 0);
        // The rows come in no set order and either may be missing, so each flag is gathered over
        // all of them.
        hasVersion = hasVersion || name == "schema_version";
        hasTables = hasTables || name == "allocations";
    }
    sqlite3_finalize(statement);
    // With only allocations present the answer is 1, with neither table 0.
    if (!hasVersion) return hasTables ? 1 : 0;
    if (!Prepare("SELECT MAX(version) FROM schema_version", &statement)) return -1;
    // MAX returns one row even over an empty table; its NULL then reads as 0.
    int version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
    sqlite3_finalize(statement);
    return version;
}

bool SqliteStore::Open(const std::string& path, bool readOnly, std::string* error) {
    // Only a writer creates a missing file; for a reader that is an error. NOMUTEX turns off
    // SQLite's own locking of the connection, so a store must not be used by two threads at once.
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
    // Even a failed open usually leaves a handle in db_. It carries the error message, and the
    // destructor closes it.
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        *error = path + ": cannot open the database: " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }
    // A lock held by another connection is waited for up to 5000 ms before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
    // WAL keeps readers (the report command) off the writer's back; FULL makes each commit
    // reach the disk before the reply that depends on it goes out.
    // A reader takes the file as its server made it.
    if (!Exec(readOnly ? "PRAGMA foreign_keys=ON;"
                       : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;")) {
        *error = path + ": " + lastError_;
        return false;
    }
    // Has to come before the statements below, as SQLite checks table names when it prepares, and
    // a new file has no tables until now.
    if (!Migrate(path, readOnly, error)) return false;
    // The chain stops at the first failure, so lastError_ tells of that one. highest_ takes the
    // larger of the highest allocation and the floor of its kind: allocations up to 120 with a
    // floor of 500 give 500, and neither gives NULL. The savepoint can have a fixed name because
    // at most one is open at a time.
    bool ready =
        Prepare("BEGIN IMMEDIATE", &begin_) && Prepare("COMMIT", &commit_) && Prepare("ROLLBACK", &rollback_) &&
        Prepare("SAVEPOINT operation", &savepoint_) && Prepare("RELEASE operation", &releaseSavepoint_) &&
        Prepare("ROLLBACK TO operation", &rollbackToSavepoint_) &&
        Prepare(
            "SELECT MAX(mark) FROM (SELECT MAX(value) AS mark FROM allocations WHERE kind = ?1 "
            "UNION ALL SELECT value FROM floors WHERE kind = ?1)",
            &highest_) &&
        Prepare(("INSERT INTO allocations (kind, value, station, peer, at, seen) VALUES (?1, ?2, ?3, ?4, ?5, " +
                 SeenSql("?1", "?2", "?6") + ")")
                    .c_str(),
                &insertAllocation_) &&
        Prepare("INSERT INTO reports (kind, serial, station, peer, at) VALUES (?1, ?2, ?3, ?4, ?5)", &insertReport_) &&
        Prepare("INSERT INTO report_items (report, position, text, name, value) VALUES (?1, ?2, ?3, ?4, ?5)",
                &insertItem_) &&
        Prepare("SELECT station, peer, at, kind, value FROM allocations WHERE kind = ?1 AND value = ?2", &allocation_);
    if (!ready) *error = path + ": " + lastError_;
    return ready;
}

// A store that fails to open is destroyed here, which closes whatever it had opened.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path, bool readOnly, std::string* error) {
    auto store = std::make_unique<SqliteStore>();
    if (!store->Open(path, readOnly, error)) return nullptr;
    return store;
}

// The reset makes the statement ready for its next use and ends its hold on the database. It keeps
// the error of a failed step, so the caller can still use Fail afterwards.
bool SqliteStore::Step(sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE;
}

// A request: a transaction of its own, or a part of the open batch. There a request of one
// statement is all or nothing by itself; one of more (a report and its items) takes a savepoint.
bool SqliteStore::OpenRequest() {
    // Refusing here matters: with the transaction gone, each statement would commit by itself and
    // outlive a batch that is reported as failed.
    if (batchLost_) {
        lastError_ = "the round's transaction was lost: " + lastError_;
        return false;
    }
    if (inBatch_) {
        // The copy is taken before the request can raise the values, so CloseRequest can put them
        // back.
        std::copy(std::begin(batchHighest_), std::end(batchHighest_), std::begin(requestHighest_));
        return true;
    }
    // begin_ is BEGIN IMMEDIATE, so the wait for the write lock happens here and not at the
    // request's first write.
    if (Step(begin_)) return true;
    Fail("begin");
    return false;
}

// Inside a batch, before the first of a request's statements.
bool SqliteStore::Savepoint() {
    // Outside a batch the request's own transaction already makes it all or nothing. A second call
    // within one request keeps the savepoint that is open.
    if (!inBatch_ || savepointOpen_) return true;
    savepointOpen_ = Step(savepoint_);
    if (!savepointOpen_) Fail("savepoint");
    return savepointOpen_;
}

// In a batch, Ok means only that the request is part of it; the data is kept once CommitBatch
// succeeds. Outside a batch, Ok means committed.
StoreResult SqliteStore::CloseRequest(StoreResult result) {
    if (inBatch_) {
        if (result != StoreResult::Ok) {
            if (savepointOpen_) Step(rollbackToSavepoint_);
            // If the request had raised the known value from 100 to 101, it is 100 again for the
            // next request.
            std::copy(std::begin(requestHighest_), std::end(requestHighest_), std::begin(batchHighest_));
        }
        // ROLLBACK TO undoes the changes but leaves the savepoint open, so it has to be released
        // after a failure as well.
        if (savepointOpen_) Step(releaseSavepoint_);
        savepointOpen_ = false;
        // Some errors end the whole transaction, not only the statement.
        if (sqlite3_get_autocommit(db_)) {
            batchLost_ = true;
            return StoreResult::Failed;
        }
        return result;
    }
    if (result == StoreResult::Ok && Step(commit_)) return result;
    // Fail comes before the rollback, whose own outcome would replace the commit's error message.
    if (result == StoreResult::Ok) {
        Fail("commit");
        result = StoreResult::Failed;
    }
    // Reached for each result but a successful commit, so a request that was turned down leaves
    // nothing behind either.
    Step(rollback_);
    return result;
}

// A batch that is already open stays untouched and the call returns false. The highest values are
// forgotten because another process may have written to the file since the last batch.
bool SqliteStore::BeginBatch() {
    if (inBatch_ || !Step(begin_)) return false;
    inBatch_ = true;
    batchLost_ = false;
    batchHighest_[0].reset();
    batchHighest_[1].reset();
    return true;
}

// False means that none of the batch's requests was kept, including those for which CloseRequest
// returned Ok, so success must not be reported for them before this returns true.
bool SqliteStore::CommitBatch() {
    if (!inBatch_) return false;
    inBatch_ = false;
    batchHighest_[0].reset();
    batchHighest_[1].reset();
    if (!batchLost_ && Step(commit_)) return true;
    // For a lost batch lastError_ is left alone, as there was no commit to report on.
    if (!batchLost_) Fail("commit");
    batchLost_ = false;
    Step(rollback_);
    return false;
}

// The highest values need no clearing here: they are used only inside a batch, and BeginBatch
// resets them.
void SqliteStore::AbortBatch() {
    if (!inBatch_) return;
    inBatch_ = false;
    batchLost_ = false;
    Step(rollback_);
}

// Inside a batch the highest value read once serves the rest of it.
StoreResult SqliteStore::Highest(AllocationKind kind, std::optional<uint64_t>* highest) {
    // Slot 0 is for serials and slot 1 for the other kind; Record has to choose in the same way.
    std::optional<uint64_t>& known = batchHighest_[kind == AllocationKind::Serial ? 0 : 1];
    if (inBatch_ && known) {
        *highest = known;
        return StoreResult::Ok;
    }
    // Declared before the first bind so that the failure return resets the statement too. One left
    // standing on its row would reject the next bind.
    Reset r{highest_};
    sqlite3_bind_text(highest_, 1, KindName(kind), -1, SQLITE_STATIC);
    // An aggregate query gives exactly one row, even over empty tables, so anything else is an
    // error.
    if (sqlite3_step(highest_) != SQLITE_ROW) {
        Fail("read the highest value");
        return StoreResult::Failed;
    }
    // None handed out yet reads as NULL, and is read again until the first is.
    highest->reset();
    if (sqlite3_column_type(highest_, 0) != SQLITE_NULL) *highest = FromColumn(sqlite3_column_int64(highest_, 0));
    if (inBatch_) known = *highest;
    return StoreResult::Ok;
}

// A floor only rises: with 500 kept, asking for 300 leaves 500, and asking for 700 makes it 700.
// Highest counts the floor as if that value had been handed out.
StoreResult SqliteStore::RaiseFloor(AllocationKind kind, uint64_t above) {
    sqlite3_stmt* raise = nullptr;
    bool ok = Prepare(
        "INSERT INTO floors (kind, value) VALUES (?1, ?2) "
        "ON CONFLICT (kind) DO UPDATE SET value = max(value, excluded.value)",
        &raise);
    if (ok) {
        sqlite3_bind_text(raise, 1, KindName(kind), -1, SQLITE_STATIC);
        sqlite3_bind_int64(raise, 2, ToColumn(above));
        ok = sqlite3_step(raise) == SQLITE_DONE;
        if (!ok) Fail("raise the floor");
    }
    sqlite3_finalize(raise);
    return ok ? StoreResult::Ok : StoreResult::Failed;
}

StoreResult SqliteStore::Record(const Allocation& a) {
    Reset r{insertAllocation_};
    sqlite3_bind_text(insertAllocation_, 1, KindName(a.kind), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insertAllocation_, 2, ToColumn(a.value));
    BindText(insertAllocation_, 3, a.station);
    BindText(insertAllocation_, 4, a.peer);
    sqlite3_bind_int64(insertAllocation_, 5, a.at);
    // The sixth parameter feeds the expression from SeenSql and is bound for both kinds.
    BindText(insertAllocation_, 6, MacText(a.value));
    if (sqlite3_step(insertAllocation_) != SQLITE_DONE) {
        Fail("record the allocation");
        return StoreResult::Failed;
    }
    std::optional<uint64_t>& known = batchHighest_[a.kind == AllocationKind::Serial ? 0 : 1];
    // Keeps the batch's value in step without another query: with 100 known, recording 101 makes
    // it 101 and recording 50 changes nothing. When none is known yet it stays so, and the next
    // Highest reads the table, this row included.
    if (inBatch_ && known && a.value > *known) known = a.value;
    return StoreResult::Ok;
}

// Writes the report, its items and its share of the aggregates as one request. A failure returns
// at once and leaves the earlier rows for CloseRequest to undo.
StoreResult SqliteStore::Insert(Report* report) {
    if (!Savepoint()) return StoreResult::Failed;
    {
        Reset r{insertReport_};
        BindText(insertReport_, 1, report->kind);
        sqlite3_bind_int64(insertReport_, 2, ToColumn(report->serial));
        BindText(insertReport_, 3, report->station);
        BindText(insertReport_, 4, report->peer);
        sqlite3_bind_int64(insertReport_, 5, report->at);
        if (sqlite3_step(insertReport_) != SQLITE_DONE) {
            Fail("record the report");
            return StoreResult::Failed;
        }
    }
    // Read before the items go in, since each of their inserts changes the last row id.
    report->id = sqlite3_last_insert_rowid(db_);
    for (size_t i = 0; i < report->items.size(); ++i) {
        const ReportItem& item = report->items[i];
        Reset r{insertItem_};
        sqlite3_bind_int64(insertItem_, 1, report->id);
        // Positions count from 1, and ReadReports orders by them to give the items back in their
        // order.
        sqlite3_bind_int64(insertItem_, 2, static_cast<int64_t>(i + 1));
        BindText(insertItem_, 3, item.text);
        // An item without a value leaves name and value NULL; the NULL name is what ReadReports
        // goes by.
        if (item.hasValue) {
            BindText(insertItem_, 4, item.name);
            sqlite3_bind_double(insertItem_, 5, item.value);
        }
        if (sqlite3_step(insertItem_) != SQLITE_DONE) {
            Fail("record a report item");
            return StoreResult::Failed;
        }
    }
    // Counted in the same transaction, so a report and its counts are kept or dropped together.
    return Apply(ReportAggregateStatements(*report)) ? StoreResult::Ok : StoreResult::Failed;
}

bool SqliteStore::Reports(const uint64_t* serial, std::vector<Report>* out, std::string* error) {
    if (!serial) return ReadReports("", {}, out, error);
    // The serial goes in as its signed column form, so that Bind makes an integer of it:
    // 18446744073709551615 becomes "-1", which matches the stored -1.
    return ReadReports("WHERE serial = $1", {std::to_string(ToColumn(*serial))}, out, error);
}

bool SqliteStore::ReportsOfKind(const std::string& kind, std::vector<Report>* out, std::string* error) {
    return ReadReports("WHERE kind = $1", {kind}, out, error);
}

bool SqliteStore::ReadReports(const std::string& filter, const std::vector<std::string>& params,
                              std::vector<Report>* out, std::string* error) {
    out->clear();
    sqlite3_stmt* reports = nullptr;
    sqlite3_stmt* items = nullptr;
    // The filter becomes part of the SQL text, so callers pass fixed conditions and put the values
    // in params.
    const std::string sql = "SELECT id, kind, serial, station, peer, at FROM reports " + filter + " ORDER BY id";
    bool ok = Prepare(sql.c_str(), &reports) &&
              Prepare("SELECT text, name, value FROM report_items WHERE report = ?1 ORDER BY position", &items);
    if (ok) Bind(reports, params);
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
            // The name decides and not the number, because a NaN leaves the number NULL too.
            item.hasValue = sqlite3_column_type(items, 1) != SQLITE_NULL;
            if (item.hasValue) {
                item.name = Text(items, 1);
                // SQLite keeps a NaN as NULL: a named item without a number held a NaN.
                item.value =
                    sqlite3_column_type(items, 2) == SQLITE_NULL ? std::nan("") : sqlite3_column_double(items, 2);
            }
            report.items.push_back(std::move(item));
        }
        // Needed before the next report's id can be bound to the same statement.
        sqlite3_reset(items);
        // A report whose items could not all be read is not handed out; the ones before it stay in
        // out, and the caller learns of the failure from the result.
        if (itemRc != SQLITE_DONE) {
            ok = false;
            break;
        }
        out->push_back(std::move(report));
    }
    if (ok && rc != SQLITE_DONE) ok = false;
    // Taken before the statements are finalized, while the message still belongs to the failed
    // read.
    if (!ok) *error = std::string("reading reports: ") + sqlite3_errmsg(db_);
    sqlite3_finalize(reports);
    sqlite3_finalize(items);
    return ok;
}

// Rows of station, peer, at, kind and value.
bool SqliteStore::ReadAllocations(sqlite3_stmt* statement, std::vector<Allocation>* out, std::string* error) {
    // Adds to out without clearing it, so that AllocationsAmong can gather over several calls.
    // Resetting or finalizing the statement is left to the caller.
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        // The columns are read by position, so each query given to this must select them in the
        // same order. Any kind other than "mac" is taken as a serial.
        out->push_back(Allocation{Text(statement, 3) == "mac" ? AllocationKind::Mac : AllocationKind::Serial,
                                  FromColumn(sqlite3_column_int64(statement, 4)), Text(statement, 0),
                                  Text(statement, 1), sqlite3_column_int64(statement, 2)});
    }
    bool ok = rc == SQLITE_DONE;
    if (!ok) *error = std::string("reading allocations: ") + sqlite3_errmsg(db_);
    return ok;
}

// In this process a question a value costs no round trip.
bool SqliteStore::AllocationsAmong(const std::vector<Allocation>& among, std::vector<Allocation>* out,
                                   std::string* error) {
    out->clear();
    for (const Allocation& a : among) {
        // Resets the statement after each value, also on the early return. A value that was never
        // handed out adds no row, so out can be shorter than among.
        Reset r{allocation_};
        sqlite3_bind_text(allocation_, 1, KindName(a.kind), -1, SQLITE_STATIC);
        sqlite3_bind_int64(allocation_, 2, ToColumn(a.value));
        if (!ReadAllocations(allocation_, out, error)) return false;
    }
    return true;
}

bool SqliteStore::AllAllocations(std::vector<Allocation>* out, std::string* error) {
    out->clear();
    sqlite3_stmt* statement = nullptr;
    if (!Prepare("SELECT station, peer, at, kind, value FROM allocations ORDER BY kind DESC, value", &statement)) {
        *error = lastError_;
        return false;
    }
    bool ok = ReadAllocations(statement, out, error);
    sqlite3_finalize(statement);
    return ok;
}

// The first pool stored for a kind stays. With 1 to 100 kept, proposing 1 to 200 inserts nothing
// and gives back 1 to 100, so the caller must go on with *kept and not with its proposal.
bool SqliteStore::KeepPool(AllocationKind kind, const Pool& proposed, Pool* kept, std::string* error) {
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* read = nullptr;
    bool ok = Prepare("INSERT OR IGNORE INTO pools (kind, first, last) VALUES (?1, ?2, ?3)", &insert) &&
              Prepare("SELECT first, last FROM pools WHERE kind = ?1", &read);
    if (ok) {
        sqlite3_bind_text(insert, 1, KindName(kind), -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, ToColumn(proposed.first));
        sqlite3_bind_int64(insert, 3, ToColumn(proposed.last));
        sqlite3_bind_text(read, 1, KindName(kind), -1, SQLITE_STATIC);
        // The insert has to run first: for a kind without a pool the read would otherwise find no
        // row.
        ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_step(read) == SQLITE_ROW;
        if (ok) *kept = Pool{FromColumn(sqlite3_column_int64(read, 0)), FromColumn(sqlite3_column_int64(read, 1))};
    }
    if (!ok) *error = std::string("keeping the pools: ") + sqlite3_errmsg(db_);
    sqlite3_finalize(insert);
    sqlite3_finalize(read);
    return ok;
}

}  // namespace testserver

namespace testserver {

// Stores a run once per run id. A new one gets its row, its tests, its measurements and its
// aggregates; for one already held only the digest is read, and the caller can compare it to tell
// a repeat from a different run under the same id.
StoreResult SqliteStore::InsertRun(const UploadedRun& run, bool* inserted, std::string* heldDigest) {
    if (!Savepoint()) return StoreResult::Failed;
    // Prepared anew for each run and finalized on each return, unlike the statements kept as
    // members.
    Finalize insert, test, held;
    if (!Prepare("INSERT INTO runs (run_id, station, fixture, operator, unit, serial, mac, step, suite, status, "
                 "started_at, ended_at, received_at, peer, sha256, record) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
                 "ON CONFLICT (run_id) DO NOTHING",
                 &insert.statement) ||
        !Prepare(
            "INSERT INTO run_tests (run, position, name, status, result, duration) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            &test.statement) ||
        !Prepare("SELECT sha256 FROM runs WHERE run_id = ?1", &held.statement))
        return StoreResult::Failed;
    sqlite3_stmt* s = insert.statement;
    // The numbers follow the column list of the insert above, so a new column needs its place in
    // both, and in Runs as well.
    BindText(s, 1, run.runId);
    BindText(s, 2, run.station);
    BindText(s, 3, run.fixture);
    BindText(s, 4, run.operatorName);
    BindInteger(s, 5, ToColumn(run.unit));
    BindInteger(s, 6, ToColumn(run.serial));
    BindText(s, 7, run.mac);
    BindText(s, 8, run.step);
    BindInteger(s, 9, run.suite);
    BindText(s, 10, run.status);
    BindInteger(s, 11, run.startedAt);
    BindInteger(s, 12, run.endedAt);
    sqlite3_bind_int64(s, 13, run.receivedAt);
    BindText(s, 14, run.peer);
    BindText(s, 15, run.sha256);
    BindText(s, 16, run.record);
    if (sqlite3_step(s) != SQLITE_DONE) {
        Fail("record the run");
        return StoreResult::Failed;
    }
    *inserted = sqlite3_changes(db_) == 1;
    // An insert that met the conflict changes no row. Returning here keeps a run sent twice from
    // adding its tests again or counting twice in the aggregates.
    if (!*inserted) {
        BindText(held.statement, 1, run.runId);
        if (sqlite3_step(held.statement) != SQLITE_ROW) {
            Fail("read the run kept");
            return StoreResult::Failed;
        }
        *heldDigest = Text(held.statement, 0);
        return StoreResult::Ok;
    }
    // Taken before the tests are inserted, which would change it.
    const int64_t id = sqlite3_last_insert_rowid(db_);
    for (size_t i = 0; i < run.tests.size(); ++i) {
        const UploadedTest& t = run.tests[i];
        Reset r{test.statement};
        sqlite3_bind_int64(test.statement, 1, id);
        sqlite3_bind_int64(test.statement, 2, static_cast<int64_t>(i + 1));
        BindText(test.statement, 3, t.name);
        BindText(test.statement, 4, t.status);
        BindText(test.statement, 5, t.result);
        // A test without a duration leaves NULL, which Runs gives back as no value.
        if (t.duration) sqlite3_bind_double(test.statement, 6, *t.duration);
        if (sqlite3_step(test.statement) != SQLITE_DONE) {
            Fail("record a test of the run");
            return StoreResult::Failed;
        }
    }
    // Both steps belong to the request: if either fails, CloseRequest takes the run's row and
    // tests back as well.
    return InsertMeasurements(id, run) && Apply(RunAggregateStatements(id, run)) ? StoreResult::Ok
                                                                                 : StoreResult::Failed;
}

bool SqliteStore::Runs(std::vector<UploadedRun>* out, std::string* error) {
    out->clear();
    Finalize runs, tests;
    bool ok = Prepare(
                  "SELECT id, run_id, station, fixture, operator, unit, serial, mac, step, suite, status, "
                  "started_at, ended_at, received_at, peer, sha256, record FROM runs ORDER BY id",
                  &runs.statement) &&
              Prepare("SELECT name, status, result, duration FROM run_tests WHERE run = ?1 ORDER BY position",
                      &tests.statement);
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(runs.statement)) == SQLITE_ROW) {
        sqlite3_stmt* s = runs.statement;
        UploadedRun run;
        // Column 0 is the row id, used below to find the tests, so the run's own fields start at
        // 1.
        run.runId = Text(s, 1);
        run.station = Text(s, 2);
        run.fixture = OptionalText(s, 3);
        run.operatorName = OptionalText(s, 4);
        run.unit = FromColumn(OptionalInteger(s, 5));
        run.serial = FromColumn(OptionalInteger(s, 6));
        run.mac = OptionalText(s, 7);
        run.step = Text(s, 8);
        run.suite = OptionalInteger(s, 9);
        run.status = Text(s, 10);
        run.startedAt = OptionalInteger(s, 11);
        run.endedAt = OptionalInteger(s, 12);
        run.receivedAt = sqlite3_column_int64(s, 13);
        run.peer = Text(s, 14);
        run.sha256 = Text(s, 15);
        run.record = Text(s, 16);
        // Ends with each pass of the loop, so the tests statement is ready to be bound for the
        // next run.
        Reset r{tests.statement};
        sqlite3_bind_int64(tests.statement, 1, sqlite3_column_int64(s, 0));
        int testRc;
        while ((testRc = sqlite3_step(tests.statement)) == SQLITE_ROW) {
            std::optional<double> duration;
            if (sqlite3_column_type(tests.statement, 3) != SQLITE_NULL)
                duration = sqlite3_column_double(tests.statement, 3);
            run.tests.push_back(
                {Text(tests.statement, 0), Text(tests.statement, 1), Text(tests.statement, 2), duration});
        }
        // A failure among the tests drops this run and ends the loop through ok, so no run is
        // handed out with part of its tests.
        ok = testRc == SQLITE_DONE;
        if (ok) out->push_back(std::move(run));
    }
    // The loop also ends when a step fails, and only SQLITE_DONE means that the last run was
    // reached.
    ok = ok && rc == SQLITE_DONE;
    if (!ok) *error = std::string("reading runs: ") + sqlite3_errmsg(db_);
    return ok;
}

// "$N" is a named parameter to SQLite: bound by its name, wherever it stands. A number in
// decimal is bound as one, so that an index over an integer column serves it.
void SqliteStore::Bind(sqlite3_stmt* statement, const std::vector<std::string>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        // params[0] is "$1", params[1] is "$2" and so on. A name the statement does not use gives
        // index 0 and is skipped.
        int index = sqlite3_bind_parameter_index(statement, ("$" + std::to_string(i + 1)).c_str());
        if (index <= 0) continue;
        const std::string& p = params[i];
        char* end = nullptr;
        long long number = p.empty() ? 0 : std::strtoll(p.c_str(), &end, 10);
        // Only text that comes back unchanged from the conversion counts as a number. "42" and
        // "-1" are bound as integers; "007" stays text because it would come back as "7", and so
        // does "99999999999999999999", which strtoll cuts to the largest value. The empty string
        // is tested first, as end is still null for it.
        if (!p.empty() && *end == '\0' && std::to_string(number) == p) sqlite3_bind_int64(statement, index, number);
        else BindText(statement, index, p);
    }
}

// The aggregates' share of what the request stored, in its transaction.
bool SqliteStore::Apply(const std::vector<AggregateStatement>& statements) {
    // Stops at the first failure. Statements already run stay in the open transaction, and its
    // owner, CloseRequest or Migrate, rolls them back.
    for (const AggregateStatement& a : statements) {
        Finalize q;
        if (!Prepare(a.sql.c_str(), &q.statement)) return false;
        Bind(q.statement, a.params);
        if (sqlite3_step(q.statement) != SQLITE_DONE) {
            Fail("count the run in the aggregates");
            return false;
        }
    }
    return true;
}

// Hands back each column as text, whatever its type, with NULL as an empty optional. Only the
// first statement in sql is run.
bool SqliteStore::Query(const std::string& sql, const std::vector<std::string>& params,
                        std::vector<std::vector<std::optional<std::string>>>* rows, std::string* error) {
    rows->clear();
    Finalize q;
    bool ok = Prepare(sql.c_str(), &q.statement);
    if (ok) Bind(q.statement, params);
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(q.statement)) == SQLITE_ROW) {
        std::vector<std::optional<std::string>> row;
        for (int c = 0; c < sqlite3_column_count(q.statement); ++c) row.push_back(OptionalText(q.statement, c));
        rows->push_back(std::move(row));
    }
    ok = ok && rc == SQLITE_DONE;
    if (!ok) *error = std::string("reading the database: ") + sqlite3_errmsg(db_);
    return ok;
}

}  // namespace testserver

namespace testserver {

// The run's measurements, each added to its day's sums when it has a value and the run a start.
bool SqliteStore::InsertMeasurements(int64_t run, const UploadedRun& values) {
    // Spares a run without measurements the preparing of two statements.
    if (values.measurements.empty()) return true;
    Finalize insert, day;
    // The day's row keeps running sums, so count, mean and spread need no reading of single
    // measurements. Values 2 and 3 of one name on one day leave n 2, total 5, total_squares 13,
    // smallest 2 and largest 3. The first creates the row and the second goes through the conflict
    // branch.
    if (!Prepare("INSERT INTO run_measurements (run, position, name, value, low, high, unit, outcome, at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                 &insert.statement) ||
        !Prepare("INSERT INTO measurement_days (name, day, n, total, total_squares, smallest, largest, beyond) "
                 "VALUES (?1, ?2, 1, ?3, ?3 * ?3, ?3, ?3, ?4) ON CONFLICT (name, day) DO UPDATE SET n = n + 1, "
                 "total = total + excluded.total, total_squares = total_squares + excluded.total_squares, "
                 "smallest = MIN(smallest, excluded.smallest), largest = MAX(largest, excluded.largest), "
                 "beyond = beyond + excluded.beyond",
                 &day.statement))
        return false;
    auto real = [](sqlite3_stmt* s, int index, std::optional<double> v) {
        if (v) sqlite3_bind_double(s, index, *v);
    };
    for (size_t i = 0; i < values.measurements.size(); ++i) {
        const UploadedMeasurement& m = values.measurements[i];
        // Runs at the end of each pass, including the one cut short by continue below.
        Reset r{insert.statement};
        sqlite3_bind_int64(insert.statement, 1, run);
        sqlite3_bind_int64(insert.statement, 2, static_cast<int64_t>(i + 1));
        BindText(insert.statement, 3, m.name);
        real(insert.statement, 4, m.value);
        real(insert.statement, 5, m.low);
        real(insert.statement, 6, m.high);
        BindText(insert.statement, 7, m.unit);
        BindText(insert.statement, 8, m.outcome);
        BindInteger(insert.statement, 9, values.startedAt);
        if (sqlite3_step(insert.statement) != SQLITE_DONE) {
            Fail("record a measurement of the run");
            return false;
        }
        // The measurement itself is stored by now; only its day is skipped. A NaN has to stay out,
        // as SQLite binds it as NULL and it has no place in a sum.
        if (!m.value || std::isnan(*m.value) || !values.startedAt) continue;
        Reset d{day.statement};
        BindText(day.statement, 1, m.name);
        // Rounds the start down to a multiple of 86400, the seconds in a day: 1700000000 leaves a
        // remainder of 80000 and gives 1699920000. All runs that started on that day share the
        // row.
        sqlite3_bind_int64(day.statement, 2, *values.startedAt - *values.startedAt % 86400);
        sqlite3_bind_double(day.statement, 3, *m.value);
        // The limits themselves are within: with low 1 and high 5, a value of 5 counts 0 and 5.1
        // counts 1. A missing limit is not checked.
        sqlite3_bind_int(day.statement, 4, (m.low && *m.value < *m.low) || (m.high && *m.value > *m.high) ? 1 : 0);
        if (sqlite3_step(day.statement) != SQLITE_DONE) {
            Fail("add a measurement to its day");
            return false;
        }
    }
    return true;
}

}  // namespace testserver
