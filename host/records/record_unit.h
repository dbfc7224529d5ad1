// Who and what a record is of, read the same way by the records folder, `station results` and
// History.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace host {

// Who and what a record is of, for records written before they said so too: the step it
// states, else the one its suite and run flags give; the serial scanned from the unit's label
// (0: none); the unit it counts as (run_status::RunUnit; 0: no known unit).
std::string RecordStep(const nlohmann::json& record);
uint64_t RecordScannedSerial(const nlohmann::json& record);
uint64_t RecordUnit(const nlohmann::json& record);

}  // namespace host
