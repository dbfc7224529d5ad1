/*
 * Reads docs/measurements.md line by line and turns each table row whose first cell is a number
 * into a DocumentedMeasurement. Limits stay as text, and a file that cannot be opened gives an
 * empty result.
 */
#include "test/support/measurement_table.h"

#include <fstream>
#include <sstream>

namespace support {

std::vector<DocumentedMeasurement> DocumentedMeasurements() {
    std::ifstream in(std::string(STATION_SOURCE_DIR) + "/docs/measurements.md");
    std::vector<DocumentedMeasurement> rows;
    std::string line;
    auto cells = [](const std::string& text) {
        std::vector<std::string> out;
        std::stringstream s(text);
        std::string cell;
        // Text after the last bar becomes a cell only if there is some, so "| 1 | x |" gives just
        // "1" and "x".
        std::getline(s, cell, '|');  // before the first bar
        while (std::getline(s, cell, '|')) {
            size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
            out.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        }
        return out;
    };
    // The table's rows: | suite | test | name | unit | low | high | run |
    while (std::getline(in, line)) {
        if (line.rfind("| ", 0) != 0) continue;
        std::vector<std::string> c = cells(line);
        // The digits-only test on the first cell drops the header and the dashed line below it.
        if (c.size() < 7 || c[0].empty() || c[0].find_first_not_of("0123456789") != std::string::npos) continue;
        // Takes off the first and last characters when the text starts with a backquote.
        auto unquote = [](std::string s) { return s.size() >= 2 && s.front() == '`' ? s.substr(1, s.size() - 2) : s; };
        rows.push_back({std::stoi(c[0]), c[1], unquote(c[2]), unquote(c[3]), c[4], c[5], c.size() > 6 ? c[6] : ""});
    }
    return rows;
}

}  // namespace support
