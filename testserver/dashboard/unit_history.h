// What the server handed out for one unit: its serial number, and the MAC addresses its station
// was handed on the same connection after it (a station keeps one connection for its run).
#pragma once

#include <cstdint>
#include <vector>

#include "testserver/store.h"

namespace dashboard {

// From every value handed out: the serial's own allocation(s) and, for each, the MACs given to the
// same station and peer from then until that peer's next serial (the next run on it).
std::vector<testserver::Allocation> UnitAllocations(uint64_t serial, const std::vector<testserver::Allocation>& all);

}  // namespace dashboard
