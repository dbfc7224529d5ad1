/*
 * Models a unit's analog input converter and its two analog outputs, from volts to raw codes and
 * back. Two sets of constants are in play: the true ones, which decide what the simulated hardware
 * does, and the stored ones, which decide how codes are interpreted; a gap between them appears as
 * a measuring or output error. The scenario parsers fill the true set, and ReadStoredConstants
 * decodes the stored set from a memory area. The converter carries noise and hum state from one
 * conversion to the next, so results repeat only for the same seed and the same order of calls.
 */
#include "sim/physics/analog.h"

#include <cmath>
#include <cstring>

#include "sim/unit/register_space.h"
#include "src/calibration/cal_constants.h"

namespace sim {

namespace {

// Volts per count, widest range first, each range about a tenth of the one before. Above the
// center PSlope applies, below it NSlope: on range 0 the 33523 counts below the center reach about
// -10.59 V.
constexpr std::array<double, kRangeCount> kNominalPSlope = {0.00031580578, 3.1580578e-05, 3.158058e-06, 3.15806e-07};
constexpr std::array<double, kRangeCount> kNominalNSlope = {-0.0003158058, -3.15806e-05, -3.1581e-06, -3.158e-07};
constexpr double kNominalCenter = 33523.0;

// A healthy unit's own converter, a little off the nominal values on every range.
constexpr std::array<double, kRangeCount> kHsCenterOffset = {6.0, -4.0, 9.0, 15.0};
// Multiplies the nominal PSlope. With 1.0006 on range 0, 5 V gives fewer counts than nominal, and
// nominal constants read it back as about 4.997 V.
constexpr std::array<double, kRangeCount> kHsSlopeScale = {1.0006, 0.9995, 1.0011, 1.0017};
constexpr std::array<double, kRangeCount> kHrCenterOffset = {3.0, -2.0, 5.0, 8.0};
constexpr std::array<double, kRangeCount> kHrSlopeScale = {1.0004, 0.9997, 1.0007, 1.0012};
constexpr double kAsymmetry = 0.0002;  // |NSlope| against PSlope

// One sigma of a conversion in counts: the converter's own noise falls with the resolution
// index, and the front end's gain lifts it on the small ranges.
constexpr std::array<double, kRangeCount> kRangeNoiseGain = {1.0, 2.0, 5.0, 12.0};
constexpr double kStreamResolutionNoise = 1.5;
// Each index step multiplies sigma by this: 1 count at index 1, about 0.07 at index 9, before the
// range gain.
constexpr double kNoiseFallPerIndex = 0.72;

// An absent key keeps the caller's defaults. When an entry is not a number, the entries before it
// have already been overwritten.
bool ReadArray(const nlohmann::json& section, const char* key, std::array<double, kRangeCount>* out,
               std::string* error) {
    if (!section.contains(key)) return true;
    const nlohmann::json& value = section[key];
    if (!value.is_array() || value.size() != kRangeCount) {
        *error = std::string("converter.") + key + " must be an array of 4 numbers";
        return false;
    }
    for (int i = 0; i < kRangeCount; ++i) {
        if (!value[i].is_number()) {
            *error = std::string("converter.") + key + " must hold numbers";
            return false;
        }
        (*out)[i] = value[i].get<double>();
    }
    return true;
}

bool ReadNumber(const nlohmann::json& section, const char* key, double* out, const char* where, std::string* error) {
    if (!section.contains(key)) return true;
    if (!section[key].is_number()) {
        *error = std::string(where) + "." + key + " must be a number";
        return false;
    }
    *out = section[key].get<double>();
    return true;
}

// The negative slope is derived from the scaled positive one, not from kNominalNSlope, so a
// slope_scale entry moves both sides of the center together.
void BuildRanges(std::array<RangeConstants, kRangeCount>* ranges, const std::array<double, kRangeCount>& centerOffset,
                 const std::array<double, kRangeCount>& slopeScale, double asymmetry) {
    for (int r = 0; r < kRangeCount; ++r) {
        double p = kNominalPSlope[r] * slopeScale[r];
        (*ranges)[r] = {p, -p * (1.0 + asymmetry), kNominalCenter + centerOffset[r]};
    }
}

}  // namespace

ConverterConstants NominalConverter() {
    ConverterConstants c;
    for (int r = 0; r < kRangeCount; ++r) {
        c.hs[r] = {kNominalPSlope[r], kNominalNSlope[r], kNominalCenter};
        c.hr[r] = c.hs[r];
    }
    return c;
}

DacConstants NominalDac() { return {{13200.0, 13200.0}, {100.0, 100.0}}; }

// An area that is too short or starts with 0xFF counts as blank: the nominal constants are
// returned before the blank flag is cleared.
StoredConstants ReadStoredConstants(std::span<const uint8_t> area) {
    StoredConstants s;
    s.converter = NominalConverter();
    s.dac = NominalDac();
    if (area.size() < kCalConstantCount * 4 || area[0] == 0xFF) return s;
    s.blank = false;
    std::array<double, kCalConstantCount> f{};
    // The constants are big-endian 32-bit floats packed back to back, so number i starts at byte 4
    // * i.
    for (int i = 0; i < kCalConstantCount; ++i) f[i] = BitsFloat(GetBe32(area.data() + 4 * i));
    for (int r = 0; r < kRangeCount; ++r) {
        // Ranges sit four values apart and the fourth is not read here. Range 1 takes 4, 5 and 6
        // for hs and 20, 21 and 22 for hr.
        s.converter.hs[r] = {f[4 * r], f[4 * r + 1], f[4 * r + 2]};
        s.converter.hr[r] = {f[16 + 4 * r], f[16 + 4 * r + 1], f[16 + 4 * r + 2]};
    }
    // Stored as slope then offset for one output after the other, while DacConstants groups both
    // slopes before both offsets.
    s.dac = {{f[32], f[34]}, {f[33], f[35]}};
    s.tempSlope = f[36];
    s.tempOffset = f[37];
    return s;
}

// The sign is ignored and values snap to the nearest decade by thresholds: 10 gives 0, 1 gives 1,
// 0.1 gives 2 and 0.01 gives 3.
int RangeCodeOf(float rangeValue) {
    float magnitude = std::fabs(rangeValue);
    if (magnitude >= 5.0f || magnitude == 0.0f) return 0;  // 0 selects the widest range
    if (magnitude >= 0.5f) return 1;
    if (magnitude >= 0.05f) return 2;
    return 3;
}

bool IsHighResolution(int resolutionIndex, bool pro) { return pro && resolutionIndex > 8; }

// The raw value is counts times 256, so its low 8 bits are a fraction of a count. NSlope is
// negative, which gives the lower side its sign: 1000 counts below the center on nominal range 0
// is about -0.316 V.
double CalibratedVolts(uint32_t raw, const RangeConstants& stored) {
    double counts = raw / 256.0;
    if (counts >= stored.center) return (counts - stored.center) * stored.pSlope;
    return (stored.center - counts) * stored.nSlope;
}

// The truth is written before the noise section is checked, and hums are appended to those already
// in *out. Pass a fresh scenario and discard it on failure.
bool ParseConverterScenario(const nlohmann::json& bench, ConverterScenario* out, std::string* error) {
    std::array<double, kRangeCount> hsCenter = kHsCenterOffset;
    std::array<double, kRangeCount> hsScale = kHsSlopeScale;
    std::array<double, kRangeCount> hrCenter = kHrCenterOffset;
    std::array<double, kRangeCount> hrScale = kHrSlopeScale;
    double asymmetry = kAsymmetry;
    if (bench.contains("converter")) {
        const nlohmann::json& c = bench["converter"];
        if (!c.is_object()) {
            *error = "converter must be an object";
            return false;
        }
        if (!ReadArray(c, "center_offset", &hsCenter, error) || !ReadArray(c, "slope_scale", &hsScale, error) ||
            !ReadArray(c, "hr_center_offset", &hrCenter, error) || !ReadArray(c, "hr_slope_scale", &hrScale, error) ||
            !ReadNumber(c, "asymmetry", &asymmetry, "converter", error))
            return false;
    }
    BuildRanges(&out->truth.hs, hsCenter, hsScale, asymmetry);
    BuildRanges(&out->truth.hr, hrCenter, hrScale, asymmetry);

    if (bench.contains("noise")) {
        const nlohmann::json& n = bench["noise"];
        if (!n.is_object()) {
            *error = "noise must be an object";
            return false;
        }
        // ReadNumber yields doubles, so the seed passes through one; whole numbers up to 2^53
        // survive exactly.
        double seed = static_cast<double>(out->seed);
        if (!ReadNumber(n, "scale", &out->noiseScale, "noise", error) || !ReadNumber(n, "seed", &seed, "noise", error))
            return false;
        out->seed = static_cast<uint64_t>(seed);
        if (n.contains("hum")) {
            if (!n["hum"].is_array()) {
                *error = "noise.hum must be an array";
                return false;
            }
            for (const nlohmann::json& h : n["hum"]) {
                if (!h.is_object()) {
                    *error = "noise.hum entries must be objects";
                    return false;
                }
                Hum hum;
                // Starting from the Hum's own defaults lets an absent key keep them. An absent
                // setups becomes 0, which Convert treats as no limit.
                double channel = hum.channel, range = hum.rangeCode, resolution = hum.resolution, setups = 0;
                if (!ReadNumber(h, "channel", &channel, "noise.hum", error) ||
                    !ReadNumber(h, "range", &range, "noise.hum", error) ||
                    !ReadNumber(h, "resolution", &resolution, "noise.hum", error) ||
                    !ReadNumber(h, "counts", &hum.counts, "noise.hum", error) ||
                    !ReadNumber(h, "setups", &setups, "noise.hum", error))
                    return false;
                // Checked before the conversion to int, because channel and range index fixed-size
                // arrays. Resolution is merely compared, so one that is never requested just never
                // matches.
                if (channel < 0 || channel >= kAnalogInputs || range < 0 || range >= kRangeCount || setups < 0) {
                    *error = "noise.hum: channel 0-15, range 0-3, setups >= 0";
                    return false;
                }
                hum.channel = static_cast<int>(channel);
                hum.rangeCode = static_cast<int>(range);
                hum.resolution = static_cast<int>(resolution);
                hum.setups = static_cast<uint32_t>(setups);
                out->hums.push_back(hum);
            }
        }
    }
    return true;
}

// The state is seeded from scenario_, since the parameter has been moved from; scenario_ must
// therefore be declared before state_. All channels start as freshly set up, and humSetups_ runs
// parallel to the scenario's hums.
Converter::Converter(ConverterScenario scenario, bool pro)
    : scenario_(std::move(scenario)), pro_(pro), state_(scenario_.seed * 0x9E3779B97F4A7C15ull + 1) {
    freshSetup_.fill(true);
    humSetups_.assign(scenario_.hums.size(), 0);
}

// The inverse of CalibratedVolts, using the true constants. Below zero both volts and nSlope are
// negative, so the quotient is positive and is subtracted: with nominal range 0 constants, -1 V
// lands about 3166.5 counts under the center.
double Converter::TrueCounts(double volts, int rangeCode, bool highResolution) const {
    const RangeConstants& c = highResolution ? scenario_.truth.hr[rangeCode] : scenario_.truth.hs[rangeCode];
    if (volts >= 0.0) return c.center + volts / c.pSlope;
    return c.center - volts / c.nSlope;
}

// Sigma in counts. Index 3 on range 2 gives 0.72 squared times 5, about 2.6; index 0 or below
// takes the fixed streaming figure instead of the power.
double Converter::NoiseSigma(int rangeCode, int resolution) {
    double converter = resolution <= 0 ? kStreamResolutionNoise : std::pow(kNoiseFallPerIndex, resolution - 1);
    return converter * kRangeNoiseGain[rangeCode];
}

// Takes effect at the channel's next conversion, which counts as a new set-up for a hum it matches
// and then clears the flag.
void Converter::SetupChanged(int channel) { freshSetup_[channel] = true; }

double Converter::NextNoise() {
    // Sum of four uniforms: near-normal and bounded (±3.46 sigma), so a healthy unit's
    // peak-to-peak stays predictable.
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) {
        // The SplitMix64 step: the state advances by a fixed amount and the mixing works on a
        // copy, so a draw depends on just the seed and how many draws came before.
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 53 bits over 2^53 give a uniform value from 0 up to but not including 1, which a
        // double holds exactly.
        sum += static_cast<double>(z >> 11) / 9007199254740992.0;
    }
    // Four uniforms have mean 2 and variance 4/12, so this rescales the sum to mean 0 and sigma 1.
    return (sum - 2.0) / std::sqrt(4.0 / 12.0);
}

uint32_t Converter::Convert(int channel, double volts, int rangeCode, int resolution) {
    bool highResolution = IsHighResolution(resolution, pro_);
    // Without pro, indexes above 8 get the noise of index 8, matching IsHighResolution, which
    // keeps such a unit on the hs constants.
    int effective = pro_ ? resolution : (resolution > 8 ? 8 : resolution);
    double counts = TrueCounts(volts, rangeCode, highResolution);
    counts += NoiseSigma(rangeCode, effective) * scenario_.noiseScale * NextNoise();

    // Counted per channel whether or not a hum matches; its parity sets the sign of the hum.
    uint64_t n = conversions_[channel]++;
    for (size_t i = 0; i < scenario_.hums.size(); ++i) {
        const Hum& hum = scenario_.hums[i];
        // Compares the requested resolution, not the limited one used for the noise.
        if (hum.channel != channel || hum.rangeCode != rangeCode || hum.resolution != resolution) continue;
        if (freshSetup_[channel]) ++humSetups_[i];
        // With setups at 2 the hum lasts through the first two matching set-ups and is silent from
        // the third.
        if (hum.setups != 0 && humSetups_[i] > hum.setups) continue;
        // Alternates half above and half below, so counts is the peak-to-peak size: 8 swings
        // between +4 and -4.
        counts += (n % 2 == 0 ? 0.5 : -0.5) * hum.counts;
    }
    // Cleared after the loop so that all hums matching this conversion see the same flag.
    freshSetup_[channel] = false;

    double raw = std::floor(counts * 256.0);
    // Negated so that NaN becomes 0 along with negative values. Both ends are clamped before the
    // cast, which is undefined for a double that does not fit.
    if (!(raw > 0.0)) return 0;
    if (raw > kRawFullScale) return kRawFullScale;
    return static_cast<uint32_t>(raw);
}

// Stored constants choose the code, the true ones decide the volts. Nominally 2 V becomes 2 *
// 13200 + 100 = 26500, which a true slope of 13193 and offset of 103 turn into about 2.0008 V.
// Codes are clamped to 0 to 65535.
void AnalogOutputs::SetVolts(int output, float volts, const DacConstants& stored) {
    double code = std::round(volts * stored.slope[output] + stored.offset[output]);
    SetCode(output, code < 0.0 ? 0u : static_cast<uint32_t>(code > 65535.0 ? 65535.0 : code));
}

// Works back from the code, so it shows rounding and clamping but not the gap between stored and
// true constants.
float AnalogOutputs::ReportedVolts(int output, const DacConstants& stored) const {
    return static_cast<float>((code_[output] - stored.offset[output]) / stored.slope[output]);
}

double AnalogOutputs::TrueVolts(int output) const {
    return (code_[output] - truth_.offset[output]) / truth_.slope[output];
}

bool ParseDacScenario(const nlohmann::json& bench, DacConstants* out, std::string* error) {
    // A healthy unit's outputs, a little off the nominal constants.
    *out = {{13193.0, 13206.0}, {103.0, 97.0}};
    if (!bench.contains("dac")) return true;
    const nlohmann::json& d = bench["dac"];
    // A key that is present replaces the values of both outputs; an absent one keeps the defaults
    // above.
    for (const char* key : {"slope", "offset"}) {
        if (!d.contains(key)) continue;
        const nlohmann::json& v = d[key];
        if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) {
            *error = std::string("dac.") + key + " must be an array of 2 numbers";
            return false;
        }
        std::array<double, 2>& target = std::strcmp(key, "slope") == 0 ? out->slope : out->offset;
        target = {v[0].get<double>(), v[1].get<double>()};
    }
    // TrueVolts divides by these slopes.
    if (out->slope[0] == 0.0 || out->slope[1] == 0.0) {
        *error = "dac.slope must not be 0";
        return false;
    }
    return true;
}

}  // namespace sim
