// The measurements a test reports through the module's sink, as the host keeps and shows them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace host {

struct Measurement {
    std::string name;  // unique within its test; "test/name" is its key across runs
    double value = 0.0;
    double low = 0.0;   // NaN: no limit on that side
    double high = 0.0;  // NaN: no limit on that side
    std::string unit;
    int32_t outcome = 0;  // MeasurementOutcome
};

// {name, value, low, high, unit, outcome}: a limit that is not there (and a value that is not a
// number) as null, the outcome as its word.
nlohmann::ordered_json MeasurementsJson(const std::vector<Measurement>& measurements);

// One line per measurement of a record's test ("    Vs  4.981 V  in 4.2 .. 5.5  passed").
std::string MeasurementLines(const nlohmann::json& test);

// "name=value" properties of a JUnit test case, one per measurement and its limits, unit and
// outcome; indent starts each line.
std::string MeasurementProperties(const nlohmann::json& test, const char* indent,
                                  std::string (*property)(const std::string&, const std::string&, const char*));

}  // namespace host
