// Where the bench meter's leads sit on the calibration bench: across AIN8 - AIN9 behind an
// M4's jig (the programmable source through the path 2005 selects), on analog output 0 of an
// M5. The meter adds a little noise of its own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/meter/meter.h"

namespace sim {

class Device;

struct MeterLeadsScenario {
    double noiseVolts = 2e-6;  // one sigma of a reading
    double offsetVolts = 0.0;  // a meter that reads this much high
    uint32_t seed = 11;
};

// The scenario's "meter" section (absent: a healthy meter). 0, or 1 with a message.
int32_t ParseMeterLeads(const nlohmann::json& section, MeterLeadsScenario* out, std::string* error);

// The meter's value source wired to the device; the device must outlive it. It takes the
// device's lock for each reading.
VoltageSource MeterLeads(Device& device, const MeterLeadsScenario& scenario);
// The same with the device scenario's own "meter" section.
VoltageSource MeterLeads(Device& device);

// Checks the calibration bench's sections of a scenario's features ("meter" as read here,
// "m5_analog"). 0, or 1 with a message.
int32_t CheckCalibrationSections(const nlohmann::json& features, std::string* error);

class BenchMeter;
// Puts the meter's leads on the device, unless the scenario's "meter" section gives the meter a
// fixed value or a script of its own. 0, or 1 with a message on a malformed section.
int32_t WireMeterLeads(BenchMeter& meter, Device& device, std::string* error);

}  // namespace sim
