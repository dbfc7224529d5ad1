/*
 * Turns scenario JSON into a Scenario and reports the first thing wrong with it. LoadScenario
 * reads the file and hands the text to ParseScenario, which picks the model and edition first,
 * fills in that model's defaults and then lets the sections override them. The section readers
 * share one Reader, whose ok flag turns false at the first error and never recovers. The caller's
 * Scenario is written only when the whole document has passed.
 */
#include "sim/unit/scenario.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace sim {

Scenario DefaultScenario(Model model, bool pro) {
    Scenario s;
    s.model = model;
    s.pro = pro;
    // The model's row supplies the identity, so a scenario needs to name just the fields that
    // differ.
    s.identity = FactsOf(model).identity;
    return s;
}

namespace {

using nlohmann::json;

// Typed access to optional fields. A missing key leaves the target as it was, which is how
// defaults survive; a value of the wrong kind calls Fail. It keeps a reference to source, which
// must outlive it.
struct Reader {
    const std::string& source;
    std::string* error;
    bool ok = true;

    void Fail(const std::string& where, const std::string& what) {
        // Later failures often follow from the first, so they do not replace its message.
        if (ok && error) *error = source + ": " + where + " " + what;
        ok = false;
    }

    // False means either missing or not a number; ok tells the two apart, as only the second
    // clears it.
    bool Number(const json& object, const char* key, const std::string& where, double* out) {
        auto it = object.find(key);
        if (it == object.end()) return false;
        if (!it->is_number()) {
            Fail(where + key, "must be a number");
            return false;
        }
        *out = it->get<double>();
        return true;
    }

    template <typename T>
    void Unsigned(const json& object, const char* key, const std::string& where, T* out, uint64_t max) {
        double v;
        if (!Number(object, key, where, &v)) return;
        // Tested before the cast, because converting an out-of-range double to an integer is
        // undefined. 3.0 passes and 2.5 does not. The limits used in this file, up to 0xFFFFFFFF,
        // are exact in a double.
        if (v < 0 || v > double(max) || std::floor(v) != v) {
            Fail(where + key, "must be a whole number from 0 to " + std::to_string(max));
            return;
        }
        *out = T(v);
    }

    template <typename T>
    void Unsigned(const json& object, const char* key, const std::string& where, std::optional<T>* out, uint64_t max) {
        T value{};
        // Without this test a missing key would store 0 in the optional instead of leaving it as
        // it was.
        if (object.find(key) == object.end()) return;
        Unsigned(object, key, where, &value, max);
        if (ok) *out = value;
    }

    void Float(const json& object, const char* key, const std::string& where, float* out) {
        double v;
        if (Number(object, key, where, &v)) *out = float(v);
    }

    void Bool(const json& object, const char* key, const std::string& where, bool* out) {
        auto it = object.find(key);
        if (it == object.end()) return;
        if (!it->is_boolean()) {
            Fail(where + key, "must be true or false");
            return;
        }
        *out = it->get<bool>();
    }

    // The result points into the parsed document and is valid only as long as that is. Null covers
    // both a missing key and a wrong type.
    const json* Object(const json& object, const char* key, const std::string& where) {
        auto it = object.find(key);
        if (it == object.end()) return nullptr;
        if (!it->is_object()) {
            Fail(where + key, "must be an object");
            return nullptr;
        }
        return &*it;
    }
};

void ReadIdentity(Reader& r, const json& o, Identity* id) {
    const std::string w = "identity.";
    r.Float(o, "hardware", w, &id->hardware);
    r.Float(o, "firmware", w, &id->firmware);
    r.Float(o, "bootloader", w, &id->bootloader);
    r.Unsigned(o, "serial", w, &id->serial, 0xFFFFFFFFu);
    r.Bool(o, "option1", w, &id->option1);
    r.Bool(o, "sd_card", w, &id->sdCard);
    r.Unsigned(o, "installed", w, &id->installed, 0xFFFFFFFFu);
    r.Unsigned(o, "flash_chip", w, &id->flashChip, 0xFFFFFFFFu);
    r.Unsigned(o, "flash_flags", w, &id->flashFlags, 0xFFFFFFFFu);
    r.Unsigned(o, "usb_packet_size", w, &id->usbPacketSize, 0xFFFFu);
}

// A read number from 1 on, or a list of them.
bool ReadNumbers(Reader& r, const json& value, const std::string& where, std::vector<uint32_t>* out) {
    // A single number becomes a list of one, so 5 and [5] read the same.
    json list = value.is_array() ? value : json::array({value});
    for (const json& k : list) {
        // Stricter than Unsigned: 3.0 is refused here because JSON holds it as a floating-point
        // number. Numbers before a bad one stay in out, which does no harm as the failed scenario
        // is dropped.
        if (!k.is_number_unsigned() || k.get<uint64_t>() == 0 || k.get<uint64_t>() > 0xFFFFFFFFu) {
            r.Fail(where, "must be a read number from 1 on, or a list of them");
            return false;
        }
        out->push_back(k.get<uint32_t>());
    }
    return true;
}

void ReadFailReads(Reader& r, const json& list, Faults* f) {
    const std::string w = "faults.fail_reads";
    if (!list.is_array()) return r.Fail(w, "must be a list");
    for (size_t i = 0; i < list.size() && r.ok; ++i) {
        const std::string at = w + "[" + std::to_string(i) + "].";
        // Cuts the final dot from the prefix, so the message names faults.fail_reads[0] and not a
        // field of it.
        if (!list[i].is_object()) return r.Fail(at.substr(0, at.size() - 1), "must be an object");
        ReadFault fault;
        // 0x10000 lies above any address Unsigned accepts, so finding it afterwards means the key
        // was missing.
        uint32_t address = 0x10000;
        r.Unsigned(list[i], "address", at, &address, 0xFFFFu);
        if (r.ok && address > 0xFFFF) return r.Fail(at + "address", "is missing");
        fault.address = uint16_t(address);
        auto reads = list[i].find("at");
        if (reads == list[i].end()) return r.Fail(at + "at", "is missing");
        // The fault is added only when its address and its read numbers are both good.
        if (r.ok && ReadNumbers(r, *reads, at + "at", &fault.at)) f->failReads.push_back(std::move(fault));
    }
}

void ReadFaults(Reader& r, const json& o, Faults* f) {
    const std::string w = "faults.";
    r.Unsigned(o, "fail_after_requests", w, &f->failAfterRequests, 0xFFFFFFFFu);
    r.Unsigned(o, "fail_code", w, &f->failCode, 0xFFFFu);
    // Tested after reading, so that an explicit 0 is caught: Unsigned itself allows it.
    if (r.ok && f->failCode == 0) r.Fail(w + "fail_code", "must not be 0: 0 is no error");
    r.Unsigned(o, "drop_after_requests", w, &f->dropAfterRequests, 0xFFFFFFFFu);
    r.Bool(o, "flash_does_not_erase", w, &f->flashDoesNotErase);
    r.Unsigned(o, "reply_delay_ms", w, &f->replyDelayMs, 600000u);
    auto it = o.find("flash_read_restart_at");
    if (it != o.end() && !ReadNumbers(r, *it, w + "flash_read_restart_at", &f->flashReadRestartAt)) return;
    if (auto reads = o.find("fail_reads"); reads != o.end()) ReadFailReads(r, *reads, f);
}

void ReadRegisters(Reader& r, const json& list, std::vector<RegisterPreset>* out) {
    if (!list.is_array()) {
        r.Fail("registers", "must be a list");
        return;
    }
    for (size_t i = 0; i < list.size() && r.ok; ++i) {
        const json& e = list[i];
        std::string w = "registers[" + std::to_string(i) + "].";
        if (!e.is_object()) {
            r.Fail(w.substr(0, w.size() - 1), "must be an object");
            return;
        }
        RegisterPreset p;
        // The same out-of-range start value as in ReadFailReads marks a missing address.
        uint32_t address = 0x10000;
        r.Unsigned(e, "address", w, &address, 0xFFFFu);
        if (r.ok && address > 0xFFFF) r.Fail(w + "address", "is missing");
        p.address = uint16_t(address);
        std::string type = e.value("type", std::string("uint16"));
        if (type == "uint16") p.type = PresetType::UInt16;
        else if (type == "uint32") p.type = PresetType::UInt32;
        else if (type == "int32") p.type = PresetType::Int32;
        else if (type == "float32") p.type = PresetType::Float32;
        else r.Fail(w + "type", "must be uint16, uint32, int32 or float32");
        // If Number returns false while ok still holds, the key is missing; a value of the wrong
        // kind has already been reported.
        if (r.ok && !r.Number(e, "value", w, &p.value) && r.ok) r.Fail(w + "value", "is missing");
        bool wide = p.type != PresetType::UInt16;
        // A 32-bit value takes two registers, and at 0xFFFF the address of the low word would wrap
        // around to register 0.
        if (r.ok && wide && p.address == 0xFFFF) r.Fail(w + "address", "leaves no room for a 32-bit value");
        out->push_back(p);
    }
}

}  // namespace

// Returns 0 on success and 1 on failure; error may be null.
int32_t ParseScenario(std::string_view text, const std::string& source, Scenario* out, std::string* error) {
    // The last argument turns off exceptions, so bad syntax comes back as a discarded value.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        if (error) *error = source + ": not valid JSON";
        return 1;
    }
    if (!doc.is_object()) {
        if (error) *error = source + ": a scenario is a JSON object";
        return 1;
    }
    Reader r{source, error};
    Model model = Model::M4;
    // The model and the edition come before the other sections because DefaultScenario needs both.
    // After a bad model name the reading goes on as an M4, but the result is never handed out.
    if (auto it = doc.find("model"); it != doc.end()) {
        if (!it->is_string() || !ParseModel(it->get<std::string>(), &model))
            r.Fail("model", "must be \"m4\" or \"m5\"");
    }
    bool pro = false;
    r.Bool(doc, "pro", "", &pro);
    Scenario s = DefaultScenario(model, pro);
    if (const json* id = r.Object(doc, "identity", "")) ReadIdentity(r, *id, &s.identity);
    if (const json* f = r.Object(doc, "faults", "")) ReadFaults(r, *f, &s.faults);
    if (auto it = doc.find("registers"); it != doc.end()) ReadRegisters(r, *it, &s.registers);
    // Copied whole, with no check of what the object contains.
    if (const json* features = r.Object(doc, "features", "")) s.features = *features;
    if (!r.ok) return 1;
    *out = std::move(s);
    return 0;
}

int32_t LoadScenario(const std::string& path, Scenario* out, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error) *error = "scenario not found: " + path;
        return 1;
    }
    std::ostringstream content;
    // An empty file gives an empty text, which ParseScenario then refuses as invalid JSON.
    content << file.rdbuf();
    return ParseScenario(content.str(), path, out, error);
}

uint64_t ScenarioSeed(const Scenario& scenario) {
    const nlohmann::json& features = scenario.features;
    // Each contains test comes before the matching [] because looking up a missing key in a const
    // JSON object is undefined. Any missing or unusable step gives seed 1.
    if (!features.is_object() || !features.contains("bench") || !features["bench"].is_object()) return 1;
    const nlohmann::json& bench = features["bench"];
    if (!bench.contains("lot") || !bench["lot"].is_object() || !bench["lot"].contains("seed")) return 1;
    const nlohmann::json& seed = bench["lot"]["seed"];
    if (!seed.is_number() || seed.get<double>() < 0) return 1;
    // A fraction is dropped, so 2.9 gives 2; a seed of 0 is kept as 0.
    return static_cast<uint64_t>(seed.get<double>());
}

}  // namespace sim
