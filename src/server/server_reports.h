// The report lines sent to the test server: full and short test reports and the
// calibration report, keyed by the unit's serial number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/calibration/cal_constants.h"
#include "src/server/server_link.h"

constexpr size_t kTestReportBuffer = 16000;
constexpr size_t kShortReportBuffer = 4096;
constexpr size_t kCalibrationReportBuffer = 4096;
// The calibration constants, then the meter's name and its serial.
constexpr int32_t kCalibrationItemCount = kCalConstantCount + 2;

// One calibration point: a name and its value, or a text holding ':' that is sent alone.
struct CalibrationItem {
    char text[128];
    double value;
};

// Builds prefix + "0x" + 16 lower-case serial digits + " {" + items joined by ";" + "}\r\n"
// into buffer. Each item is taken up to its first line-end byte, so no item can start a
// line of its own. Items that do not fit are cut; the line always keeps its "}\r\n".
// Returns the line's length.
size_t BuildReportLine(char* buffer, size_t size, const char* prefix, uint64_t serial, const char* const* items,
                       int32_t count);

// The calibration line: "cal 0x" + serial digits + " {" + the items + "}\r\n". Each item's
// text is cut in place at its first CR or LF; an item without ':' carries ":%.09f" of its value.
size_t BuildCalibrationLine(char* buffer, size_t size, uint64_t serial, CalibrationItem* items, int32_t count);

// The 43 calibration items: the 41 constants by name and value, then the meter's name and serial.
void BuildCalibrationItems(const char* const* names, const float* values, const char* meterName,
                           const char* meterSerial, CalibrationItem* items);

// Sends the full test report ("test"), printing "TX length: %i\r\n"; result as ReplyResult.
int32_t SendTestReport(TestServerLink* link, const char* const* items, int32_t count, uint64_t serial);
// Sends the short test report ("qtest"); result as ReplyResult.
int32_t SendShortTestReport(TestServerLink* link, const char* const* items, int32_t count, uint64_t serial);
// Sends the calibration report of kCalibrationItemCount items; result as ReplyResult.
int32_t SendCalibration(TestServerLink* link, CalibrationItem* items, uint64_t serial);
