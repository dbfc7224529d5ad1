/*
 * Turns a scenario's "meter" section into noise, offset and seed, and builds from them the
 * function that gives the bench meter its volts. A reading takes the volts at the point the
 * device's facts name, adds the offset, then adds Gaussian noise. The checking, wiring and
 * one-argument paths go through the same parser, so they agree on what is malformed.
 */
#include "sim/meter/meter_leads.h"

#include <memory>
#include <mutex>
#include <random>

#include "sim/meter/bench_meter.h"
#include "sim/physics/bench.h"
#include "sim/physics/m5_model.h"
#include "sim/unit/device.h"

namespace sim {

// Values collect in a local copy and reach *out on success, so a failed parse leaves the caller's
// struct as it was.
int32_t ParseMeterLeads(const nlohmann::json& section, MeterLeadsScenario* out, std::string* error) {
    MeterLeadsScenario s;
    if (section.is_null()) {
        *out = s;
        return 0;
    }
    if (!section.is_object()) {
        if (error) *error = "meter must be an object";
        return 1;
    }
    for (auto [key, target] : {std::pair{"noise_v", &s.noiseVolts}, std::pair{"offset_v", &s.offsetVolts}}) {
        if (!section.contains(key)) continue;
        if (!section[key].is_number()) {
            if (error) *error = std::string("meter.") + key + " must be a number";
            return 1;
        }
        *target = section[key].get<double>();
    }
    if (section.contains("seed")) {
        // A parsed 11 is held as an unsigned number and passes; -1 and 11.0 are not and are
        // refused.
        if (!section["seed"].is_number_unsigned()) {
            if (error) *error = "meter.seed must be a whole number";
            return 1;
        }
        s.seed = section["seed"].get<uint32_t>();
    }
    if (s.noiseVolts < 0) {
        if (error) *error = "meter.noise_v must not be negative";
        return 1;
    }
    *out = s;
    return 0;
}

namespace {

// The analog-output case returns before the lock is taken here. On the other path the lock is held
// until ChainVolts has been read, and a device without a bench reads 0 V.
double UnitVolts(Device& device) {
    if (device.facts().meterLeads == MeterLeadsOn::AnalogOutput0) return M5OutputVolts(device);
    auto lock = device.Lock();
    Bench* bench = FindBench(device);
    return bench ? bench->jig().ChainVolts() : 0.0;
}

}  // namespace

VoltageSource MeterLeads(Device& device, const MeterLeadsScenario& scenario) {
    struct Noise {
        std::mutex mutex;
        std::mt19937 rng;
        std::normal_distribution<double> normal{0.0, 1.0};
    };
    // std::function needs a copyable callable and a mutex is not one, so the generator sits behind
    // a shared pointer. Copies of the source then draw from one sequence.
    auto noise = std::make_shared<Noise>();
    noise->rng.seed(scenario.seed);
    return [&device, scenario, noise](double) {
        double volts = UnitVolts(device) + scenario.offsetVolts;
        // At zero noise the generator is left alone and the reading is exact. With 2e-6, a draw of
        // 1.5 adds 3 microvolts.
        if (scenario.noiseVolts > 0) {
            std::lock_guard lock(noise->mutex);
            volts += scenario.noiseVolts * noise->normal(noise->rng);
        }
        return volts;
    };
}

namespace {
const nlohmann::json& MeterSection(const Device& device) {
    // Static, because the function returns a reference that must outlive the call.
    static const nlohmann::json kNone;
    const auto& features = device.scenario().features;
    auto it = features.find("meter");
    return it != features.end() ? *it : kNone;
}
}  // namespace

VoltageSource MeterLeads(Device& device) {
    MeterLeadsScenario scenario;
    std::string error;
    // A malformed section falls back to a healthy meter; WireMeterLeads reports it.
    ParseMeterLeads(MeterSection(device), &scenario, &error);
    return MeterLeads(device, scenario);
}

int32_t CheckCalibrationSections(const nlohmann::json& features, std::string* error) {
    static const nlohmann::json kNone;
    auto section = [&](const char* name) -> const nlohmann::json& {
        auto it = features.find(name);
        return it != features.end() ? *it : kNone;
    };
    MeterLeadsScenario leads;
    M5Physics physics;
    if (ParseMeterLeads(section("meter"), &leads, error) != 0) return 1;
    return ParseM5Physics(section("m5_analog"), &physics, error);
}

int32_t WireMeterLeads(BenchMeter& meter, Device& device, std::string* error) {
    const nlohmann::json& section = MeterSection(device);
    MeterLeadsScenario scenario;
    // Parsed before the volts/script test, so a bad noise_v is reported even when the meter keeps
    // its own source.
    if (ParseMeterLeads(section, &scenario, error) != 0) return 1;
    if (section.is_object() && (section.contains("volts") || section.contains("script"))) return 0;
    meter.SetSource(MeterLeads(device, scenario));
    return 0;
}

}  // namespace sim
