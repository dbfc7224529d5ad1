// The tables of the server's database, one description for both stores, and their history:
// each version is the step from the one before, and a database is brought up step by step.
#pragma once

#include <functional>
#include <string>

#include "testserver/dialect.h"

namespace testserver {

// The schema this server writes. Version 1 is the database of servers before the version
// table: upgraded in place when opened.
constexpr int kSchemaVersion = 7;

// The statements that make version `version` of the one before (version 1: of no tables).
std::string SchemaStep(Dialect dialect, int version);

// Brings a database from version `found` (0: no tables) to kSchemaVersion, running each step
// with `run` (false with its reason); the caller's transaction keeps the steps together.
// Refuses a version newer than this server's.
bool UpgradeSchema(Dialect dialect, int found, const std::function<bool(const std::string&, std::string*)>& run,
                   std::string* error);

// Fills the empty run_measurements and measurement_days from the records of the runs kept, as
// the step to version 7 does.
std::string MeasurementRowsSql(Dialect dialect);

// The refusal of a database of a newer schema; empty when `found` is known to this server.
std::string NewerSchemaError(int found);

}  // namespace testserver
