// Station settings from station.toml: the values the station supplies (server, keys, meter
// port, clock scale). Messages name the key, never a value, so no secret reaches a log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace station {

constexpr int32_t kSettingsNoFile = 20001;
constexpr int32_t kSettingsParseError = 20002;
constexpr int32_t kSettingsMissingKey = 20003;
constexpr int32_t kSettingsWrongType = 20004;

class Settings {
public:
    Settings();
    ~Settings();
    Settings(Settings&&) noexcept;
    Settings& operator=(Settings&&) noexcept;

    // Reads a file, or text already in memory (source names it in messages).
    static int32_t LoadFile(const std::string& path, Settings* out, std::string* error);
    static int32_t LoadText(std::string_view text, const std::string& source, Settings* out, std::string* error);

    // Keys are dotted: "server.port", "flash_keys.image_a".
    int32_t String(std::string_view key, std::string* value, std::string* error) const;
    int32_t Integer(std::string_view key, int64_t* value, std::string* error) const;
    int32_t U32(std::string_view key, uint32_t* value, std::string* error) const;   // 0..0xFFFFFFFF
    int32_t Number(std::string_view key, double* value, std::string* error) const;  // integer or float
    int32_t Bool(std::string_view key, bool* value, std::string* error) const;      // true or false
    int32_t Strings(std::string_view key, std::vector<std::string>* value, std::string* error) const;  // ["a", "b"]
    bool Has(std::string_view key) const;
    // Every value's dotted key, once; an array counts as one value, but the keys of an array of
    // tables are its tables' keys under its name ("preset.name").
    std::vector<std::string> Keys() const;
    const std::string& Source() const { return source_; }

    // The section [name] as settings of its own, whose keys are the section's ("listen"), whose
    // Source() is "SOURCE: NAME" and whose Section() is name: 0, kSettingsMissingKey when there
    // is none, kSettingsWrongType with "SOURCE: NAME must be a section" when it is a value.
    int32_t Section(std::string_view name, Settings* out, std::string* error) const;
    // The tables of [[name]] in order, each as settings of its own as above with the Source()
    // "SOURCE: NAME K" (K from 1); none when there is no [[name]]. kSettingsWrongType with
    // "SOURCE: NAME must be written [[NAME]]" when name is anything but an array of tables.
    int32_t Tables(std::string_view name, std::vector<Settings>* out, std::string* error) const;
    // The section these settings are, or one table of; empty for the whole file.
    const std::string& Section() const { return section_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string source_;
    std::string section_;
};

// Where the station's settings live: $STATION_SETTINGS, else ./station.toml.
std::string SettingsPath();

// The process's settings, loaded once on first use; nullptr with a message when they cannot
// be loaded (a later call tries again). Installs the bench clock when no other clock was
// installed: on virtual time (clock.mode = "virtual") the emulator's, shared
// (platform::SharedBenchClock), else a scaled one when clock.scale is set.
const Settings* ProcessSettings(std::string* error);
// Forget the loaded settings (tests; hosts that change their working folder).
void ResetProcessSettings();

// Shorthands on the process settings: 0 or a settings code with the message in *error.
int32_t SettingString(std::string_view key, std::string* value, std::string* error);
int32_t SettingU32(std::string_view key, uint32_t* value, std::string* error);
int32_t SettingNumber(std::string_view key, double* value, std::string* error);
int32_t SettingInteger(std::string_view key, int64_t* value, std::string* error);

}  // namespace station
