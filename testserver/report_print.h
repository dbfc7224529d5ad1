// What a unit's reports hold, as text for a person at the factory.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "testserver/store.h"

namespace testserver {

// Prints the reports (of one serial, or all) and, for one serial, where it was handed out.
// Returns false with a message when the database cannot be read.
bool PrintReports(Store* store, const uint64_t* serial, std::ostream& out, std::string* error);

// The same for scripts: {"serial": N, "handedOut": [{"station", "peer", "at"}] (for one serial),
// "reports": [{"id", "kind", "serial", "station", "peer", "at", "items": [{"text"} or {"text",
// "name", "value"}]}]}, times as UTC text. Nothing, with a message, when the database cannot be
// read.
std::optional<nlohmann::ordered_json> ReportsJson(Store* store, const uint64_t* serial, std::string* error);

// Decimal, or hexadecimal with 0x.
bool ParseSerial(const std::string& text, uint64_t* serial);

// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ".
std::string UtcText(int64_t seconds);

}  // namespace testserver
