/*
 * Works out on demand what the test jig puts in front of the unit, from one JigScenario.
 * ParseJigScenario starts from a healthy jig and overlays what the bench section gives; a Jig
 * keeps its own copy and answers from that. The source level read through the UnitOutputs
 * callbacks passes SourceVolts, then ChainVolts, where a digital line picks the path, and ends on
 * input 8. Chip bytes and real part values are held apart, so a blank chip does not change the
 * voltages. A detached jig wires nothing, gives 0 V and leaves the bus unanswered.
 */
#include "sim/physics/jig.h"

#include <algorithm>
#include <cstring>

#include "sim/unit/register_space.h"

namespace sim {

namespace {

bool ReadNumber(const nlohmann::json& section, const char* key, double* out, std::string* error) {
    // A missing key leaves *out alone, so the caller's default stands. This test must come first,
    // because operator[] on a const JSON object needs the key to exist.
    if (!section.contains(key)) return true;
    if (!section[key].is_number()) {
        *error = std::string("jig.") + key + " must be a number";
        return false;
    }
    *out = section[key].get<double>();
    return true;
}

// The jig's sensor gives 10 mV per degree Fahrenheit.
double TemperatureSensorVolts(double kelvin) { return ((kelvin - 273.15) * 9.0 / 5.0 + 32.0) / 100.0; }

}  // namespace

std::array<uint8_t, 32> JigMemory(uint8_t code, uint16_t type, const std::array<float, 6>& values) {
    std::array<uint8_t, 32> memory{};
    memory[1] = code;
    memory[2] = static_cast<uint8_t>(type >> 8);
    memory[3] = static_cast<uint8_t>(type);
    // Word positions in the chip, four bytes each: values 0-2 go to bytes 4-15 and values 3-5 to
    // bytes 20-31. Byte 0 and word 4 (bytes 16-19) stay zero.
    static constexpr int kWords[6] = {1, 2, 3, 5, 6, 7};
    for (int i = 0; i < 6; ++i) PutBe32(memory.data() + 4 * kWords[i], FloatBits(values[i]));
    return memory;
}

bool ParseJigScenario(const nlohmann::json& bench, JigScenario* out, std::string* error) {
    uint8_t code = 5;
    uint16_t type = 6;
    std::array<float, 6> values = kDefaultJigValues;
    // The defaults go in before the section is looked at, so a bench without "jig" still gets a
    // complete scenario.
    out->memory = JigMemory(code, type, values);
    out->parts = values;
    out->codeLines = code;
    if (!bench.contains("jig")) return true;
    const nlohmann::json& j = bench["jig"];
    if (!j.is_object()) {
        *error = "jig must be an object";
        return false;
    }
    if (j.contains("attached")) {
        if (!j["attached"].is_boolean()) {
            *error = "jig.attached must be true or false";
            return false;
        }
        out->attached = j["attached"].get<bool>();
    }
    double codeValue = code, typeValue = type, linesValue = -1;
    if (!ReadNumber(j, "code", &codeValue, error) || !ReadNumber(j, "type", &typeValue, error) ||
        !ReadNumber(j, "code_lines", &linesValue, error))
        return false;
    if (codeValue < 0 || codeValue > 255 || typeValue < 0 || typeValue > 65535 || linesValue > 31) {
        *error = "jig.code is 0-255, jig.type 0-65535, jig.code_lines 0-31";
        return false;
    }
    if (j.contains("values")) {
        const nlohmann::json& v = j["values"];
        if (!v.is_array() || v.size() != 6) {
            *error = "jig.values must be an array of 6 numbers";
            return false;
        }
        for (int i = 0; i < 6; ++i) {
            if (!v[i].is_number()) {
                *error = "jig.values must hold numbers";
                return false;
            }
            values[i] = v[i].get<float>();
        }
    }
    out->memory = JigMemory(static_cast<uint8_t>(codeValue), static_cast<uint16_t>(typeValue), values);
    out->parts = values;
    if (j.contains("memory_fill")) {
        // A blank or unreadable chip: every byte the same.
        if (!j["memory_fill"].is_number_integer() || j["memory_fill"].get<int>() < 0 ||
            j["memory_fill"].get<int>() > 255) {
            *error = "jig.memory_fill must be a byte";
            return false;
        }
        // Only the chip's bytes are overwritten; parts keeps the values, so the voltages stay
        // those of the real parts.
        out->memory.fill(static_cast<uint8_t>(j["memory_fill"].get<int>()));
    }
    // Without code_lines the wired code follows the chip's code byte, cut to five lines: code 37
    // gives 5. This has to come after memory_fill, so that a chip filled with 255 gives 31, with
    // no line grounded.
    out->codeLines = linesValue >= 0 ? static_cast<int>(linesValue) : (out->memory[1] & 0x1F);
    // The chain stops at the first value that is not a number; the ones before it are already
    // stored in out.
    return ReadNumber(j, "supply_v", &out->supplyVolts, error) && ReadNumber(j, "supply_a", &out->supplyAmps, error) &&
           ReadNumber(j, "vm_plus", &out->vmPlus, error) && ReadNumber(j, "vm_minus", &out->vmMinus, error) &&
           ReadNumber(j, "temperature_k", &out->temperatureK, error) &&
           ReadNumber(j, "source_gain", &out->sourceGain, error) &&
           ReadNumber(j, "source_offset_v", &out->sourceOffset, error) &&
           ReadNumber(j, "source_limit_v", &out->sourceLimit, error) &&
           ReadNumber(j, "direct_gain", &out->directGain, error) &&
           ReadNumber(j, "attenuation", &out->attenuation, error) &&
           ReadNumber(j, "chain_offset_v", &out->chainOffset, error);
}

Jig::Jig(const JigScenario& scenario, UnitOutputs outputs) : scenario_(scenario), outputs_(std::move(outputs)) {}

LineWiring Jig::Wiring() const {
    LineWiring w;
    if (!scenario_.attached) return w;
    for (int bit = 0; bit < 5; ++bit)
        if (!(scenario_.codeLines >> bit & 1)) w.grounded.push_back(bit);
    // EIO0-1, 2-3, 4-5 and CIO0-1, 2-3 are looped in pairs, the three MIO lines joined,
    // EIO7 tied low, EIO6 left open.
    w.joined = {{8, 9}, {10, 11}, {12, 13}, {16, 17}, {18, 19}, {20, 21, 22}};
    w.grounded.push_back(15);
    return w;
}

double Jig::SourceVolts() const {
    if (!scenario_.attached) return 0.0;
    double v = scenario_.sourceGain * Drive() + scenario_.sourceOffset;
    // The limit acts on the true volts, after gain and offset: with the defaults, 12 V asked for
    // gives 10.5 V.
    return std::clamp(v, -scenario_.sourceLimit, scenario_.sourceLimit);
}

double Jig::ChainVolts() const {
    if (!scenario_.attached) return 0.0;
    bool direct = outputs_.lineLevel(kChainPathLine);
    // The offset is added behind the path and so is not attenuated. With the defaults, 10 V of
    // source gives 10 V direct and 0.5 V attenuated.
    return SourceVolts() * (direct ? scenario_.directGain : scenario_.attenuation) + scenario_.chainOffset;
}

// Channel must be 0-15, the size of extra_. An empty function brings the built-in voltage back,
// since InputVolts tests it before calling.
void Jig::Wire(int channel, std::function<double()> volts) { extra_[channel] = std::move(volts); }

double Jig::InputVolts(int channel) const {
    if (!scenario_.attached) return 0.0;
    if (extra_[channel]) return extra_[channel]();
    const std::array<float, 6>& values = scenario_.parts;
    switch (channel) {
        case 0: return outputs_.dacVolts(0);
        case 1: return outputs_.dacVolts(1);
        // 296.5 K is 74.03 degrees Fahrenheit, which gives 0.7403 V.
        case 5: return TemperatureSensorVolts(scenario_.temperatureK);
        case 6: return scenario_.supplyVolts;
        case 7: return scenario_.supplyVolts - scenario_.supplyAmps * values[4];
        // The supply less the drop its current makes across values[4]: 5.02 V - 0.18 A * 0.1 =
        // 5.002 V.
        case 8: return ChainVolts();
        // Here and on input 13 the part value is a divider ratio: 12.40 V / 3 gives about 4.13 V
        // on 13. A ratio of zero reads as 0 V instead of dividing by it.
        case 12: return values[1] != 0.0f ? scenario_.vmMinus / values[1] : 0.0;
        case 13: return values[0] != 0.0f ? scenario_.vmPlus / values[0] : 0.0;
        default: return 0.0;  // AIN2, AIN3, AIN9 and AIN15 at ground; nothing else wired yet
    }
}

bool Jig::BusRead(int dataLine, int clockLine, uint8_t busAddress, uint8_t memoryAddress, uint8_t* out,
                  int count) const {
    if (!scenario_.attached || dataLine != kJigMemoryDataLine || clockLine != kJigMemoryClockLine ||
        busAddress != kJigMemoryBusAddress)
        return false;
    // Addresses wrap at the end of the chip: four bytes from address 30 are bytes 30, 31, 0 and 1.
    for (int i = 0; i < count; ++i) out[i] = scenario_.memory[(memoryAddress + i) % scenario_.memory.size()];
    return true;
}

}  // namespace sim
