// The unit's analog converter and outputs: what the true hardware does (per-unit constants
// near the nominal ones, noise) and what the firmware reports with the constants stored in
// its calibration area.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace sim {

constexpr int kAnalogInputs = 16;
constexpr int kRangeCount = 4;  // 0 = ±10 V, 1 = ±1 V, 2 = ±0.1 V, 3 = ±0.01 V
constexpr uint16_t kSingleEndedNegative = 199;
constexpr uint32_t kRawFullScale = 0xFFFFFF;  // raw = counts × 256, 24 bits
constexpr uint32_t kCalibrationAreaAddress = 0x3C4000;
constexpr uint32_t kCalibrationAreaBytes = 512;

// Volts = (counts − center) × pSlope above the center, (center − counts) × nSlope below it.
struct RangeConstants {
    double pSlope = 0.0;
    double nSlope = 0.0;  // negative
    double center = 0.0;
};

// HS: resolution indexes up to 8; HR: the Pro edition's converter, indexes 9 and up.
struct ConverterConstants {
    std::array<RangeConstants, kRangeCount> hs;
    std::array<RangeConstants, kRangeCount> hr;
};

// Output n gives volts = (code − offset[n]) / slope[n].
struct DacConstants {
    std::array<double, 2> slope{};   // codes per volt
    std::array<double, 2> offset{};  // code at 0 V
};

// The values of the calibration table the firmware converts with.
ConverterConstants NominalConverter();
DacConstants NominalDac();
constexpr double kNominalTempSlope = -92.6;
constexpr double kNominalTempOffset = 467.6;

// The unit's own sources that the jig measures across its resistances.
struct UnitSources {
    double current10uA = 10.04e-6;   // on AIN10 across the fourth jig value
    double current200uA = 199.3e-6;  // on AIN11 across the third
    double biasCurrent = 1.6e-8;     // on AIN4 across the sixth
    double temperatureK = 300.2;     // the unit's own sensor on AIN14, reported in 60052
};

// What the firmware converts with: the calibration area's 41 big-endian floats, or the nominal
// values when the area is blank (first byte 0xFF).
struct StoredConstants {
    bool blank = true;
    ConverterConstants converter;
    DacConstants dac;
    double tempSlope = kNominalTempSlope;
    double tempOffset = kNominalTempOffset;
};
StoredConstants ReadStoredConstants(std::span<const uint8_t> area);

// The range code for the value written to an input's range register (9.9, 0.9, 0.09, 0.009).
int RangeCodeOf(float rangeValue);

// True HS or HR when the conversion runs on the high-resolution converter.
bool IsHighResolution(int resolutionIndex, bool pro);

// The firmware's volts for a raw reading.
double CalibratedVolts(uint32_t raw, const RangeConstants& stored);

// A disturbance that adds a square wave of `counts` peak to peak to one input's conversions
// at one range and resolution, for its first `setups` set-ups (0: always).
struct Hum {
    int channel = 15;
    int rangeCode = 0;
    int resolution = 1;
    double counts = 0.0;
    uint32_t setups = 0;
};

// The converter as built: true constants, noise, disturbances.
struct ConverterScenario {
    ConverterConstants truth;
    double noiseScale = 1.0;
    std::vector<Hum> hums;
    uint64_t seed = 1;
};
// Reads "converter" and "noise" of the bench section; defaults are a healthy unit a little off nominal.
bool ParseConverterScenario(const nlohmann::json& bench, ConverterScenario* out, std::string* error);

class Converter {
public:
    Converter(ConverterScenario scenario, bool pro);

    // The true counts (before noise) for a differential input voltage.
    double TrueCounts(double volts, int rangeCode, bool highResolution) const;
    // One conversion of an input at its set-up: noisy, quantised to 1/256 count, saturated.
    uint32_t Convert(int channel, double volts, int rangeCode, int resolution);
    // An input's set-up changed (its range, resolution, settling or negative channel was written).
    void SetupChanged(int channel);
    // Peak-to-peak-free noise level (one sigma, counts) of a conversion.
    static double NoiseSigma(int rangeCode, int resolution);
    bool Pro() const { return pro_; }
    const ConverterConstants& Truth() const { return scenario_.truth; }

private:
    double NextNoise();  // bounded, near-normal, unit sigma

    ConverterScenario scenario_;
    bool pro_;
    uint64_t state_;
    std::array<bool, kAnalogInputs> freshSetup_{};
    std::vector<uint32_t> humSetups_;
    std::array<uint64_t, kAnalogInputs> conversions_{};
};

// The two analog outputs: the code each drives and the volts that come out.
class AnalogOutputs {
public:
    explicit AnalogOutputs(DacConstants truth) : truth_(truth) {}
    void SetCode(int output, uint32_t code) { code_[output] = code > 0xFFFF ? 0xFFFF : code; }
    uint32_t Code(int output) const { return code_[output]; }
    // Volts asked for through the volts registers, turned into a code with the stored constants.
    void SetVolts(int output, float volts, const DacConstants& stored);
    float ReportedVolts(int output, const DacConstants& stored) const;
    double TrueVolts(int output) const;
    const DacConstants& Truth() const { return truth_; }

private:
    DacConstants truth_;
    std::array<uint32_t, 2> code_{};
};
// Reads "dac" of the bench section.
bool ParseDacScenario(const nlohmann::json& bench, DacConstants* out, std::string* error);

}  // namespace sim
