// The server's database: serial numbers and MAC addresses handed out, and the reports
// stations sent. Every allocation commits before its reply leaves, so a value is never
// handed out twice, across restarts and crashes. Two stores keep it: an SQLite file (one
// server) and a PostgreSQL database (any number of servers sharing it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testserver/dialect.h"

namespace testserver {

enum class AllocationKind { Serial, Mac };

// Inclusive range a pool hands out from.
struct Pool {
    uint64_t first;
    uint64_t last;
    bool operator==(const Pool&) const = default;
};

enum class StoreResult { Ok, Exhausted, Failed };

// The allocation rule: the first value above `floor` (empty: above nothing) inside the pool;
// Exhausted when the pool holds none. The floor is the highest value handed out, or any higher
// mark the caller keeps (a floor raised after a restore, a reservation of its own).
StoreResult ReserveAbove(const Pool& pool, std::optional<uint64_t> floor, uint64_t* value);

struct ReportItem {
    std::string text;
    bool hasValue = false;  // "name:number" items carry their parsed parts
    std::string name;
    double value = 0.0;  // a NaN stays a NaN in either store
};

struct Report {
    int64_t id = 0;
    std::string kind;  // "test", "qtest" or "cal"
    uint64_t serial = 0;
    std::string station;
    std::string peer;
    int64_t at = 0;  // seconds since the epoch, UTC
    std::vector<ReportItem> items;
};

// A run a station uploaded, as the tables keep it: what it is of, read from its record, and the
// record itself as sent. Fields the record lacks are empty.
struct UploadedTest {
    std::string name;
    std::string status;
    std::string result;              // the test's result text
    std::optional<double> duration;  // seconds
};

// One judged or shown value of a test of the run, as its record gives it: `name` is the test's
// name and the value's, "test/name"; a value or limit the record holds no number for is empty.
struct UploadedMeasurement {
    std::string name;
    std::optional<double> value;
    std::optional<double> low;
    std::optional<double> high;
    std::string unit;
    std::string outcome;
};

struct UploadedRun {
    std::string runId;    // lower-case UUID v4
    std::string station;  // the label of the station that sent it
    std::optional<std::string> fixture;
    std::optional<std::string> operatorName;
    std::optional<uint64_t> unit;    // the unit it counts as (reported serial, else scanned)
    std::optional<uint64_t> serial;  // the serial number the unit reported
    std::optional<std::string> mac;
    std::string step;
    std::optional<int64_t> suite;
    std::string status;
    std::optional<int64_t> startedAt;  // seconds since the epoch, UTC
    std::optional<int64_t> endedAt;
    int64_t receivedAt = 0;
    std::string peer;
    std::string sha256;  // of the record as sent, lower-case hex
    std::string record;  // the record's JSON as sent
    std::vector<UploadedTest> tests;
    std::vector<UploadedMeasurement> measurements;  // of every test, in the record's order
};

// What saving a run came to: stored now, held already with the same body, or held with
// another body under the same runId (nothing changed then either).
enum class RunSaved { Stored, AlreadyHeld, Conflict };

struct Allocation {
    AllocationKind kind;
    uint64_t value;
    std::string station;
    std::string peer;
    int64_t at;
};

// The store does operations; what they mean (which value comes next, what a request is) is
// the server's, written once above the stores.
class Store {
public:
    virtual ~Store() = default;

    // Requests. Each is all or nothing on its own, alone or inside a batch: a request that fails
    // leaves nothing behind and takes nothing of the others of its batch with it.

    // The next value of this kind above every value handed out so far, inside the pool (the
    // rule is ReserveAbove's).
    StoreResult Allocate(AllocationKind kind, const Pool& pool, const std::string& station, const std::string& peer,
                         int64_t at, uint64_t* value);
    // Stores the report with its station, peer and time as given; sets its id.
    StoreResult SaveReport(Report* report);
    // Stores the run and its tests unless a run of its runId is kept already: *saved says
    // which. One request, all or nothing, as a report.
    StoreResult SaveRun(const UploadedRun& run, RunSaved* saved);
    // Records a value handed out elsewhere (a migrated database) as it was.
    StoreResult Import(const Allocation& allocation);
    // Raises the floor of a kind to `above` (empty: leaves it), never lowering it: from then on
    // values are handed out above it as above every value handed out. The next value in *next;
    // Exhausted, with nothing changed, when the pool holds none above the floor.
    StoreResult Raise(AllocationKind kind, const Pool& pool, std::optional<uint64_t> above, uint64_t* next);

    // A batch: the requests until CommitBatch share one commit. Nothing of a batch is on disk
    // before CommitBatch returns true; after false, none of it is.
    virtual bool BeginBatch() = 0;
    virtual bool CommitBatch() = 0;
    // Drops everything of the open batch.
    virtual void AbortBatch() = 0;
    // Inside a batch: no other server hands out or copies values until the batch ends, and
    // what is read from here on includes everything they committed.
    virtual bool LockAllocations() = 0;

    // Reports in the order they arrived, all or those of one serial number.
    virtual bool Reports(const uint64_t* serial, std::vector<Report>* out, std::string* error) = 0;
    // Reports of one kind ("cal": the calibrations) in the order they arrived, through reports_by_kind.
    virtual bool ReportsOfKind(const std::string& kind, std::vector<Report>* out, std::string* error) = 0;
    bool Allocations(AllocationKind kind, uint64_t value, std::vector<Allocation>* out, std::string* error);
    // The values held here of the kinds and values of `among` (their other fields aside), in one
    // question to the database.
    virtual bool AllocationsAmong(const std::vector<Allocation>& among, std::vector<Allocation>* out,
                                  std::string* error) = 0;
    // Every value handed out, by kind and value.
    virtual bool AllAllocations(std::vector<Allocation>* out, std::string* error) = 0;
    // The runs kept, in the order they were stored, each with its tests.
    virtual bool Runs(std::vector<UploadedRun>* out, std::string* error) = 0;

    // A read-only question in SQL: placeholders $1, $2, ... take `params` in order (texts; a
    // number is compared as a number where the column is one, and CAST(... AS BIGINT) where the
    // SQL says nothing else). Each row's columns as text, empty when NULL.
    virtual bool Query(const std::string& sql, const std::vector<std::string>& params,
                       std::vector<std::vector<std::optional<std::string>>>* rows, std::string* error) = 0;
    // The SQL this store reads, for the few expressions the two spell differently.
    virtual Dialect SqlDialect() const = 0;

    // The pool of a kind kept in the database: stores `proposed` when there is none yet, then
    // reads back what is kept (another server may have stored its own first).
    virtual bool KeepPool(AllocationKind kind, const Pool& proposed, Pool* kept, std::string* error) = 0;

    const std::string& LastError() const { return lastError_; }

protected:
    // What a request is made of. OpenRequest starts one (a transaction of its own, or a part of
    // the open batch); CloseRequest ends it with its result: kept when Ok, undone otherwise (and
    // then only it). Failed with lastError_ when the end itself fails.
    virtual bool OpenRequest() = 0;
    virtual StoreResult CloseRequest(StoreResult result) = 0;
    // The highest value of a kind handed out or its floor, whichever is higher (neither yet:
    // empty), read under the allocation lock.
    virtual StoreResult Highest(AllocationKind kind, std::optional<uint64_t>* highest) = 0;
    // The value Allocate hands out next (then recorded with Record): by default ReserveAbove the
    // highest. A store may hand out from a block of values it holds instead.
    virtual StoreResult Next(AllocationKind kind, const Pool& pool, uint64_t* value);
    // Sets the floor of a kind to `above` unless it is higher already, under the allocation lock.
    virtual StoreResult RaiseFloor(AllocationKind kind, uint64_t above) = 0;
    // Records a value as handed out, under the allocation lock.
    virtual StoreResult Record(const Allocation& allocation) = 0;
    virtual StoreResult Insert(Report* report) = 0;
    // Inserts the run and its tests unless a run of its runId is kept: then *inserted is false
    // and *heldDigest the kept one's sha256.
    virtual StoreResult InsertRun(const UploadedRun& run, bool* inserted, std::string* heldDigest) = 0;

    std::string lastError_;
};

const char* KindName(AllocationKind kind);

}  // namespace testserver
