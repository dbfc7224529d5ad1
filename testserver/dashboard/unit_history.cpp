/*
 * Picks one unit's allocations out of a full list by scanning it again for each match of the
 * serial, so the list needs no order. Each serial is followed in the result by its MAC addresses.
 */
#include "testserver/dashboard/unit_history.h"

#include <algorithm>
#include <optional>

namespace dashboard {

using testserver::Allocation;
using testserver::AllocationKind;

std::vector<Allocation> UnitAllocations(uint64_t serial, const std::vector<Allocation>& all) {
    std::vector<Allocation> out;
    for (const Allocation& s : all) {
        if (s.kind != AllocationKind::Serial || s.value != serial) continue;
        out.push_back(s);
        auto sameConnection = [&](const Allocation& a) { return a.station == s.station && a.peer == s.peer; };
        // The next serial handed out on that connection ends this unit's run there.
        std::optional<int64_t> next;
        // Finds the earliest later serial: with this one at 100 and the next at 160, MACs from 100
        // to 159 belong to the unit.
        for (const Allocation& a : all) {
            if (a.kind == AllocationKind::Serial && a.value > s.value && sameConnection(a) && (!next || a.at < *next))
                next = a.at;
        }
        for (const Allocation& m : all) {
            if (m.kind == AllocationKind::Mac && sameConnection(m) && m.at >= s.at && (!next || m.at < *next))
                out.push_back(m);
        }
    }
    return out;
}

}  // namespace dashboard
