// The table of docs/measurements.md, as the tests read it.
#pragma once

#include <string>
#include <vector>

namespace support {

// One row: suite, test and name with the unit, limits and runs as written.
struct DocumentedMeasurement {
    int suite = 0;
    std::string test, name, unit, low, high, runs;
};
std::vector<DocumentedMeasurement> DocumentedMeasurements();

}  // namespace support
