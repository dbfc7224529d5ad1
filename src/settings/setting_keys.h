// Every key station.toml may hold, with the kind of value it takes and who reads it: the one
// table that the module's tests and the host read their settings through, and that the
// station's pre-flight check judges the file by. A new key is one row of kKeys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/settings/settings.h"

namespace station {

enum class SettingKind {
    Text,       // a string
    U32,        // an integer 0..0xFFFFFFFF
    Port,       // an integer 1..65535
    Seconds,    // a number of seconds above 0, at most kMaxSettingSeconds
    Scale,      // a finite number above 0
    Positive,   // a number above 0
    Listen,     // "ADDRESS:PORT", "[IPv6]:PORT" or a bare port (ParseListenAddress); empty: the default
    Suite,      // 2 or 3
    RunFlags,   // an integer 0..0xFFFFFFFF or run-flag names ("FullSet,JigAttached")
    ClockMode,  // "scaled" or "virtual"
    Bool,       // true or false
    Names,      // a list of texts, none of them empty or blank: ["Ana Ruiz", "Ben Ode"]
};

constexpr double kMaxSettingSeconds = 3600.0;

// Who reads a key: the test module (and the bench emulator), or the host program.
enum class SettingReader { Module, Host };

struct SettingKey {
    // Dotted: "server.port". A key of each table of an array of tables ([[preset]]) is written
    // under the array's name: "preset.name".
    const char* key;
    SettingKind kind;
    bool hasDefault;  // a missing key takes its default (port 5001, ...) instead of failing
    SettingReader reader = SettingReader::Module;
};

std::span<const SettingKey> KnownSettingKeys();
const SettingKey* FindSettingKey(std::string_view key);

// The keys of a section or of each table of [[section]], without it: "name, dir, usb_bus".
std::string SectionKeysText(std::string_view section);

// What the kind asks for, for messages: "an integer 1..65535".
const char* SettingKindText(SettingKind kind);

// Judges the value of key in settings by its kind: 0, kSettingsMissingKey or kSettingsWrongType
// with the message in *error (naming the key, never its value). settings is the whole file, or
// a section or table of it (Settings::Section, Settings::Tables) when key is one of its keys.
int32_t CheckSettingValue(const Settings& settings, const SettingKey& key, std::string* error);

// The value of a key of the table, judged by its kind and then read: 0 with *value;
// kSettingsMissingKey (*value untouched) when it is not there; another settings code with the
// message. settings as for CheckSettingValue; a key the table lacks is refused.
int32_t ReadSetting(const Settings& settings, std::string_view key, std::string* value, std::string* error);
int32_t ReadSetting(const Settings& settings, std::string_view key, double* value, std::string* error);
int32_t ReadSetting(const Settings& settings, std::string_view key, int64_t* value, std::string* error);
int32_t ReadSetting(const Settings& settings, std::string_view key, bool* value, std::string* error);
int32_t ReadSetting(const Settings& settings, std::string_view key, std::vector<std::string>* value,
                    std::string* error);

// The dotted keys of settings that the table does not know.
std::vector<std::string> UnknownSettingKeys(const Settings& settings);

// A Seconds or Scale value of the process settings, checked by its kind: 0 with *value,
// kSettingsMissingKey (*value untouched), or another settings code with the message.
int32_t SettingChecked(std::string_view key, double* value, std::string* error);

// "127.0.0.1:8080", "[::1]:8080" or a bare port (on 127.0.0.1); false when it is none of these.
bool ParseListenAddress(const std::string& text, std::string* host, int* port);

// Whether clock.mode asks for the bench clock on virtual time: 0 with *isVirtual (false when the
// key is missing: "scaled" is the default), or kSettingsWrongType for any other value.
int32_t ClockModeIsVirtual(const Settings& settings, bool* isVirtual, std::string* error);

}  // namespace station
