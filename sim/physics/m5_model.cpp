/*
 * Simulates eight analog inputs that all see analog output 0, with gains and offsets slightly off
 * nominal for a calibration to find. A write of volts or of a code ends in SetCode; reading an
 * input turns that code into true volts with the M5Physics constants, then into counts for the
 * input's selected range, and adds noise. The unit itself converts with the nominal constants, and
 * the gap between the two is the error to be measured. SetCode also copies the code into the
 * device's registers, from which M5OutputVolts works out the bench meter's reading.
 */
#include "sim/physics/m5_model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "sim/unit/device.h"
#include "sim/unit/feature.h"

namespace sim {
namespace {

constexpr uint16_t kDac0Volts = 1000;
constexpr uint16_t kDac0Code = 51000;
constexpr uint16_t kRangeBase = 40000;
constexpr uint16_t kBinaryBase = 50000;
constexpr uint16_t kCaptureBase = 50100;

// Indexed by the range number that is written to the range registers, 0 to 10.
constexpr std::array<double, kM5Ranges> kFullScale = {40.0,  20.0,   10.0,    5.0,   2.5, 1.25,
                                                      0.625, 0.3125, 0.15625, 0.078, 0.04};

const nlohmann::json* Member(const nlohmann::json& j, const char* name) {
    // A null section has no members, so every setting then keeps its default.
    if (!j.is_object()) return nullptr;
    auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
}

bool Number(const nlohmann::json& j, const char* name, double* value, std::string* error) {
    const nlohmann::json* m = Member(j, name);
    if (!m) return true;
    if (!m->is_number()) {
        if (error) *error = std::string("m5_analog.") + name + " must be a number";
        return false;
    }
    *value = m->get<double>();
    return true;
}

class M5Analog : public Feature {
public:
    // Starts at the code for a nominal 0 V, matching volts_. With the default errors the true
    // output is then about -1.9 mV, because the real zero lies at code 32774.
    M5Analog(Device& device, const M5Physics& physics) : device_(device), physics_(physics), rng_(physics.seed) {
        range_.fill(0);
        SetCode(static_cast<uint32_t>(kM5NominalDacOffset));
    }

    std::vector<RegisterSpan> Registers() const override {
        // Spans include their last register. Every value is 32 bits wide and takes two registers,
        // so eight inputs fill 16, as in 40000-40015.
        return {{kDac0Volts, kDac0Volts + 1},
                {kDac0Code, kDac0Code + 1},
                {kRangeBase, kRangeBase + 2 * kM5Inputs - 1},
                {kBinaryBase, kBinaryBase + 2 * kM5Inputs - 1},
                {kCaptureBase, kCaptureBase + 2 * kM5Inputs - 1}};
    }

    int32_t Read(uint16_t address, std::span<uint16_t> out) override {
        // Only whole values can be read: all the blocks start at even addresses, so an odd address
        // or length would split one.
        if (out.size() % 2 != 0 || address % 2 != 0) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        // One read may cover several values but not a gap between blocks; on reaching one it
        // fails, with the earlier values already in out.
        for (size_t k = 0; k < out.size(); k += 2, address += 2) {
            uint32_t bits = 0;
            if (address == kDac0Volts) {
                bits = FloatBits(volts_);
            } else if (address == kDac0Code) {
                bits = code_;
            } else if (address >= kRangeBase && address < kRangeBase + 2 * kM5Inputs) {
                bits = FloatBits(static_cast<float>(range_[(address - kRangeBase) / 2]));
            } else if (address >= kBinaryBase && address < kBinaryBase + 2 * kM5Inputs) {
                // The reading is made at this moment, so each read of an input draws fresh noise.
                // The capture block below does the same.
                bits = Raw((address - kBinaryBase) / 2);
            } else if (address >= kCaptureBase && address < kCaptureBase + 2 * kM5Inputs) {
                bits = Raw((address - kCaptureBase) / 2);
            } else {
                return CVM_ERR_ADDRESS_OUT_OF_RANGE;
            }
            // High word first, the order in which Write puts a value together.
            out[k] = uint16_t(bits >> 16);
            out[k + 1] = uint16_t(bits);
        }
        return 0;
    }

    int32_t Write(uint16_t address, std::span<const uint16_t> values) override {
        // A write sets exactly one value, unlike a read.
        if (values.size() != 2) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        uint32_t bits = (uint32_t(values[0]) << 16) | values[1];
        if (address == kDac0Volts) {
            // The unit turns volts into a code with its nominal constants.
            float v = BitsFloat(bits);
            // 5 V becomes code 48372, which the true constants (default errors) turn into about
            // 4.924 V.
            double code = std::round(v * kM5NominalDacSlope + kM5NominalDacOffset);
            // Clamped while still a double, since converting a negative number to unsigned would
            // be undefined. 10.5 V works out as 65536 and stops at 65535.
            SetCode(static_cast<uint32_t>(std::clamp(code, 0.0, 65535.0)));
            // Reads back as the volts asked for, even where the code was clamped.
            volts_ = v;
            return 0;
        }
        if (address == kDac0Code) {
            SetCode(std::min<uint32_t>(bits, 65535));
            // Nominal volts for the code, as the unit believes them, not the true output.
            volts_ = static_cast<float>((code_ - kM5NominalDacOffset) / kM5NominalDacSlope);
            return 0;
        }
        if (address >= kRangeBase && address < kRangeBase + 2 * kM5Inputs && address % 2 == 0) {
            double index = std::round(BitsFloat(bits));
            // Written as a negation so that NaN, which fails every comparison, is refused too.
            // Rounding comes first: 2.4 selects range 2.
            if (!(index >= 0 && index < kM5Ranges)) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
            range_[(address - kRangeBase) / 2] = static_cast<int>(index);
            return 0;
        }
        // Reached by the input readings, and by odd addresses within the writable blocks.
        return CVM_ERR_READ_ONLY;
    }

private:
    void SetCode(uint32_t code) {
        code_ = code;
        // Mirrored into the plain store so the bench meter can see the output.
        device_.Registers().SetU32(kDac0Code, code);
    }

    uint32_t Raw(int input) {
        // Converts through the true constants both ways: code to volts on the output, then volts
        // to counts on the input.
        double counts = physics_.InputCounts(input, range_[input], physics_.DacVolts(code_));
        // At zero noise the generator is not touched and readings repeat exactly.
        if (physics_.noiseCounts > 0) counts += noise_(rng_) * physics_.noiseCounts;
        // The top is 65535 + 255/256, so that times 256 it gives 16777215, the largest 24-bit
        // number. Clamping after the noise keeps a reading at the rail within range.
        counts = std::clamp(counts, 0.0, 65535.99609375);
        return static_cast<uint32_t>(counts * 256.0);
    }

    Device& device_;
    M5Physics physics_;
    std::mt19937 rng_;
    std::normal_distribution<double> noise_{0.0, 1.0};
    std::array<int, kM5Inputs> range_{};
    uint32_t code_ = 0;
    float volts_ = 0;
};

}  // namespace

int32_t ParseM5Physics(const nlohmann::json& config, M5Physics* out, std::string* error) {
    if (!config.is_null() && !config.is_object()) {
        if (error) *error = "m5_analog must be an object";
        return 1;
    }
    // Built up in a local and copied out at the end, so a refused section leaves *out unchanged.
    M5Physics p;
    p.fullScale = kFullScale;
    double gain = 0.03, gainStep = 0.002, centerShift = 45.0, dacGain = 0.015, dacShift = 6.0, noise = 0.3;
    double seed = 1;
    if (!Number(config, "gain_error", &gain, error) || !Number(config, "gain_error_step", &gainStep, error) ||
        !Number(config, "center_shift", &centerShift, error) || !Number(config, "dac_gain_error", &dacGain, error) ||
        !Number(config, "dac_offset_shift", &dacShift, error) || !Number(config, "noise_counts", &noise, error) ||
        !Number(config, "seed", &seed, error)) {
        return 1;
    }
    // A faulty input: the gain error of one input on every range, added to its own.
    double faultyInput = -1, faultyGain = 0;
    if (!Number(config, "faulty_input", &faultyInput, error) ||
        !Number(config, "faulty_gain_error", &faultyGain, error)) {
        return 1;
    }
    // -1 stands for no faulty input. Requiring a whole number matters because the loop below
    // compares it with the input index for equality.
    if (faultyInput != -1 && (faultyInput < 0 || faultyInput >= kM5Inputs || std::floor(faultyInput) != faultyInput)) {
        if (error) *error = "m5_analog.faulty_input must be an input from 0 to 7";
        return 1;
    }
    // The bound on the output's gain error keeps dacSlope between half and one and a half times
    // nominal, so DacVolts cannot divide by zero.
    if (std::fabs(gain) >= 0.5 || std::fabs(dacGain) >= 0.5 || std::fabs(faultyGain) >= 0.5 || noise < 0) {
        if (error) *error = "m5_analog: gain errors must stay below 50 % and noise must not be negative";
        return 1;
    }
    // Each input and range a little different, so a record copied to the wrong place shows.
    for (int i = 0; i < kM5Inputs; ++i) {
        // With the default shift, input 0 centers at 32813 and input 7 at 32764.
        p.center[i] = 32768.0 + centerShift - 7.0 * i;
        for (int j = 0; j < kM5Ranges; ++j) {
            // With the defaults, input 2 on range 3 gets 0.03 + 0.004 - 0.003 = 0.031, a slope 3.1
            // % above 5 V / 32768.
            double error_ = gain + gainStep * i - 0.001 * j + (i == faultyInput ? faultyGain : 0.0);
            p.slope[i][j] = p.fullScale[j] / 32768.0 * (1.0 + error_);
        }
    }
    p.dacSlope = kM5NominalDacSlope * (1.0 + dacGain);
    p.dacOffset = kM5NominalDacOffset + dacShift;
    p.noiseCounts = noise;
    p.seed = static_cast<uint32_t>(seed);
    *out = p;
    return 0;
}

double M5OutputVolts(Device& device) {
    static const nlohmann::json kNone;
    auto lock = device.Lock();
    const auto& features = device.scenario().features;
    auto it = features.find("m5_analog");
    M5Physics physics;
    std::string error;
    // Parses the section afresh on each call. The feature gets its constants from the same parser,
    // so for the same section meter and inputs agree on the voltage; noise does not enter here.
    if (ParseM5Physics(it != features.end() ? *it : kNone, &physics, &error) != 0) return 0.0;
    // Reads the copy SetCode leaves in the registers; without it the meter would not follow the
    // output.
    return physics.DacVolts(device.Registers().U32(kDac0Code));
}

std::unique_ptr<Feature> MakeM5AnalogFeature(FeatureEnv& env) {
    if (!env.device.facts().hasM5Analog) return nullptr;
    M5Physics physics;
    std::string error;
    // A bad section was refused when the scenario was read; fall back to the defaults here.
    if (ParseM5Physics(env.config, &physics, &error) != 0) ParseM5Physics(nlohmann::json(), &physics, &error);
    return std::make_unique<M5Analog>(env.device, physics);
}

}  // namespace sim
