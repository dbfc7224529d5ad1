// The measurements of a run's record as rows: every test's judged and shown values, each named
// "test/name", in the record's order. The schema's step that made their table reads the records
// kept before it by the same rules, in each store's SQL.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "testserver/store.h"

namespace testserver {

// A test counts when it is an object with a name; a measurement of it when it is an object with a
// name. A value or limit that is not a number is empty; a unit or outcome that is not text, "".
std::vector<UploadedMeasurement> MeasurementsOf(const nlohmann::json& record);

}  // namespace testserver
