// The M5's analog front end on the calibration bench: eight inputs with eleven ranges, all
// wired by the bench to analog output 0, which the bench meter measures as well.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace sim {

class Device;

constexpr int kM5Inputs = 8;
constexpr int kM5Ranges = 11;

// The unit's true constants: what a correct calibration must find. Counts are the raw reading
// divided by 256; V = (counts - center) * slope.
struct M5Physics {
    std::array<double, kM5Ranges> fullScale{};                     // volts at +32768 counts from center, nominal
    std::array<std::array<double, kM5Ranges>, kM5Inputs> slope{};  // volts per count
    std::array<double, kM5Inputs> center{};
    double dacSlope = 0;     // output 0: codes per volt
    double dacOffset = 0;    // code at 0 V
    double noiseCounts = 0;  // standard deviation of a reading, counts
    uint32_t seed = 1;

    double InputCounts(int input, int range, double volts) const { return center[input] + volts / slope[input][range]; }
    double DacVolts(double code) const { return (code - dacOffset) / dacSlope; }
};

// Nominal values, the unit's own conversion of "DAC0" volts into a code: 16 bits over
// +/-10.5 V, so an output asked for more than that stops at the rail, where the bench meter
// (12 V at most on its 10 V range) still reads what the inputs see.
constexpr double kM5NominalDacSlope = 65536.0 / 21.0;
constexpr double kM5NominalDacOffset = 32768.0;

// The scenario's "m5_analog" section (null: a unit a few per cent off nominal everywhere).
// 0, or 1 with a message.
int32_t ParseM5Physics(const nlohmann::json& config, M5Physics* out, std::string* error);

// The voltage on analog output 0 of an M5 (what the bench meter reads), from the device's
// present output code. Takes the device's lock.
double M5OutputVolts(Device& device);

struct FeatureEnv;
class Feature;
// The feature of sim/features.cpp; nullptr on an M4.
std::unique_ptr<Feature> MakeM5AnalogFeature(FeatureEnv& env);

}  // namespace sim
