// The server's database: serial numbers and MAC addresses handed out, and the reports
// stations sent. Every allocation commits before its reply leaves, so a value is never
// handed out twice, across restarts and crashes. Two stores keep it: an SQLite file (one
// server) and a PostgreSQL database (any number of servers sharing it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testserver {

enum class AllocationKind { Serial, Mac };

// Inclusive range a pool hands out from.
struct Pool {
    uint64_t first;
    uint64_t last;
    bool operator==(const Pool&) const = default;
};

enum class StoreResult { Ok, Exhausted, Failed };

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

struct Allocation {
    AllocationKind kind;
    uint64_t value;
    std::string station;
    std::string peer;
    int64_t at;
};

class Store {
public:
    virtual ~Store() = default;

    // The next value above every value of this kind handed out so far, at least pool.first.
    virtual StoreResult Allocate(AllocationKind kind, const Pool& pool, const std::string& station,
                                 const std::string& peer, int64_t at, uint64_t* value) = 0;
    // Stores the report with its station, peer and time as given; sets its id.
    virtual StoreResult SaveReport(Report* report) = 0;
    // Records a value handed out elsewhere (a migrated database) as it was.
    virtual StoreResult Import(const Allocation& allocation) = 0;

    // A batch: the operations until CommitBatch share one commit, each still all or nothing.
    // Nothing of a batch is on disk before CommitBatch returns true; after false, none of it is.
    virtual bool BeginBatch() = 0;
    virtual bool CommitBatch() = 0;
    // Drops everything of the open batch.
    virtual void AbortBatch() = 0;

    // Reports in the order they arrived, all or those of one serial number.
    virtual bool Reports(const uint64_t* serial, std::vector<Report>* out, std::string* error) = 0;
    virtual bool Allocations(AllocationKind kind, uint64_t value, std::vector<Allocation>* out, std::string* error) = 0;
    // Every value handed out, by kind and value.
    virtual bool AllAllocations(std::vector<Allocation>* out, std::string* error) = 0;

    // The pool of a kind kept in the database: stores `proposed` when there is none yet, then
    // reads back what is kept (another server may have stored its own first).
    virtual bool KeepPool(AllocationKind kind, const Pool& proposed, Pool* kept, std::string* error) = 0;

    const std::string& LastError() const { return lastError_; }

protected:
    std::string lastError_;
};

const char* KindName(AllocationKind kind);

}  // namespace testserver
