/*
 * Builds one simulated front end from a scenario section and serves it through a register map. The
 * factory at the bottom parses the section, passes the parsed values through the lot and
 * constructs the feature, or refuses with the first parse error. A register request is matched to
 * a single address block and handed to the converter, outputs, digital lines, bus buffers or
 * per-input set-up. A volts reading takes the input's true volts, converts them to a raw count and
 * turns that back into volts with the constants stored in flash. Streams sample through the same
 * path.
 */
#include "sim/physics/bench.h"

#include "sim/physics/lot.h"
#include "sim/unit/device.h"
#include "sim/unit/register_space.h"

namespace sim {

namespace {

// A missing section or key keeps the default already in the struct. A value of the wrong type
// stops the loop with earlier fields already written, so the struct must not be used after a false
// return; the factory then drops it.
bool ReadSources(const nlohmann::json& bench, UnitSources* out, std::string* error) {
    if (!bench.contains("unit")) return true;
    const nlohmann::json& u = bench["unit"];
    if (!u.is_object()) {
        *error = "unit must be an object";
        return false;
    }
    struct Field {
        const char* key;
        double* value;
    };
    // Pairs each JSON key with a pointer into the caller's struct, so one loop does both the type
    // check and the store.
    for (Field f : {Field{"i10_a", &out->current10uA}, Field{"i200_a", &out->current200uA},
                    Field{"bias_a", &out->biasCurrent}, Field{"temperature_k", &out->temperatureK}}) {
        if (!u.contains(f.key)) continue;
        if (!u[f.key].is_number()) {
            *error = std::string("unit.") + f.key + " must be a number";
            return false;
        }
        *f.value = u[f.key].get<double>();
    }
    return true;
}

// The whole span must fit between the two inclusive ends. For the block 0 to 31, address 30 with
// count 2 ends at 31 and passes, while address 31 with count 2 ends at 32 and fails. The sum is
// done in size_t, so it does not wrap at 65535. Read and Write turn away a count of 0 first,
// because the subtraction would then give the address before the start.
bool Within(uint16_t address, size_t count, uint16_t first, uint16_t last) {
    return address >= first && address + count - 1 <= last;
}

// The device reaches this object as a Feature, by register address, and simulator code reaches it
// as a Bench through FindBench. Both work on the same members, so a set-up written through
// registers also changes what a direct ConvertVolts call returns.
class BenchFeature : public Feature, public Bench {
public:
    // The jig and the streamer get callbacks that capture this, so the object must stay at one
    // address; the factory creates it on the heap. The stream callback halves a register address
    // to find the channel: address 6 samples input 3.
    BenchFeature(Device& device, const ConverterScenario& converter, const DacConstants& dac, const JigScenario& jig,
                 const LineWiring& faults, const StreamScenario& stream, const UnitSources& sources)
        : device_(device),
          converter_(converter, device.pro()),
          outputs_(dac),
          jig_(jig, UnitOutputs{[this](int n) { return outputs_.TrueVolts(n); },
                                [this](int line) { return lines_->Level(line); },
                                [this] { return device_.Registers().Float(reg::kSourceDrive); }}),
          sources_(sources),
          streamer_(stream, device.Clock(), [this](uint16_t address) { return ConvertVolts(address / 2); }) {
        // Built in the body because the wiring comes from jig_, which is declared, and so
        // constructed, after lines_. The pointer is null until here, so the jig's line callback
        // must not run earlier.
        lines_ = std::make_unique<DigitalLines>(jig_.Wiring(), faults);
        const std::array<float, 6>& parts = jig.parts;
        // These inputs see a unit current across a jig part, V = I × R: 199.3 µA through 1000 ohms
        // would give 0.1993 V. The resistance is copied into the lambda because parts refers to a
        // constructor argument, while the current is read from sources_ at each call.
        jig_.Wire(10, [this, r = double(parts[3])] { return sources_.current10uA * r; });
        jig_.Wire(11, [this, r = double(parts[2])] { return sources_.current200uA * r; });
        jig_.Wire(4, [this, r = double(parts[5])] { return sources_.biasCurrent * r; });
    }

    // --- Bench ---
    Jig& jig() override { return jig_; }
    DigitalLines& lines() override { return *lines_; }
    AnalogOutputs& outputs() override { return outputs_; }
    Converter& converter() override { return converter_; }
    const InputSetup& Setup(int channel) const override { return setup_[channel]; }

    // Both sides go through GroundVolts, so channel 14 works as a negative input too. With 2.5 V
    // on the input and 2.0 V on its negative channel the result is 0.5 V.
    double InputVolts(int channel) const override {
        const InputSetup& s = setup_[channel];
        double positive = GroundVolts(channel);
        if (s.negative >= kAnalogInputs) return positive;  // 199 and anything unknown: single-ended
        return positive - GroundVolts(s.negative);
    }

    // Runs a new conversion at each call, so a raw reading and a volts reading of one input are
    // separate noisy samples and need not agree exactly.
    uint32_t ConvertRaw(int channel) override {
        const InputSetup& s = setup_[channel];
        return converter_.Convert(channel, InputVolts(channel), RangeCodeOf(s.range), s.resolution);
    }

    // The count is made by the converter with its true constants but decoded with the stored ones,
    // so any difference between the two appears as a calibration error in the result. The
    // resolution picks the hr or hs table and the range picks the entry within it.
    float ConvertVolts(int channel) override {
        const InputSetup& s = setup_[channel];
        int range = RangeCodeOf(s.range);
        uint32_t raw = converter_.Convert(channel, InputVolts(channel), range, s.resolution);
        StoredConstants stored = Stored();
        const RangeConstants& c =
            IsHighResolution(s.resolution, device_.pro()) ? stored.converter.hr[range] : stored.converter.hs[range];
        return static_cast<float>(CalibratedVolts(raw, c));
    }

    // --- Feature ---
    std::vector<RegisterSpan> Registers() const override {
        // Each pair is a first and last address, both inclusive. The last addresses are repeated
        // as literals in Read and Write, so a changed block must be changed in all three.
        // kSourceDrive is absent because the jig callback reads it from the device's register
        // store.
        return {{reg::kAinVolts, 31},        {reg::kDacVolts, 1003},
                {reg::kDioLine, 2022},       {reg::kPortState, 2503},
                {reg::kPortDirection, 2603}, {reg::kPortMask, 2703},
                {reg::kBusSetup, 5110},      {reg::kBusSend, 5135},
                {reg::kBusReceive, 5175},    {reg::kAinRange, 40031},
                {reg::kAinNegative, 41015},  {reg::kAinResolution, 41515},
                {reg::kAinSettling, 42031},  {reg::kAinRaw, 50031},
                {reg::kDacCode, 51003},      {reg::kDeviceTemperature, 60053}};
    }

    // A request must lie inside one block; one that spans two blocks is refused even if both are
    // readable. The temperature is stricter still and needs its exact address and two registers.
    int32_t Read(uint16_t address, std::span<uint16_t> out) override {
        size_t n = out.size();
        if (n == 0) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        // Reading is not passive: each input covered is converted once. Four registers from
        // address 6 convert inputs 3 and 4.
        if (Within(address, n, reg::kAinVolts, 31))
            return Pairs(address, out, [this](int i) { return FloatBits(ConvertVolts(i)); });
        if (Within(address, n, reg::kAinRaw, 50031))
            return Pairs(address - reg::kAinRaw, out, [this](int i) { return ConvertRaw(i); });
        if (Within(address, n, reg::kDacVolts, 1003)) {
            DacConstants dac = Stored().dac;
            return Pairs(address - reg::kDacVolts, out,
                         [&](int i) { return FloatBits(outputs_.ReportedVolts(i, dac)); });
        }
        if (Within(address, n, reg::kDacCode, 51003))
            return Pairs(address - reg::kDacCode, out, [this](int i) { return outputs_.Code(i); });
        if (Within(address, n, reg::kDioLine, 2022)) {
            for (size_t i = 0; i < n; ++i) out[i] = lines_->Level(address - reg::kDioLine + int(i)) ? 1 : 0;
            return 0;
        }
        if (Within(address, n, reg::kPortState, 2503))
            return Ports(address - reg::kPortState, out, &DigitalLines::PortState);
        if (Within(address, n, reg::kPortDirection, 2603))
            return Ports(address - reg::kPortDirection, out, &DigitalLines::PortDirection);
        if (Within(address, n, reg::kPortMask, 2703))
            return Ports(address - reg::kPortMask, out, &DigitalLines::PortMask);
        if (Within(address, n, reg::kBusSetup, 5110)) {
            for (size_t i = 0; i < n; ++i) out[i] = busSetup_[address - reg::kBusSetup + i];
            return 0;
        }
        if (Within(address, n, reg::kBusSend, 5135)) {
            // Each register holds two bytes, so register 5122 starts at byte 4 of the buffer.
            BytesToWords(busSend_.data() + 2 * (address - reg::kBusSend), out);
            return 0;
        }
        if (Within(address, n, reg::kBusReceive, 5175)) {
            BytesToWords(busReceive_.data() + 2 * (address - reg::kBusReceive), out);
            return 0;
        }
        if (address == reg::kDeviceTemperature && n == 2) return Word32(out, FloatBits(DeviceTemperature()));
        if (Within(address, n, reg::kAinRange, 40031))
            return Pairs(address - reg::kAinRange, out, [this](int i) { return FloatBits(setup_[i].range); });
        if (Within(address, n, reg::kAinSettling, 42031))
            return Pairs(address - reg::kAinSettling, out, [this](int i) { return FloatBits(setup_[i].settling); });
        if (Within(address, n, reg::kAinNegative, 41015)) {
            for (size_t i = 0; i < n; ++i) out[i] = setup_[address - reg::kAinNegative + i].negative;
            return 0;
        }
        if (Within(address, n, reg::kAinResolution, 41515)) {
            for (size_t i = 0; i < n; ++i) out[i] = setup_[address - reg::kAinResolution + i].resolution;
            return 0;
        }
        return CVM_ERR_ADDRESS_OUT_OF_RANGE;
    }

    // Block and alignment are checked before the first value is stored, so a refused write changes
    // nothing.
    int32_t Write(uint16_t address, std::span<const uint16_t> values) override {
        size_t n = values.size();
        if (n == 0) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        if (Within(address, n, reg::kAinVolts, 31) || Within(address, n, reg::kAinRaw, 50031) ||
            Within(address, n, reg::kDeviceTemperature, 60053))
            return CVM_ERR_READ_ONLY;
        if (Within(address, n, reg::kDacVolts, 1003)) {
            // An output's float fills two registers, so a write must start on an even address and
            // hold whole pairs. Address 1002 with two words sets output (2 + 0) / 2 = 1.
            if (address % 2 != 0 || n % 2 != 0) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
            DacConstants dac = Stored().dac;
            for (size_t i = 0; i < n; i += 2)
                outputs_.SetVolts((address - reg::kDacVolts + int(i)) / 2, BitsFloat(Join(values, i)), dac);
            return 0;
        }
        if (Within(address, n, reg::kDacCode, 51003)) {
            if (address % 2 != 0 || n % 2 != 0) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
            for (size_t i = 0; i < n; i += 2) outputs_.SetCode((address - reg::kDacCode + int(i)) / 2, Join(values, i));
            return 0;
        }
        if (Within(address, n, reg::kDioLine, 2022)) {
            for (size_t i = 0; i < n; ++i) lines_->WriteLine(address - reg::kDioLine + int(i), values[i] != 0);
            return 0;
        }
        if (Within(address, n, reg::kPortState, 2503)) {
            for (size_t i = 0; i < n; ++i) lines_->WritePortState(address - reg::kPortState + int(i), values[i]);
            return 0;
        }
        if (Within(address, n, reg::kPortDirection, 2603)) {
            for (size_t i = 0; i < n; ++i)
                lines_->WritePortDirection(address - reg::kPortDirection + int(i), values[i]);
            return 0;
        }
        if (Within(address, n, reg::kPortMask, 2703)) {
            for (size_t i = 0; i < n; ++i) lines_->WritePortMask(address - reg::kPortMask + int(i), values[i]);
            return 0;
        }
        if (Within(address, n, reg::kBusSetup, 5110)) {
            for (size_t i = 0; i < n; ++i) busSetup_[address - reg::kBusSetup + i] = values[i];
            // Writing the last set-up register starts the transaction, whatever the value. The
            // check follows the copy loop, so a single write of all 11 registers runs with the new
            // settings.
            if (address + n - 1 == 5110) RunBusTransaction();
            return 0;
        }
        if (Within(address, n, reg::kBusSend, 5135)) {
            WordsToBytes(values, busSend_.data() + 2 * (address - reg::kBusSend));
            return 0;
        }
        if (Within(address, n, reg::kBusReceive, 5175)) return CVM_ERR_READ_ONLY;
        if (Within(address, n, reg::kAinRange, 40031) || Within(address, n, reg::kAinSettling, 42031)) {
            if (address % 2 != 0 || n % 2 != 0) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
            // Only the range and settling blocks get here, so one comparison tells them apart. A
            // write at 40006 gives first = 3.
            bool range = address < reg::kAinSettling;
            int first = (address - (range ? reg::kAinRange : reg::kAinSettling)) / 2;
            for (size_t i = 0; i < n; i += 2) {
                InputSetup& s = setup_[first + int(i / 2)];
                (range ? s.range : s.settling) = BitsFloat(Join(values, i));
                // Reported for each input written, even when the new value equals the old one.
                converter_.SetupChanged(first + int(i / 2));
            }
            return 0;
        }
        if (Within(address, n, reg::kAinNegative, 41015) || Within(address, n, reg::kAinResolution, 41515)) {
            bool negative = address < reg::kAinResolution;
            int first = address - (negative ? reg::kAinNegative : reg::kAinResolution);
            for (size_t i = 0; i < n; ++i) {
                InputSetup& s = setup_[first + int(i)];
                (negative ? s.negative : s.resolution) = values[i];
                converter_.SetupChanged(first + int(i));
            }
            return 0;
        }
        return CVM_ERR_ADDRESS_OUT_OF_RANGE;
    }

    void Tick(double) override { lines_->ClearMasks(); }

    bool Streams() const override { return true; }
    int32_t StreamStart(const StreamSetup& setup, StreamStarted* started) override {
        return streamer_.Start(setup, started);
    }
    int32_t StreamRead(StreamBlock* block) override { return streamer_.Read(block); }
    int32_t StreamStop() override { return streamer_.Stop(); }

private:
    // Serves 32-bit values as register pairs, high word first: 1.0f is 0x3F800000 and reads as
    // 0x3F80, 0x0000. Odd offsets or lengths are refused before value is called, so a misaligned
    // read triggers no conversion.
    template <typename F>
    int32_t Pairs(int offset, std::span<uint16_t> out, F value) {
        if (offset % 2 != 0 || out.size() % 2 != 0) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
        for (size_t i = 0; i < out.size(); i += 2) {
            uint32_t v = value((offset + int(i)) / 2);
            out[i] = uint16_t(v >> 16);
            out[i + 1] = uint16_t(v);
        }
        return 0;
    }
    // The member pointer lets the state, direction and mask blocks share one loop, with one
    // register per port.
    int32_t Ports(int first, std::span<uint16_t> out, uint16_t (DigitalLines::*get)(int) const) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = ((*lines_).*get)(first + int(i));
        return 0;
    }
    static int32_t Word32(std::span<uint16_t> out, uint32_t v) {
        out[0] = uint16_t(v >> 16);
        out[1] = uint16_t(v);
        return 0;
    }
    // Reverses the word order used by Pairs. It reads values[i + 1], so callers must check for an
    // even count first. The cast comes before the shift so that a set top bit is not shifted into
    // the sign of an int.
    static uint32_t Join(std::span<const uint16_t> values, size_t i) {
        return (uint32_t(values[i]) << 16) | values[i + 1];
    }

    // Channel 14 bypasses the jig and inverts the nominal line K = slope × V + offset: 300.2 K
    // gives (300.2 − 467.6) / −92.6, about 1.808 V.
    double GroundVolts(int channel) const {
        if (channel == 14) {
            // The unit's own temperature sensor, built to the nominal constants.
            return (sources_.temperatureK - kNominalTempOffset) / kNominalTempSlope;
        }
        return jig_.InputVolts(channel);
    }

    // Decoded from flash on each call and not cached, so a rewritten calibration area takes effect
    // at the next reading.
    StoredConstants Stored() const {
        return ReadStoredConstants(device_.Flash().View(kCalibrationAreaAddress, kCalibrationAreaBytes));
    }

    // Uses an ordinary conversion of input 14, so that input's range, resolution and negative
    // channel affect the reported temperature, as do the stored slope and offset.
    float DeviceTemperature() {
        float volts = ConvertVolts(14);
        StoredConstants stored = Stored();
        return static_cast<float>(stored.tempSlope * volts + stored.tempOffset);
    }

    // Set-up registers in order: data line, clock line, speed, options, bus address, three
    // reserved, bytes to send, bytes to receive, start.
    void RunBusTransaction() {
        busReceive_.fill(0xFF);  // nothing answering: the pull-ups read as 0xFF
        // Limits the count to the 32 bytes that both buffers hold; a request for 40 reads 32.
        int receive = busSetup_[9] > busReceive_.size() ? int(busReceive_.size()) : busSetup_[9];
        // Only the first byte to send is passed on, as the memory address; it is 0 when nothing is
        // to be sent.
        uint8_t memoryAddress = busSetup_[8] > 0 ? busSend_[0] : 0;
        // The reply lands here first and is copied only if BusRead succeeds, so a failed read
        // leaves the 0xFF fill intact.
        uint8_t bytes[32];
        if (jig_.BusRead(busSetup_[0], busSetup_[1], uint8_t(busSetup_[4]), memoryAddress, bytes, receive))
            std::copy(bytes, bytes + receive, busReceive_.begin());
    }

    Device& device_;
    Converter converter_;
    AnalogOutputs outputs_;
    std::unique_ptr<DigitalLines> lines_;
    Jig jig_;
    UnitSources sources_;
    Streamer streamer_;
    std::array<InputSetup, kAnalogInputs> setup_{};
    std::array<uint16_t, 11> busSetup_{};
    std::array<uint8_t, 32> busSend_{};
    std::array<uint8_t, 32> busReceive_{};
};

}  // namespace

Bench* FindBench(Device& device) { return device.Find<Bench>(); }

// A null result has two meanings: with no refusal text the device has no bench or it is switched
// off, and with one the section was invalid.
std::unique_ptr<Feature> MakeBenchFeature(FeatureEnv& env) {
    if (!env.device.facts().hasBench) return nullptr;
    // Needs a name because config may be bound to it for the rest of the function.
    const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& config = env.config.is_object() ? env.config : empty;
    if (config.value("off", false)) return nullptr;
    ConverterScenario converter;
    DacConstants dac;
    JigScenario jig;
    LineWiring faults;
    StreamScenario stream;
    UnitSources sources;
    LotScenario lot;
    std::string error;
    // The chain stops at the first parser that fails, so error holds that parser's message.
    if (!ParseConverterScenario(config, &converter, &error) || !ParseDacScenario(config, &dac, &error) ||
        !ParseJigScenario(config, &jig, &error) || !ParseDigitalScenario(config, &faults, &error) ||
        !ParseStreamScenario(config, &stream, &error) || !ReadSources(config, &sources, &error) ||
        !ParseLotScenario(config, &lot, &error)) {
        if (env.refusal) *env.refusal = error;
        return nullptr;
    }
    // Must come before construction, since the feature takes its constants from these structs.
    ApplyLot(lot, &converter.truth, &dac, &sources, &jig);
    return std::make_unique<BenchFeature>(env.device, converter, dac, jig, faults, stream, sources);
}

}  // namespace sim
