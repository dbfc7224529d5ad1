// The unit's analog and digital front end together with the jig in front of it, as one
// feature ("bench" in the scenario's features): the converter reads the volts the jig puts on
// each input, the jig's chain path follows FIO5, its loop-backs see the unit's outputs, and
// streams sample the same inputs on the bench clock.
#pragma once

#include <memory>

#include "sim/physics/analog.h"
#include "sim/physics/digital.h"
#include "sim/physics/jig.h"
#include "sim/unit/feature.h"
#include "sim/unit/stream.h"

namespace sim {

namespace reg {
constexpr uint16_t kAinVolts = 0;      // AINn float32 at 2n
constexpr uint16_t kDacVolts = 1000;   // DAC0, DAC1 float32
constexpr uint16_t kDioLine = 2000;    // DIO0-22
constexpr uint16_t kPortState = 2500;  // FIO, EIO, CIO, MIO
constexpr uint16_t kPortDirection = 2600;
constexpr uint16_t kPortMask = 2700;
constexpr uint16_t kBusSetup = 5100;            // 11 registers, the last starts the transaction
constexpr uint16_t kBusSend = 5120;             // 16 registers of bytes to send
constexpr uint16_t kBusReceive = 5160;          // 16 registers of bytes received
constexpr uint16_t kSourceDrive = 30014;        // float32, the jig's programmable source (plain store)
constexpr uint16_t kAinRange = 40000;           // float32 at 40000 + 2n
constexpr uint16_t kAinNegative = 41000;        // uint16 at 41000 + n
constexpr uint16_t kAinResolution = 41500;      // uint16 at 41500 + n
constexpr uint16_t kAinSettling = 42000;        // float32 at 42000 + 2n
constexpr uint16_t kAinRaw = 50000;             // uint32 at 50000 + 2n
constexpr uint16_t kDacCode = 51000;            // uint32 DAC0, DAC1
constexpr uint16_t kDeviceTemperature = 60052;  // float32, kelvin
}  // namespace reg

struct InputSetup {
    float range = 10.0f;
    uint16_t resolution = 0;
    float settling = 0.0f;
    uint16_t negative = kSingleEndedNegative;
};

class Bench {
public:
    virtual ~Bench() = default;
    virtual Jig& jig() = 0;
    virtual DigitalLines& lines() = 0;
    virtual AnalogOutputs& outputs() = 0;
    virtual Converter& converter() = 0;
    virtual const InputSetup& Setup(int channel) const = 0;
    // The differential or single-ended volts an input sees at its set-up.
    virtual double InputVolts(int channel) const = 0;
    // One conversion as the firmware reports it: raw, and volts with the stored constants.
    virtual uint32_t ConvertRaw(int channel) = 0;
    virtual float ConvertVolts(int channel) = 0;
};

// The bench of a device, the feature found through the device (Device::Find), or nullptr when
// it has none (an M5, or "bench": {"off": true}). Hold the device's lock (Device::Lock) while
// using it.
Bench* FindBench(Device& device);

std::unique_ptr<Feature> MakeBenchFeature(FeatureEnv& env);

}  // namespace sim
