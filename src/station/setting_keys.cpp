/*
 * Holds the table of known keys and judges a file's values against it. CheckSettingValue reads a
 * value with the reader that fits the row's kind, applies the kind's limits, and lets Refuse word
 * a failure from SettingKindText. SettingChecked puts the process settings through the same
 * judgement before reading a number, and UnknownSettingKeys goes the other way, from the file's
 * keys to the table.
 */
#include "src/station/setting_keys.h"

#include <cmath>

namespace station {

namespace {
// A row's kind selects both a case in CheckSettingValue and a text in SettingKindText, so a new
// kind needs both.
constexpr SettingKey kKeys[] = {
    {"server.host", SettingKind::Text, false},
    {"server.port", SettingKind::Port, true},
    {"server.password", SettingKind::U32, false},
    {"server.timeout_seconds", SettingKind::Seconds, true},
    {"meter.port", SettingKind::Text, false},
    {"device.restart_command", SettingKind::U32, false},
    {"device.factory_settings_key", SettingKind::U32, false},
    {"flash_keys.image_a", SettingKind::U32, false},
    {"flash_keys.info_a", SettingKind::U32, false},
    {"flash_keys.image_b", SettingKind::U32, false},
    {"flash_keys.info_b", SettingKind::U32, false},
    {"flash_keys.image_c", SettingKind::U32, false},
    {"flash_keys.info_c", SettingKind::U32, false},
    {"flash_keys.web_pages", SettingKind::U32, false},
    {"flash_keys.calibration", SettingKind::U32, false},
    {"flash_keys.identity", SettingKind::U32, false},
    {"flash_keys.manufacturing", SettingKind::U32, false},
    {"flash_keys.calibration_log", SettingKind::U32, false},
    {"clock.scale", SettingKind::Scale, true},
    {"clock.mode", SettingKind::ClockMode, true},
};

int32_t Refuse(const Settings& settings, const SettingKey& key, std::string* error) {
    // Overwrites what the reader wrote: for a port, "an integer" becomes "an integer 1..65535".
    if (error) *error = settings.Source() + ": setting " + key.key + " must be " + SettingKindText(key.kind);
    return kSettingsWrongType;
}
}  // namespace

std::span<const SettingKey> KnownSettingKeys() { return kKeys; }

const SettingKey* FindSettingKey(std::string_view key) {
    for (const SettingKey& k : kKeys) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

const char* SettingKindText(SettingKind kind) {
    // No default case, so a compiler that checks enum switches can point out a kind without a
    // text.
    switch (kind) {
        case SettingKind::Text: return "a string";
        case SettingKind::U32: return "a 32-bit unsigned integer";
        case SettingKind::Port: return "an integer 1..65535";
        case SettingKind::Seconds: return "a number of seconds above 0, at most 3600";
        case SettingKind::Scale: return "a number above 0";
        case SettingKind::ClockMode: return "\"scaled\" or \"virtual\"";
    }
    return "";
}

int32_t CheckSettingValue(const Settings& settings, const SettingKey& key, std::string* error) {
    // Asked first, so that an absent key keeps its own code and callers can fall back on a
    // default.
    if (!settings.Has(key.key)) {
        if (error) *error = settings.Source() + ": missing setting " + key.key;
        return kSettingsMissingKey;
    }
    switch (key.kind) {
        case SettingKind::Text: {
            std::string text;
            return settings.String(key.key, &text, error) == 0 ? 0 : Refuse(settings, key, error);
        }
        case SettingKind::U32: {
            uint32_t value = 0;
            return settings.U32(key.key, &value, error) == 0 ? 0 : Refuse(settings, key, error);
        }
        case SettingKind::Port: {
            int64_t value = 0;
            // Read as 64 bits, so 70000 reaches the range test whole instead of being cut to 16
            // bits.
            if (settings.Integer(key.key, &value, error) != 0 || value < 1 || value > 65535)
                return Refuse(settings, key, error);
            return 0;
        }
        case SettingKind::Seconds: {
            double value = 0;
            // The negated comparisons also refuse nan, for which any comparison is false. 3600
            // passes; 3600.5 does not.
            if (settings.Number(key.key, &value, error) != 0 || !(value > 0.0) || !(value <= kMaxSettingSeconds))
                return Refuse(settings, key, error);
            return 0;
        }
        case SettingKind::Scale: {
            double value = 0;
            // Infinity is above 0, so it needs a test of its own.
            if (settings.Number(key.key, &value, error) != 0 || !(value > 0.0) || !std::isfinite(value))
                return Refuse(settings, key, error);
            return 0;
        }
        case SettingKind::ClockMode: {
            bool virtualMode = false;
            return ClockModeIsVirtual(settings, &virtualMode, error) == 0 ? 0 : Refuse(settings, key, error);
        }
    }
    return Refuse(settings, key, error);
}

std::vector<std::string> UnknownSettingKeys(const Settings& settings) {
    std::vector<std::string> unknown;
    // Needs the whole file: a Section would give "port", which the table knows only as
    // "server.port".
    for (const std::string& key : settings.Keys()) {
        if (!FindSettingKey(key)) unknown.push_back(key);
    }
    return unknown;
}

int32_t SettingChecked(std::string_view key, double* value, std::string* error) {
    const SettingKey* known = FindSettingKey(key);
    const Settings* settings = ProcessSettings(error);
    if (!settings) return kSettingsNoFile;
    // A key outside the table is read as a plain number, with no range applied.
    if (!known) return settings->Number(key, value, error);
    int32_t code = CheckSettingValue(*settings, *known, error);
    // Returned before *value is touched, so a caller's default survives a missing key.
    if (code != 0) return code;
    return settings->Number(key, value, error);
}

}  // namespace station
