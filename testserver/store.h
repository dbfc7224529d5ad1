// The server's database: serial numbers and MAC addresses handed out, and the reports
// stations sent. Every allocation commits before its reply leaves, so a value is never
// handed out twice, across restarts and crashes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace testserver {

enum class AllocationKind { Serial, Mac };

// Inclusive range a pool hands out from.
struct Pool {
    uint64_t first;
    uint64_t last;
};

enum class StoreResult { Ok, Exhausted, Failed };

struct ReportItem {
    std::string text;
    bool hasValue = false;   // "name:number" items carry their parsed parts
    std::string name;
    double value = 0.0;
};

struct Report {
    int64_t id = 0;
    std::string kind;   // "test", "qtest" or "cal"
    uint64_t serial = 0;
    std::string station;
    std::string peer;
    int64_t at = 0;     // seconds since the epoch, UTC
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
    ~Store();
    // Opens or creates the database. Returns nullptr with a message on failure.
    static std::unique_ptr<Store> Open(const std::string& path, std::string* error);

    // The next value above every value of this kind handed out so far, at least pool.first.
    StoreResult Allocate(AllocationKind kind, const Pool& pool, const std::string& station, const std::string& peer,
                         int64_t at, uint64_t* value);
    StoreResult SaveReport(Report* report);

    // A batch: the operations until CommitBatch share one commit, each still all or nothing.
    // Nothing of a batch is on disk before CommitBatch returns true; after false, none of it is.
    bool BeginBatch();
    bool CommitBatch();

    // Reports in the order they arrived, all or those of one serial number.
    bool Reports(const uint64_t* serial, std::vector<Report>* out, std::string* error);
    bool Allocations(AllocationKind kind, uint64_t value, std::vector<Allocation>* out, std::string* error);
    const std::string& LastError() const { return lastError_; }

private:
    Store() = default;
    bool Exec(const char* sql);
    bool Prepare(const char* sql, sqlite3_stmt** statement);
    void Fail(const char* what);
    bool Step(sqlite3_stmt* statement);
    bool OpenOperation();
    StoreResult CloseOperation(StoreResult result);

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
    bool inBatch_ = false;
    // The highest value of each kind (serial, MAC) as this batch knows it: the batch holds the
    // database's write lock, so no one else hands out values until it ends.
    std::optional<uint64_t> batchHighest_[2];
    std::string lastError_;
};

const char* KindName(AllocationKind kind);

}  // namespace testserver
