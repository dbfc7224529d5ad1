// The station's pre-flight checks: everything a run of the selected tests will need from the
// station (settings, station files, images, meter, test server, unit), looked at before the
// unit is touched. Reads only: nothing is written to a unit, nothing asked of the server but
// the station's identification.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"
#include "src/suite/test_table.h"

// Checks what the tests in slots[0..count) use with these run flags and reports each check;
// the settings they need are those of their rows in table. Returns the number of failed checks.
int32_t RunStationChecks(const TestEntry* table, uint32_t runFlags, const TestSlot* slots, int32_t count,
                         CheckReportFunction report, void* user);
