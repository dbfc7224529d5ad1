/*
 * Runs the store's requests as fixed sequences of steps that each database supplies as virtual
 * methods. A request opens with OpenRequest, does its work and passes its result through
 * CloseRequest, which keeps or undoes it. Results reach the caller's output only after
 * CloseRequest returns Ok, since the close itself can fail.
 */
#include "testserver/store.h"

namespace testserver {

StoreResult ReserveAbove(const Pool& pool, std::optional<uint64_t> floor, uint64_t* value) {
    // Testing the floor against pool.last first also keeps *floor + 1 from overflowing. With a
    // pool of 100 to 199, no floor or a floor of 50 gives 100, 150 gives 151, and 199 gives
    // Exhausted.
    if (pool.first > pool.last || (floor && *floor >= pool.last)) return StoreResult::Exhausted;
    *value = floor && *floor >= pool.first ? *floor + 1 : pool.first;
    return StoreResult::Ok;
}

const char* KindName(AllocationKind kind) { return kind == AllocationKind::Serial ? "serial" : "mac"; }

StoreResult Store::Allocate(AllocationKind kind, const Pool& pool, const std::string& station, const std::string& peer,
                            int64_t at, uint64_t* value) {
    if (!OpenRequest()) return StoreResult::Failed;
    uint64_t next = 0;
    StoreResult result = Next(kind, pool, &next);
    if (result == StoreResult::Ok) result = Record(Allocation{kind, next, station, peer, at});
    result = CloseRequest(result);
    if (result == StoreResult::Ok) *value = next;
    return result;
}

StoreResult Store::Next(AllocationKind kind, const Pool& pool, uint64_t* value) {
    std::optional<uint64_t> highest;
    StoreResult result = Highest(kind, &highest);
    return result == StoreResult::Ok ? ReserveAbove(pool, highest, value) : result;
}

StoreResult Store::SaveReport(Report* report) {
    if (!OpenRequest()) return StoreResult::Failed;
    return CloseRequest(Insert(report));
}

StoreResult Store::SaveRun(const UploadedRun& run, RunSaved* saved) {
    if (!OpenRequest()) return StoreResult::Failed;
    bool inserted = false;
    std::string held;
    StoreResult result = CloseRequest(InsertRun(run, &inserted, &held));
    // When nothing was inserted, the kept digest tells a repeated upload of the same record from a
    // different record under the same runId.
    if (result == StoreResult::Ok)
        *saved = inserted ? RunSaved::Stored : held == run.sha256 ? RunSaved::AlreadyHeld : RunSaved::Conflict;
    return result;
}

StoreResult Store::Import(const Allocation& allocation) {
    if (!OpenRequest()) return StoreResult::Failed;
    return CloseRequest(Record(allocation));
}

StoreResult Store::Raise(AllocationKind kind, const Pool& pool, std::optional<uint64_t> above, uint64_t* next) {
    if (!OpenRequest()) return StoreResult::Failed;
    std::optional<uint64_t> highest;
    StoreResult result = Highest(kind, &highest);
    bool higher = above && (!highest || *above > *highest);
    if (higher) highest = above;
    uint64_t value = 0;
    // The pool is checked before the floor is written, so an exhausted pool never reaches
    // RaiseFloor. With 10 as the highest, 20 as `above` and a pool of 1 to 100, next becomes 21; a
    // pool ending at 20 is exhausted.
    if (result == StoreResult::Ok) result = ReserveAbove(pool, highest, &value);
    // A floor below the highest mark still counts: a store may hold values below it unused.
    if (result == StoreResult::Ok && above) result = RaiseFloor(kind, *above);
    result = CloseRequest(result);
    if (result == StoreResult::Ok) *next = value;
    return result;
}

bool Store::Allocations(AllocationKind kind, uint64_t value, std::vector<Allocation>* out, std::string* error) {
    return AllocationsAmong({Allocation{kind, value, "", "", 0}}, out, error);
}

}  // namespace testserver
