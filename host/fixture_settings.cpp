/*
 * Reads the list of fixtures from TOML text into Fixture records. LoadFixtures reads the file and
 * takes its folder as the base, ParseFixtures walks the fixture tables and compares each with
 * those before it, and ReadFixture checks one table and resolves its paths against the base. The
 * first problem ends the parse with a message, and the caller's list is then left as it was.
 */
#include "host/fixture_settings.h"

#include <filesystem>

#include "host/toml_tables.h"

namespace host {

namespace {

bool ReadFixture(const toml::table& table, const std::string& where, const std::string& base, Fixture* out,
                 std::string* error) {
    // Every key is checked before any is read, so a misspelt key is an error rather than a silent
    // default, and value_or below falls back only for a missing key.
    for (const auto& [key, node] : table) {
        std::string k(key.str());
        if (k != "name" && k != "dir" && k != "usb_bus") {
            *error = where + "." + k +
                     " is not a fixture key (name, dir, usb_bus); the fixture's own settings "
                     "go into the station.toml of its folder";
            return false;
        }
        if (!node.is_string()) {
            *error = where + "." + k + " must be a text";
            return false;
        }
    }
    out->name = table["name"].value_or(std::string());
    std::string dir = table["dir"].value_or(std::string());
    out->usbBus = table["usb_bus"].value_or(std::string());
    if (out->name.empty() || dir.empty()) {
        *error = where + " needs a name and a dir";
        return false;
    }
    std::filesystem::path path(dir);
    if (path.is_relative()) path = std::filesystem::path(base) / path;
    // Purely textual, so the folder need not exist: base "/srv/st" with dir "../a" gives "/srv/a".
    out->dir = path.lexically_normal().string();
    // An empty usbBus means none was given and must stay empty; joined to the base it would name
    // the base folder.
    if (!out->usbBus.empty() && std::filesystem::path(out->usbBus).is_relative())
        out->usbBus = (std::filesystem::path(base) / out->usbBus).lexically_normal().string();
    return true;
}

}  // namespace

bool ParseFixtures(const std::string& text, const std::string& source, const std::string& base,
                   std::vector<Fixture>* out, std::string* error) {
    toml::table root;
    if (!ParseSettingsText(text, source, &root, error)) return false;
    std::vector<Fixture> parsed;
    bool read = ForEachTable(
        root, "fixture", source,
        [&](const toml::table& table, const std::string& where) {
            Fixture fixture;
            if (!ReadFixture(table, where, base, &fixture, error)) return false;
            for (const Fixture& other : parsed) {
                if (other.name == fixture.name || other.dir == fixture.dir) {
                    *error = where + ": " + (other.name == fixture.name ? "the name" : "the folder") +
                             " is used by fixture \"" + other.name + "\" too";
                    return false;
                }
                // Any number of fixtures may leave usb_bus out; only given ones must differ.
                if (!fixture.usbBus.empty() && other.usbBus == fixture.usbBus) {
                    *error = where + ": the usb_bus is used by fixture \"" + other.name + "\" too";
                    return false;
                }
            }
            parsed.push_back(fixture);
            return true;
        },
        error);
    if (!read) return false;
    *out = std::move(parsed);
    return true;
}

bool LoadFixtures(const std::string& path, std::vector<Fixture>* out, std::string* error) {
    std::string text;
    // A settings file that cannot be read means no fixtures, not an error.
    if (!ReadSettingsFile(path, &text)) {
        out->clear();
        return true;
    }
    auto base = std::filesystem::absolute(path).parent_path().string();
    return ParseFixtures(text, path, base, out, error);
}

}  // namespace host
