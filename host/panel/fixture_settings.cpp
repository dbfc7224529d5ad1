/*
 * Reads the [[fixture]] tables of a station's settings into a list with full paths. ParseFixtures
 * takes text and LoadFixtures a file; both hand the parsed settings to ReadFixtures, which reads
 * each table through ReadFixture and compares it with those before it. The caller's list is
 * replaced only when every table is good.
 */
#include "host/panel/fixture_settings.h"

#include <filesystem>

#include "src/settings/setting_keys.h"
#include "src/settings/settings.h"

namespace host {

namespace {

bool ReadFixture(const station::Settings& table, const std::string& base, Fixture* out, std::string* error) {
    const std::string& where = table.Source();
    // Keys are checked before values are read, so a misspelt or misplaced setting is reported by
    // name rather than ignored.
    for (const std::string& key : table.Keys()) {
        if (!station::FindSettingKey("fixture." + key)) {
            *error = where + "." + key + " is not a fixture key (" + station::SectionKeysText("fixture") +
                     "); the fixture's own settings go into the station.toml of its folder";
            return false;
        }
    }
    std::string dir;
    for (auto [key, value] :
         {std::pair{"fixture.name", &out->name}, {"fixture.dir", &dir}, {"fixture.usb_bus", &out->usbBus}}) {
        // A missing key passes here and leaves its target empty. The check after the loop then
        // insists on name and dir, while usb_bus may stay empty.
        std::string why;
        int32_t code = station::ReadSetting(table, key, value, &why);
        if (code != 0 && code != station::kSettingsMissingKey) {
            *error = why;
            return false;
        }
    }
    if (out->name.empty() || dir.empty()) {
        *error = where + " needs a name and a dir";
        return false;
    }
    // Normalising works on the text alone and does not touch the disk: base /srv/station with dir
    // ../left gives /srv/left. It also lets the duplicate check compare folders as strings.
    std::filesystem::path path(dir);
    if (path.is_relative()) path = std::filesystem::path(base) / path;
    out->dir = path.lexically_normal().string();
    if (!out->usbBus.empty() && std::filesystem::path(out->usbBus).is_relative())
        out->usbBus = (std::filesystem::path(base) / out->usbBus).lexically_normal().string();
    return true;
}

bool ReadFixtures(const station::Settings& file, const std::string& base, std::vector<Fixture>* out,
                  std::string* error) {
    std::vector<station::Settings> tables;
    if (file.Tables("fixture", &tables, error) != 0) return false;
    std::vector<Fixture> parsed;
    for (const station::Settings& table : tables) {
        Fixture fixture;
        if (!ReadFixture(table, base, &fixture, error)) return false;
        for (const Fixture& other : parsed) {
            if (other.name == fixture.name || other.dir == fixture.dir) {
                *error = table.Source() + ": " + (other.name == fixture.name ? "the name" : "the folder") +
                         " is used by fixture \"" + other.name + "\" too";
                return false;
            }
            // Several fixtures may leave usb_bus empty; only a bus that is named has to be unique.
            if (!fixture.usbBus.empty() && other.usbBus == fixture.usbBus) {
                *error = table.Source() + ": the usb_bus is used by fixture \"" + other.name + "\" too";
                return false;
            }
        }
        parsed.push_back(fixture);
    }
    *out = std::move(parsed);
    return true;
}

}  // namespace

bool ParseFixtures(const std::string& text, const std::string& source, const std::string& base,
                   std::vector<Fixture>* out, std::string* error) {
    station::Settings file;
    if (station::Settings::LoadText(text, source, &file, error) != 0) return false;
    return ReadFixtures(file, base, out, error);
}

bool LoadFixtures(const std::string& path, std::vector<Fixture>* out, std::string* error) {
    station::Settings file;
    int32_t code = station::Settings::LoadFile(path, &file, error);
    // Only a missing file counts as having no fixtures; any other nonzero code is a failure.
    if (code == station::kSettingsNoFile) {
        out->clear();
        return true;
    }
    if (code != 0) return false;
    // Made absolute first, since a bare file name has an empty parent path and would give relative
    // fixture folders no base.
    auto base = std::filesystem::absolute(path).parent_path().string();
    return ReadFixtures(file, base, out, error);
}

}  // namespace host
