// One measurement of the bench meter, as every calibration procedure takes it.
#pragma once

#include <cstdint>

class Meter;

// Triggers the meter and polls until the readings are in or the meter's time limit passed;
// readings has room for the meter's sample count and keeps its old values on a time-out.
void MeterMeasure(Meter* meter, double* readings);
