/*
 * Turns the [panel] section and the [[preset]] tables of a settings text or file into one
 * PanelSettings. Both public readers load the document and hand it to ReadPanelSettings, which
 * reads the section first, then each preset, and moves the result out at the end. Keys are read
 * through the settings registry, so kinds are judged there and only the rules between keys are
 * kept here. A failure at any step stops the reading with false and leaves the caller's settings
 * as they were.
 */
#include "host/panel/panel_settings.h"

#include "host/run/run_flags.h"
#include "src/module/test_module.h"
#include "src/settings/setting_keys.h"
#include "src/settings/settings.h"

namespace host {

web::AccessNames PanelAccessNames() {
    web::AccessNames names;
    names.section = "[panel] ";
    names.certificate = "tls_certificate";
    names.key = "tls_key";
    names.sessionHours = "session_hours";
    names.where = " in station.toml";
    names.tlsNamedIn = "[panel]";
    return names;
}

// Suite 3 is asked whatever its flags, so "M5 calibration" scans although it has FullSet;
// "Production run" is suite 2 with FullSet and does not.
bool ScansSerialByDefault(int32_t suite, uint32_t flags) {
    // Suite 2 reads the unit's serial in its "Serial Number" test, of the full and the short set.
    return suite == 3 || !(flags & (FullSet | ShortSet));
}

std::vector<Preset> DefaultPresets() {
    constexpr uint32_t kProduction = FullSet | JigAttached | UseServer;
    std::vector<Preset> presets = {
        {"Calibration run", 2, kProduction | CalibrationRun | AssignSerial | AssignMac},
        {"Production run", 2, kProduction},
        {"Short set on the jig", 2, ShortSet | JigAttached | UseServer},
        {"No jig", 2, NoJig},
        {"M5 calibration", 3, FullSet | CalibrationRun},
    };
    // The table above leaves scanSerial out, so the built-in buttons follow the same rule as
    // presets read from a file.
    for (Preset& p : presets) p.scanSerial = ScansSerialByDefault(p.suite, p.flags);
    return presets;
}

namespace {

// A key of the registry that may be left out: true when it is there and good, or not there.
template <typename T>
bool Optional(const station::Settings& settings, const char* key, T* value, std::string* error) {
    // The message goes to a local first, so that a key merely left out puts nothing in *error.
    std::string why;
    int32_t code = station::ReadSetting(settings, key, value, &why);
    if (code == 0 || code == station::kSettingsMissingKey) return true;
    *error = why;
    return false;
}

bool ReadPanel(const station::Settings& file, PanelSettings* out, std::string* error) {
    station::Settings panel;
    int32_t code = file.Section("panel", &panel, error);
    // No [panel] at all is good: every field keeps the default it was constructed with.
    if (code == station::kSettingsMissingKey) return true;
    if (code != 0) return false;
    if (!Optional(panel, "panel.listen", &out->listen, error) ||
        !Optional(panel, "panel.token", &out->access.token, error) ||
        !Optional(panel, "panel.tls_certificate", &out->access.tlsCertificate, error) ||
        !Optional(panel, "panel.tls_key", &out->access.tlsKey, error) ||
        !Optional(panel, "panel.session_hours", &out->access.sessionHours, error) ||
        !Optional(panel, "panel.test_time_limit_seconds", &out->testTimeLimitSeconds, error) ||
        !Optional(panel, "panel.operators", &out->operators, error))
        return false;
    // The upper limit is checked here, after the registry has accepted the value, because it
    // belongs to the web layer.
    if (out->access.sessionHours > web::kLongestSessionHours) {
        *error = panel.Source() + ".session_hours must be at most " +
                 std::to_string(static_cast<int>(web::kLongestSessionHours)) + " hours";
        return false;
    }
    // The address as written stays in listen, while its host and port go to the access settings.
    // An empty listen is not parsed, so their defaults stand.
    if (!out->listen.empty()) station::ParseListenAddress(out->listen, &out->access.host, &out->access.port);
    return true;
}

bool ReadPreset(const station::Settings& preset, Preset* out, std::string* error) {
    const std::string& where = preset.Source();
    if (!Optional(preset, "preset.name", &out->name, error)) return false;
    if (out->name.empty()) {
        *error = where + " needs a name";
        return false;
    }
    int64_t suite = 0;
    int32_t code = station::ReadSetting(preset, "preset.suite", &suite, error);
    // A missing key gets a message that names the preset; for other failures the text from
    // ReadSetting stands.
    if (code == station::kSettingsMissingKey) *error = where + " needs a suite (2 or 3)";
    if (code != 0) return false;
    out->suite = static_cast<int32_t>(suite);
    // The value is checked before it is read, because flags may be a number or names and the two
    // reads below pass no error text on.
    code = station::CheckSettingValue(preset, *station::FindSettingKey("preset.flags"), error);
    if (code == station::kSettingsMissingKey) *error = where + " needs flags";
    if (code != 0) return false;
    int64_t number = 0;
    std::string names;
    // A number is judged as the names are: bits no test knows are refused here, not at the run.
    if (preset.Integer("flags", &number, nullptr) == 0) names = std::to_string(number);
    else preset.String("flags", &names, nullptr);
    std::string why;
    // Both spellings meet in this one parser: flags = 1024 arrives as the text "1024" and is
    // judged like a name.
    auto parsed = ParseRunFlags(names, &why);
    if (!parsed) {
        *error = where + ".flags: " + why;
        return false;
    }
    out->flags = *parsed;
    // Must come after suite and flags are set, and before scan_serial is read: the computed value
    // is what an absent key leaves in place.
    out->scanSerial = ScansSerialByDefault(out->suite, out->flags);
    return Optional(preset, "preset.scan_serial", &out->scanSerial, error);
}

bool ReadPanelSettings(const station::Settings& file, PanelSettings* out, std::string* error) {
    // Filled apart from *out, so a bad third preset cannot leave the caller with the first two.
    PanelSettings parsed;
    if (!ReadPanel(file, &parsed, error)) return false;
    std::vector<station::Settings> tables;
    if (file.Tables("preset", &tables, error) != 0) return false;
    for (const station::Settings& table : tables) {
        Preset preset;
        if (!ReadPreset(table, &preset, error)) return false;
        // Names are compared exactly, so two presets that differ only in case are both kept.
        for (const Preset& other : parsed.presets) {
            if (other.name == preset.name) {
                *error = table.Source() + ": the name is used twice";
                return false;
            }
        }
        parsed.presets.push_back(preset);
    }
    // One preset in the file replaces the whole default set; the two are not merged.
    if (parsed.presets.empty()) parsed.presets = DefaultPresets();
    *out = std::move(parsed);
    return true;
}

}  // namespace

bool ParsePanelSettings(const std::string& text, const std::string& source, PanelSettings* out, std::string* error) {
    station::Settings file;
    if (station::Settings::LoadText(text, source, &file, error) != 0) return false;
    return ReadPanelSettings(file, out, error);
}

bool LoadPanelSettings(const std::string& path, PanelSettings* out, std::string* error) {
    station::Settings file;
    int32_t code = station::Settings::LoadFile(path, &file, error);
    // Only a file that is not there counts as defaults. Other load failures are reported, so a
    // broken file does not quietly become the built-in panel.
    if (code == station::kSettingsNoFile) {
        *out = PanelSettings{};
        out->presets = DefaultPresets();
        return true;
    }
    if (code != 0) return false;
    return ReadPanelSettings(file, out, error);
}

}  // namespace host
