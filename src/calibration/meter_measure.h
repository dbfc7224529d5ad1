// One measurement of the bench meter, as every calibration procedure takes it.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

class Meter;

// A measurement some of whose readings did not arrive in time or could not be read; beside
// the meter link's own codes 10000 and 10001.
constexpr int32_t kMeterShortMeasurement = 10002;

// Connects the meter for a calibration test. False when no meter answers: the test has then
// failed with "HP34401A not found" and the meter is disconnected.
bool ConnectMeter(TestContext* context, Meter* meter);

// Triggers the meter and polls until the readings are in or the meter's time limit passed;
// readings has room for the meter's sample count. 0 when every reading arrived and parsed,
// else kMeterShortMeasurement: a reading that is missing must never pass for a value (a
// zero, or the previous point's), so the caller stops with MeterFailure.
int32_t MeterMeasure(Meter* meter, double* readings);

// Ends a calibration test whose meter failed it: status Failed, "HP Communication Failure".
void MeterFailure(TestContext* context);
