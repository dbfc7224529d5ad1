/*
 * Builds the text of a station.toml from an ordered list of tables, each an ordered list of keys
 * with values already in TOML form. The typed setters format their value and end in SetRaw, which
 * alone adds or replaces keys. Text() writes the tables in order and puts the appended tail after
 * them.
 */
#include "test/support/station_toml.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace support {

namespace {

// Splits at the first dot, so "a.b.c" gives table "a" and name "b.c". Without a dot the whole key
// is the table and the name is empty.
std::pair<std::string, std::string> Split(const std::string& key) {
    size_t dot = key.find('.');
    return {key.substr(0, dot), dot == std::string::npos ? std::string() : key.substr(dot + 1)};
}

}  // namespace

StationToml::StationToml() {
    Server(kServerHost, kServerPort);
    SetHex("server.password", kServerPassword);
    SetHex("device.restart_command", kRestartCommand);
    SetHex("device.factory_settings_key", kFactorySettingsKey);
    const std::pair<const char*, uint32_t> keys[] = {
        {"image_a", kImageAKey},
        {"info_a", kInfoAKey},
        {"image_b", kImageBKey},
        {"info_b", kInfoBKey},
        {"image_c", kImageCKey},
        {"info_c", kInfoCKey},
        {"web_pages", kWebPagesKey},
        {"calibration", kCalibrationKey},
        {"identity", kIdentityKey},
        {"manufacturing", kManufacturingKey},
        {"calibration_log", kCalibrationLogKey},
    };
    for (const auto& [name, key] : keys) FlashKey(name, key);
}

StationToml StationToml::Empty() {
    // The default constructor fills in the shared values, so they are cleared again here; tail_ is
    // still empty at this point.
    StationToml empty;
    empty.tables_.clear();
    return empty;
}

// Replacing a value keeps the key's place in its table, so changing a default does not reorder the
// text.
StationToml& StationToml::SetRaw(const std::string& key, const std::string& value) {
    auto [table, name] = Split(key);
    auto t = std::find_if(tables_.begin(), tables_.end(), [&](const Table& x) { return x.name == table; });
    // insert may move the tables, so t has to be taken from its result.
    if (t == tables_.end()) t = tables_.insert(tables_.end(), Table{table, {}});
    auto k = std::find_if(t->keys.begin(), t->keys.end(), [&](const auto& x) { return x.first == name; });
    if (k == t->keys.end()) {
        t->keys.emplace_back(name, value);
    } else {
        k->second = value;
    }
    return *this;
}

StationToml& StationToml::SetString(const std::string& key, const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        // Quotes and backslashes get a backslash in front, so a"b is written as "a\"b". Other
        // characters, line breaks included, go through unchanged.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return SetRaw(key, quoted + "\"");
}

StationToml& StationToml::SetInt(const std::string& key, int64_t value) { return SetRaw(key, std::to_string(value)); }

StationToml& StationToml::SetHex(const std::string& key, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return SetRaw(key, text);
}

StationToml& StationToml::SetFloat(const std::string& key, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    // Fifteen digits keep 0.1 as 0.1 where seventeen would print 0.10000000000000001. The longer
    // form is used only when the short one does not read back as the same double.
    if (std::strtod(text, nullptr) != value) std::snprintf(text, sizeof text, "%.17g", value);
    std::string s = text;
    // A TOML float needs a point or an exponent; 20 alone would be an integer.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return SetRaw(key, s);
}

// Removing a table's last key leaves its heading in the text. An unknown key changes nothing.
StationToml& StationToml::Remove(const std::string& key) {
    auto [table, name] = Split(key);
    for (Table& t : tables_) {
        if (t.name != table) continue;
        t.keys.erase(std::remove_if(t.keys.begin(), t.keys.end(), [&](const auto& x) { return x.first == name; }),
                     t.keys.end());
    }
    return *this;
}

StationToml& StationToml::Append(const std::string& text) {
    tail_ += text;
    return *this;
}

StationToml& StationToml::Server(const std::string& host, int port) {
    SetString("server.host", host);
    return SetInt("server.port", port);
}

StationToml& StationToml::MeterPort(const std::string& port) { return SetString("meter.port", port); }

StationToml& StationToml::ClockScale(double scale) { return SetFloat("clock.scale", scale); }

StationToml& StationToml::FlashKey(const std::string& name, uint32_t key) { return SetHex("flash_keys." + name, key); }

std::string StationToml::Text() const {
    std::string text;
    for (const Table& t : tables_) {
        text += "[" + t.name + "]\n";
        for (const auto& [name, value] : t.keys) text += name + " = " + value + "\n";
    }
    // The tail must come last: a bare key in it would fall into whichever table is open there.
    return text + tail_;
}

}  // namespace support
