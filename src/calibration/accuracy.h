// "Test AIn Accuracy": the unit's calibrated readings of input 8 against the bench meter.
#pragma once

#include <cstdint>

#include "src/calibration/m4_calibration.h"
#include "src/calibration/meter_measure.h"
#include "src/module/test_module.h"

// Steps the source through the record's seven voltages and keeps the largest HS and HR
// errors, as fractions of the range's span, in maxErrHS and maxErrHR. 0, 6 for a record
// asking too many samples, kMeterShortMeasurement for a meter reading that did not come, or
// the code of the first failed feedback batch.
int32_t MeasureAccuracy(Meter* meter, int32_t handle, RangeRecord* record);

int32_t TestAInAccuracy(TestContext* context);
