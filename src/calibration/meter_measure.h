// One measurement of the bench meter, as every calibration procedure takes it.
#pragma once

#include <cstdint>

#include "src/suite/test_module.h"

class Meter;

// Connects the meter for a calibration test. False when no meter answers: the test has then
// failed with "HP34401A not found" and the meter is disconnected.
bool ConnectMeter(TestContext* context, Meter* meter);

// Triggers the meter and polls until the readings are in or the meter's time limit passed;
// readings has room for the meter's sample count and keeps its old values on a time-out.
void MeterMeasure(Meter* meter, double* readings);
