// A run's record as JUnit XML for dashboards.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace host {

// One test case per listed test, each with its result text and what it printed in system-out;
// serial number, flags, station and the run's status as properties. Warning and Finding count
// as passed, the status word in the text and in the test case's status property; tests that
// did not run are skipped.
std::string RunJUnitXml(const nlohmann::json& record);
bool WriteJUnit(const nlohmann::json& record, const std::string& path, std::string* error);

}  // namespace host
