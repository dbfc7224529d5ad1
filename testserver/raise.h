// `testserver raise`: after a database is restored from a backup, the values handed out since
// the backup was made are not in it. Raising each kind's floor above the highest value the
// stations' records hold keeps the server from handing those out again.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "testserver/store.h"

namespace testserver {

// A MAC address as the records write it (90.2E.87.00.20.01), with colons, or as a number
// (0x902E87002001 or decimal); false when it is none of these or wider than 48 bits.
bool ParseMac(const std::string& text, uint64_t* mac);
std::string MacText(uint64_t mac);

// Raises the floors given (empty: leaves that kind's) on the store, with its pools, and prints the
// next value of each kind. False with the reason when the store fails or a floor leaves its
// pool no value (nothing is changed then).
bool RaiseFloors(Store* store, std::optional<uint64_t> serialAbove, std::optional<uint64_t> macAbove, std::ostream& out,
                 std::string* error);

}  // namespace testserver
