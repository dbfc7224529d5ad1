/*
 * Turns a test's measurements into JSON and turns that JSON back into text, as table lines or as
 * properties. MeasurementsJson writes the array; the two text functions take a test object and
 * read its "measurements" array, so the key names on both sides must agree. A NaN or infinite
 * number is stored as null and comes back as an empty string, which is how an absent limit
 * survives the trip.
 */
#include "host/run/measurements.h"

#include <cmath>
#include <cstdio>

#include "host/common/utf8_text.h"
#include "src/module/run_status.h"

namespace host {

namespace {
// nlohmann keeps a NaN as a number in memory and turns it into null only when dumping. Storing
// null here makes Shown's is_number() test fail at once, with or without a dump in between.
nlohmann::ordered_json Number(double value) {
    return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
}

// A number with this many significant digits, or empty for null.
std::string Shown(const nlohmann::json& value, int digits = 6) {
    if (!value.is_number()) return {};
    // With 17 digits the longest text is 24 characters (sign, 17 digits, point, "e-308"), so it
    // fits.
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, value.get<double>());
    return text;
}

// Low 4.2 with a null high gives "at least 4.2"; both present give "in 4.2 .. 5.5".
std::string Limits(const nlohmann::json& m) {
    std::string low = Shown(m.value("low", nlohmann::json())), high = Shown(m.value("high", nlohmann::json()));
    if (low.empty() && high.empty()) return "no limits";
    if (low.empty()) return "at most " + high;
    if (high.empty()) return "at least " + low;
    return "in " + low + " .. " + high;
}

const nlohmann::json& Measurements(const nlohmann::json& test) {
    // Static because the function returns a reference: a test without the array gets this empty
    // one, and the callers' loops run zero times.
    static const nlohmann::json none = nlohmann::json::array();
    auto it = test.find("measurements");
    return it != test.end() && it->is_array() ? *it : none;
}
}  // namespace

nlohmann::ordered_json MeasurementsJson(const std::vector<Measurement>& measurements) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const Measurement& m : measurements) {
        all.push_back({{"name", ValidUtf8(m.name)},
                       {"value", Number(m.value)},
                       {"low", Number(m.low)},
                       {"high", Number(m.high)},
                       {"unit", ValidUtf8(m.unit)},
                       {"outcome", run_status::MeasurementOutcomeName(m.outcome)}});
    }
    return all;
}

std::string MeasurementLines(const nlohmann::json& test) {
    std::string lines;
    for (const auto& m : Measurements(test)) {
        // value() throws on anything but an object, so other entries are passed over.
        if (!m.is_object()) continue;
        std::string value = Shown(m.value("value", nlohmann::json()));
        std::string unit = VisibleText(m.value("unit", ""));
        char line[512];
        std::snprintf(line, sizeof line, "      %-22s %12s %-6s %-28s %s\n", VisibleText(m.value("name", "")).c_str(),
                      value.empty() ? "-" : value.c_str(), unit.c_str(), Limits(m).c_str(),
                      VisibleText(m.value("outcome", "")).c_str());
        lines += line;
    }
    return lines;
}

std::string MeasurementProperties(const nlohmann::json& test, const char* indent,
                                  std::string (*property)(const std::string&, const std::string&, const char*)) {
    std::string xml;
    for (const auto& m : Measurements(test)) {
        if (!m.is_object()) continue;
        std::string name = "measurement." + m.value("name", "");
        // 17 significant digits bring a double back exactly when parsed; the table lines make do
        // with 6. An absent number is still passed on, as an empty value.
        xml += property(name, Shown(m.value("value", nlohmann::json()), 17), indent);
        xml += property(name + ".low", Shown(m.value("low", nlohmann::json()), 17), indent);
        xml += property(name + ".high", Shown(m.value("high", nlohmann::json()), 17), indent);
        xml += property(name + ".unit", m.value("unit", ""), indent);
        xml += property(name + ".outcome", m.value("outcome", ""), indent);
    }
    return xml;
}

}  // namespace host
