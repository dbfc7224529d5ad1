/*
 * Keeps the table of settings the station knows and checks a value against its table entry before
 * handing it out. The ReadSetting overloads share Read, which finds the key, lets
 * CheckSettingValue test presence and range, and then calls the Settings getter for the wanted
 * type. Callers use full dotted keys throughout; PathIn shortens them when the settings object
 * covers a single section. A missing key has its own result code, so that callers can put a
 * default in its place.
 */
#include "src/settings/setting_keys.h"

#include <algorithm>
#include <cmath>

#include "platform/net.h"

namespace station {

namespace {
// Keys are matched by their full dotted name, and SectionKeysText lists them in this order.
// CheckSettingValue reports an absent key as missing whatever the third field says; applying a
// default is left to the caller. A new kind needs a case in both SettingKindText and
// CheckSettingValue.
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
    {"clock.mode", SettingKind::ClockMode, true},  // "scaled" (the default) or "virtual": docs/virtual_time.md
    // The host's: the operator panel, its buttons, the fixtures of a station with several.
    {"panel.listen", SettingKind::Listen, true, SettingReader::Host},
    {"panel.token", SettingKind::Text, true, SettingReader::Host},
    {"panel.tls_certificate", SettingKind::Text, true, SettingReader::Host},
    {"panel.tls_key", SettingKind::Text, true, SettingReader::Host},
    {"panel.session_hours", SettingKind::Positive, true, SettingReader::Host},  // at most a year (web/access.h)
    {"panel.test_time_limit_seconds", SettingKind::Positive, true, SettingReader::Host},
    {"panel.operators", SettingKind::Names, true, SettingReader::Host},  // none: any name signs on
    {"preset.name", SettingKind::Text, false, SettingReader::Host},
    {"preset.suite", SettingKind::Suite, false, SettingReader::Host},
    {"preset.flags", SettingKind::RunFlags, false, SettingReader::Host},
    {"preset.scan_serial", SettingKind::Bool, true, SettingReader::Host},  // default: no Serial Number test
    {"fixture.name", SettingKind::Text, false, SettingReader::Host},
    {"fixture.dir", SettingKind::Text, false, SettingReader::Host},
    {"fixture.usb_bus", SettingKind::Text, true, SettingReader::Host},
    // The fleet server the records are uploaded to; without a url they stay on this station only.
    {"fleet.url", SettingKind::Text, true, SettingReader::Host},
    {"fleet.ca_certificate", SettingKind::Text, true, SettingReader::Host},
    {"fleet.timeout_seconds", SettingKind::Seconds, true, SettingReader::Host},  // default 5
};

// The part of key below section ("listen" of "panel.listen"); empty when key is not in it.
std::string_view Below(std::string_view key, std::string_view section) {
    // The size test comes first, so that key[section.size()] exists and at least one character
    // follows the dot. The dot test keeps section "panel" from matching a key such as
    // "panels.listen". The result is a view into key and must not outlive it.
    if (section.empty() || key.size() <= section.size() + 1 || key.substr(0, section.size()) != section ||
        key[section.size()] != '.')
        return {};
    return key.substr(section.size() + 1);
}

// Where key lives in settings: the key itself in the whole file, the part below the section in
// a section or table of its own.
std::string_view PathIn(const Settings& settings, std::string_view key) {
    // A key of another section keeps its full name: in section "preset", "preset.suite" becomes
    // "suite" but "server.host" stays as it is. The view points into the caller's key.
    std::string_view below = Below(key, settings.Section());
    return below.empty() ? key : below;
}

// "FILE: setting server.port" for the whole file, "FILE: preset 2.suite" for a table of it.
std::string Named(const Settings& settings, std::string_view key) {
    if (settings.Section().empty()) return settings.Source() + ": setting " + std::string(key);
    return settings.Source() + "." + std::string(PathIn(settings, key));
}

int32_t Refuse(const Settings& settings, const SettingKey& key, std::string* error) {
    if (error) *error = Named(settings, key.key) + " must be " + SettingKindText(key.kind);
    return kSettingsWrongType;
}

bool IsRunFlags(const Settings& settings, std::string_view path) {
    int64_t number = 0;
    std::string names;
    // Once the value reads as an integer its range alone decides, so -1 is refused without trying
    // it as text. A text passes whatever it says; the flag names in it are not looked up here.
    if (settings.Integer(path, &number, nullptr) == 0) return number >= 0 && number <= 0xFFFFFFFFll;
    return settings.String(path, &names, nullptr) == 0;
}
}  // namespace

std::span<const SettingKey> KnownSettingKeys() { return kKeys; }

// Takes the full dotted key, case-sensitive; "listen" alone is not found. The pointer leads into
// the static table, so it stays valid and must not be freed.
const SettingKey* FindSettingKey(std::string_view key) {
    for (const SettingKey& k : kKeys) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

// For "fixture" this gives "name, dir, usb_bus"; a section without known keys gives an empty text.
std::string SectionKeysText(std::string_view section) {
    std::string text;
    for (const SettingKey& k : kKeys) {
        std::string_view below = Below(k.key, section);
        if (!below.empty()) text += (text.empty() ? "" : ", ") + std::string(below);
    }
    return text;
}

// The wording has to complete the sentence "... must be ", which Refuse builds.
const char* SettingKindText(SettingKind kind) {
    switch (kind) {
        case SettingKind::Text: return "a text";
        case SettingKind::U32: return "a 32-bit unsigned integer";
        case SettingKind::Port: return "an integer 1..65535";
        // The 3600 is written out here while the check uses kMaxSettingSeconds, so the two must
        // change together.
        case SettingKind::Seconds: return "a number of seconds above 0, at most 3600";
        case SettingKind::Scale: return "a number above 0";
        case SettingKind::Positive: return "a positive number";
        case SettingKind::Listen: return "ADDRESS:PORT";
        case SettingKind::Suite: return "2 or 3";
        case SettingKind::RunFlags: return "a number 0..0xFFFFFFFF or run-flag names";
        case SettingKind::ClockMode: return "\"scaled\" or \"virtual\"";
        case SettingKind::Bool: return "true or false";
        case SettingKind::Names: return "a list of names in quotes";
    }
    return "";
}

int32_t CheckSettingValue(const Settings& settings, const SettingKey& key, std::string* error) {
    const std::string_view path = PathIn(settings, key.key);
    // Presence is tested before the kind, so an absent key never looks like a wrong value.
    // ReadServerSettings and ClockModeIsVirtual depend on this to fall back to their defaults.
    if (!settings.Has(path)) {
        if (error) *error = settings.Source() + ": missing setting " + std::string(path);
        return kSettingsMissingKey;
    }
    std::string text;
    uint32_t u32 = 0;
    int64_t integer = 0;
    double number = 0;
    // Starts false, so a kind without a case below is refused. The getters get a null error
    // because Refuse writes the message.
    bool good = false;
    switch (key.kind) {
        case SettingKind::Text: good = settings.String(path, &text, nullptr) == 0; break;
        case SettingKind::U32: good = settings.U32(path, &u32, nullptr) == 0; break;
        case SettingKind::Port:
            good = settings.Integer(path, &integer, nullptr) == 0 && integer >= 1 && integer <= 65535;
            break;
        case SettingKind::Seconds:
            // A NaN fails the comparison with 0 and infinity fails the upper bound, so no separate
            // finite test is needed as it is for Scale.
            good = settings.Number(path, &number, nullptr) == 0 && number > 0.0 && number <= kMaxSettingSeconds;
            break;
        case SettingKind::Scale:
            good = settings.Number(path, &number, nullptr) == 0 && number > 0.0 && std::isfinite(number);
            break;
        case SettingKind::Positive: good = settings.Number(path, &number, nullptr) == 0 && number > 0.0; break;
        case SettingKind::Listen: {
            std::string host;
            int port = 0;
            // An empty text passes without being parsed. The host and port found here are dropped;
            // only whether the text parses matters.
            good =
                settings.String(path, &text, nullptr) == 0 && (text.empty() || ParseListenAddress(text, &host, &port));
            break;
        }
        case SettingKind::Suite:
            good = settings.Integer(path, &integer, nullptr) == 0 && (integer == 2 || integer == 3);
            break;
        case SettingKind::RunFlags: good = IsRunFlags(settings, path); break;
        case SettingKind::ClockMode:
            good = settings.String(path, &text, nullptr) == 0 && (text == "scaled" || text == "virtual");
            break;
        case SettingKind::Bool: {
            bool flag = false;
            good = settings.Bool(path, &flag, nullptr) == 0;
            break;
        }
        case SettingKind::Names: {
            std::vector<std::string> names;
            // One name that is empty or holds only spaces and tabs refuses the whole list. An
            // empty list passes, since none_of is true for an empty range.
            good = settings.Strings(path, &names, nullptr) == 0 &&
                   std::none_of(names.begin(), names.end(),
                                [](const std::string& n) { return n.find_first_not_of(" \t") == std::string::npos; });
            break;
        }
    }
    return good ? 0 : Refuse(settings, key, error);
}

namespace {
// Getter is a pointer to the Settings member function that reads a T. The check goes by the key's
// kind and the getter by T, so both must suit each other: "preset.flags" passes the check as a
// number or as a text, but a single overload reads just one of these forms.
template <typename T, typename Getter>
int32_t Read(const Settings& settings, std::string_view key, T* value, std::string* error, Getter getter) {
    const SettingKey* known = FindSettingKey(key);
    if (!known) {
        if (error) *error = Named(settings, key) + " is not a setting the station knows";
        // An unlisted key counts as a wrong type and not as missing, so a caller that has a
        // default does not take a misspelt key for an unset one.
        return kSettingsWrongType;
    }
    int32_t code = CheckSettingValue(settings, *known, error);
    if (code != 0) return code;
    return (settings.*getter)(PathIn(settings, key), value, error);
}
}  // namespace

// The overloads differ only in the getter, chosen by the type value points to; presence and range
// are checked in Read for all of them.
int32_t ReadSetting(const Settings& settings, std::string_view key, std::string* value, std::string* error) {
    return Read(settings, key, value, error, &Settings::String);
}
int32_t ReadSetting(const Settings& settings, std::string_view key, double* value, std::string* error) {
    return Read(settings, key, value, error, &Settings::Number);
}
int32_t ReadSetting(const Settings& settings, std::string_view key, int64_t* value, std::string* error) {
    return Read(settings, key, value, error, &Settings::Integer);
}
int32_t ReadSetting(const Settings& settings, std::string_view key, bool* value, std::string* error) {
    return Read(settings, key, value, error, &Settings::Bool);
}
int32_t ReadSetting(const Settings& settings, std::string_view key, std::vector<std::string>* value,
                    std::string* error) {
    return Read(settings, key, value, error, &Settings::Strings);
}

// Catches misspelt keys, such as "sever.host", that no reader would ask for. The order of Keys()
// is kept.
std::vector<std::string> UnknownSettingKeys(const Settings& settings) {
    std::vector<std::string> unknown;
    for (const std::string& key : settings.Keys()) {
        if (!FindSettingKey(key)) unknown.push_back(key);
    }
    return unknown;
}

int32_t SettingChecked(std::string_view key, double* value, std::string* error) {
    const Settings* settings = ProcessSettings(error);
    if (!settings) return kSettingsNoFile;
    // Unlike Read, a key outside the table is not refused here but read as a plain number, without
    // a range check.
    if (!FindSettingKey(key)) return settings->Number(key, value, error);
    return ReadSetting(*settings, key, value, error);
}

// *port is written only after a successful parse, so a failure leaves the caller's value alone.
bool ParseListenAddress(const std::string& text, std::string* host, int* port) {
    uint16_t value = 0;
    if (!platform::ParseHostPort(text, "127.0.0.1", host, &value)) return false;
    *port = value;
    return true;
}

int32_t ClockModeIsVirtual(const Settings& settings, bool* isVirtual, std::string* error) {
    *isVirtual = false;
    std::string mode;
    int32_t code = ReadSetting(settings, "clock.mode", &mode, error);
    // CheckSettingValue has already written a "missing setting" message by now, so error can be
    // filled although the result is 0. *isVirtual was set to false at the start and keeps that
    // value here and on errors.
    if (code == kSettingsMissingKey) return 0;  // "scaled"
    if (code != 0) return code;
    *isVirtual = mode == "virtual";
    // The kind check lets only "scaled" and "virtual" through, so false here means "scaled" and
    // not some unrecognised mode.
    return 0;
}

}  // namespace station
