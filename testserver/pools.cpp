/*
 * Settles the pools with the store one kind at a time, serial before MAC. Each entry points into
 * the caller's *pools, so the range kept by the database replaces the proposed one in place.
 */
#include "testserver/pools.h"

#include <cinttypes>
#include <cstdio>

namespace testserver {

std::string PoolText(const Pool& pool) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%" PRIX64 "..0x%" PRIX64, pool.first, pool.last);
    return text;
}

bool AgreePools(Store* store, const PoolsGiven& given, Pools* pools, std::string* error, bool* differs) {
    if (differs) *differs = false;
    struct Entry {
        AllocationKind kind;
        Pool* pool;
        bool given;
        const char* option;
        const char* name;
    } entries[] = {{AllocationKind::Serial, &pools->serial, given.serial, "--serial-first/--serial-last", "serial"},
                   {AllocationKind::Mac, &pools->mac, given.mac, "--mac-first/--mac-last", "MAC"}};
    for (const Entry& e : entries) {
        // The proposed range goes in and the range in force comes back in kept.
        Pool kept{};
        if (!store->KeepPool(e.kind, *e.pool, &kept, error)) return false;
        // Only a range named by an option can clash. A default that differs is silently replaced:
        // with no serial option and 470020000..470030000 kept, the server uses the kept range.
        if (e.given && !(kept == *e.pool)) {
            *error = std::string("the database keeps the ") + e.name + " pool " + PoolText(kept) +
                     ", this server was started with " + PoolText(*e.pool) + " (" + e.option +
                     "): every server of a database hands out from the same pools; start it with the database's "
                     "pool or without these options";
            // Set only for a clash, so a caller can tell it from a store failure, which leaves it
            // false.
            if (differs) *differs = true;
            return false;
        }
        *e.pool = kept;
    }
    return true;
}

}  // namespace testserver
