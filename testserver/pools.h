// The ranges serial numbers and MAC addresses are handed out from. They are kept in the
// database, so every server sharing it hands out from the same pools.
#pragma once

#include <cstdint>
#include <string>

#include "testserver/store.h"

namespace testserver {

constexpr uint64_t kSerialFloor = 470010002;
constexpr uint64_t kSerialCeiling = 480010000;
constexpr uint64_t kMacFloor = 0x902E87002001;  // the pool lies above 0x902E87002000
constexpr uint64_t kMacCeiling = 0x902E87FFFFFF;

struct Pools {
    Pool serial{kSerialFloor, kSerialCeiling};
    Pool mac{kMacFloor, kMacCeiling};
};

// Which pools the server's options named; the others are taken from the database.
struct PoolsGiven {
    bool serial = false;
    bool mac = false;
};

// Makes *pools the ones the database keeps, storing them first when it keeps none. False,
// with the reason, when a pool given differs from the database's (then *differs, when given, is
// set: a configuration to mend, not a database to wait for) or the database fails.
bool AgreePools(Store* store, const PoolsGiven& given, Pools* pools, std::string* error, bool* differs = nullptr);

std::string PoolText(const Pool& pool);

}  // namespace testserver
