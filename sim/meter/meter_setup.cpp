/*
 * Reads a scenario's "meter" section into meter options and a voltage source, then puts a meter
 * built from them on a pseudo-terminal. The field readers share one contract: an absent key leaves
 * the default and succeeds, a bad value writes a message and returns false. That lets them be
 * chained with &&, so the first bad field ends the reading and its message is the one kept.
 */
#include "sim/meter/meter_setup.h"

namespace sim {

namespace {

using nlohmann::json;

// Returns false so a bool reader can fail in one statement; the int32_t functions write
// "Fail(...), 1" to return 1 instead. The error pointer is written unchecked and must not be null.
bool Fail(std::string* error, const std::string& what) {
    *error = "meter: " + what;
    return false;
}

bool ReadNumber(const json& o, const char* key, double* out, std::string* error) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_number()) return Fail(error, std::string(key) + " must be a number");
    *out = it->get<double>();
    return true;
}

bool ReadInt(const json& o, const char* key, int* out, std::string* error) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_number_integer()) return Fail(error, std::string(key) + " must be an integer");
    int64_t v = it->get<int64_t>();
    // Checked in 64 bits before narrowing to int. -1 is let through because short_identity_replies
    // uses it for all replies and garbage_field for no reading.
    if (v < -1 || v > 1000000) return Fail(error, std::string(key) + " out of range");
    *out = static_cast<int>(v);
    return true;
}

// A list of reading numbers from 1 on (or one number).
bool ReadNumbers(const json& o, const char* key, std::vector<int>* out, std::string* error) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    // A lone number is wrapped so the loop handles both forms: 7 becomes [7].
    json list = it->is_array() ? *it : json::array({*it});
    for (const json& k : list) {
        if (!k.is_number_integer() || k.get<int64_t>() < 1 || k.get<int64_t>() > 1000000) {
            return Fail(error, std::string(key) + " must be reading numbers from 1 on");
        }
        // Entries are appended as they pass, so [3, 0] leaves 3 in the list and then fails.
        out->push_back(static_cast<int>(k.get<int64_t>()));
    }
    return true;
}

bool ReadText(const json& o, const char* key, std::string* out, size_t limit, std::string* error) {
    auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_string()) return Fail(error, std::string(key) + " must be a string");
    *out = it->get<std::string>();
    // The limit counts bytes, not characters, and the text is already stored when it is refused.
    if (out->size() > limit) return Fail(error, std::string(key) + " longer than " + std::to_string(limit));
    return true;
}

}  // namespace

// Both outputs are reset first, so a null section yields the defaults. After a failure they may be
// partly filled and are not to be used.
int32_t ReadMeterSection(const json& section, MeterOptions* options, VoltageSource* source, std::string* error) {
    *options = MeterOptions{};
    *source = FixedVoltage(0.0);
    if (section.is_null()) return 0;
    if (!section.is_object()) return Fail(error, "the section must be an object"), 1;
    double volts = 0.0;
    std::string script;
    bool ok = ReadText(section, "identity", &options->identity, 199, error) &&
              ReadText(section, "cal_string", &options->calString, 40, error) &&
              ReadNumber(section, "line_frequency", &options->lineFrequency, error) &&
              ReadNumber(section, "volts", &volts, error) && ReadText(section, "script", &script, 100000, error);
    if (!ok) return 1;
    // Written as a negation so that NaN is refused too; the checks on slow_factor and late_seconds
    // do the same.
    if (!(options->lineFrequency > 0.0)) return Fail(error, "line_frequency must be above 0"), 1;
    // Goes by the presence of the keys, so volts beside an empty script is refused as well.
    if (section.contains("volts") && section.contains("script")) return Fail(error, "volts or script, not both"), 1;
    if (!script.empty()) {
        std::vector<VoltageStep> steps;
        // Fail gets *error as its own text; the prefixed string is complete before it is assigned,
        // so the parser's message survives behind "meter: ".
        if (!ParseVoltageScript(script, &steps, error)) return Fail(error, *error), 1;
        *source = ScriptedVoltage(std::move(steps));
    } else {
        *source = FixedVoltage(volts);
    }
    auto faults = section.find("faults");
    if (faults != section.end()) {
        if (!faults->is_object()) return Fail(error, "faults must be an object"), 1;
        MeterFaults& f = options->faults;
        auto silent = faults->find("silent");
        if (silent != faults->end()) {
            if (!silent->is_boolean()) return Fail(error, "faults.silent must be true or false"), 1;
            f.silent = silent->get<bool>();
        }
        // The two lists are empty at this point because the options were reset above, so appending
        // gives just the section's numbers.
        if (!ReadInt(*faults, "short_identity_replies", &f.shortIdentityReplies, error) ||
            !ReadNumber(*faults, "slow_factor", &f.slowFactor, error) ||
            !ReadInt(*faults, "garbage_field", &f.garbageField, error) ||
            !ReadNumbers(*faults, "garbled_readings", &f.garbledReadings, error) ||
            !ReadNumbers(*faults, "late_readings", &f.lateReadings, error) ||
            !ReadNumber(*faults, "late_seconds", &f.lateSeconds, error)) {
            return 1;
        }
        if (!(f.slowFactor > 0.0)) return Fail(error, "faults.slow_factor must be above 0"), 1;
        if (!(f.lateSeconds >= 0.0 && f.lateSeconds <= 3600.0)) {
            return Fail(error, "faults.late_seconds must be from 0 to 3600"), 1;
        }
    }
    return 0;
}

// A bad section returns before *out is touched. The meter is shared between *out and the
// pseudo-terminal object.
int32_t StartBenchMeter(const std::string& linkPath, const json& features, platform::Clock* clock, RunningMeter* out,
                        std::string* error) {
    MeterOptions options;
    VoltageSource source;
    const json section = features.is_object() && features.contains("meter") ? features["meter"] : json();
    if (ReadMeterSection(section, &options, &source, error) != 0) return 1;
    out->bench = std::make_shared<BenchMeter>(std::move(options), std::move(source), clock);
    out->pty = std::make_unique<MeterOnPty>(out->bench);
    // True asks for a serving thread. On failure both members are cleared, the port first, whose
    // destructor stops any thread and removes its link; the errno value becomes 1 and the reason
    // stays in the message.
    if (out->pty->Start(linkPath, true, error) != 0) {
        out->pty.reset();
        out->bench.reset();
        return 1;
    }
    return 0;
}

}  // namespace sim
