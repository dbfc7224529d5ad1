// Every key station.toml may hold, with the kind of value it takes: one table that the tests
// read their settings through and that the station's pre-flight check judges the file by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/station/settings.h"

namespace station {

enum class SettingKind {
    Text,       // a string
    U32,        // an integer 0..0xFFFFFFFF
    Port,       // an integer 1..65535
    Seconds,    // a number of seconds above 0, at most kMaxSettingSeconds
    Scale,      // a finite number above 0
    ClockMode,  // "scaled" or "virtual"
};

constexpr double kMaxSettingSeconds = 3600.0;

struct SettingKey {
    const char* key;  // dotted: "server.port"
    SettingKind kind;
    bool hasDefault;  // a missing key takes its default (port 5001, ...) instead of failing
};

std::span<const SettingKey> KnownSettingKeys();
const SettingKey* FindSettingKey(std::string_view key);

// What the kind asks for, for messages: "an integer 1..65535".
const char* SettingKindText(SettingKind kind);

// Judges the value of key in settings by its kind: 0, kSettingsMissingKey or kSettingsWrongType
// with the message in *error (naming the key, never its value).
int32_t CheckSettingValue(const Settings& settings, const SettingKey& key, std::string* error);

// The dotted keys of settings that the table does not know.
std::vector<std::string> UnknownSettingKeys(const Settings& settings);

// A Seconds or Scale value of the process settings, checked by its kind: 0 with *value,
// kSettingsMissingKey (*value untouched), or another settings code with the message.
int32_t SettingChecked(std::string_view key, double* value, std::string* error);

}  // namespace station
