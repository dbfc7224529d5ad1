/*
 * Walks a parsed run record from its tests to their measurements and flattens them into rows in
 * record order, skipping whatever lacks the expected shape instead of failing the whole record.
 */
#include "testserver/run_measurements.h"

namespace testserver {

namespace {

using nlohmann::json;

const json* Member(const json& object, const char* key, json::value_t type) {
    // On a value that is not an object find gives end(), so a record of another type yields null
    // here. The pointer returned leads into the record and lasts only as long as it does.
    auto it = object.find(key);
    return it != object.end() && it->type() == type ? &*it : nullptr;
}

std::optional<double> NumberOf(const json& object, const char* key) {
    auto it = object.find(key);
    // The library keeps signed, unsigned and floating numbers as three types; is_number takes them
    // all, where Member would match just one.
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string TextOf(const json& object, const char* key) {
    const json* text = Member(object, key, json::value_t::string);
    return text ? text->get<std::string>() : std::string();
}

}  // namespace

std::vector<UploadedMeasurement> MeasurementsOf(const json& record) {
    std::vector<UploadedMeasurement> out;
    const json* tests = Member(record, "tests", json::value_t::array);
    if (!tests) return out;
    for (const json& test : *tests) {
        if (!test.is_object()) continue;
        const json* testName = Member(test, "name", json::value_t::string);
        const json* list = Member(test, "measurements", json::value_t::array);
        if (!testName || !list) continue;
        for (const json& m : *list) {
            if (!m.is_object()) continue;
            const json* name = Member(m, "name", json::value_t::string);
            if (!name) continue;
            out.push_back({testName->get<std::string>() + "/" + name->get<std::string>(), NumberOf(m, "value"),
                           NumberOf(m, "low"), NumberOf(m, "high"), TextOf(m, "unit"), TextOf(m, "outcome")});
        }
    }
    return out;
}

}  // namespace testserver
