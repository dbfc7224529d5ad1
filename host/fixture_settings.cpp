#include "host/fixture_settings.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

namespace host {

namespace {

bool ReadFixture(const toml::table& table, const std::string& where, const std::string& base, Fixture* out,
                 std::string* error) {
    for (const auto& [key, node] : table) {
        std::string k(key.str());
        if (k != "name" && k != "dir" && k != "usb_bus") {
            *error = where + "." + k + " is not a fixture key (name, dir, usb_bus); the fixture's own settings "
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
    out->dir = path.lexically_normal().string();
    if (!out->usbBus.empty() && std::filesystem::path(out->usbBus).is_relative())
        out->usbBus = (std::filesystem::path(base) / out->usbBus).lexically_normal().string();
    return true;
}

}  // namespace

bool ParseFixtures(const std::string& text, const std::string& source, const std::string& base,
                   std::vector<Fixture>* out, std::string* error) {
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        std::ostringstream message;
        message << source << ": not valid settings (line " << e.source().begin.line << "): " << e.description();
        *error = message.str();
        return false;
    }
    std::vector<Fixture> parsed;
    if (const toml::node* fixtures = root.get("fixture")) {
        const toml::array* list = fixtures->as_array();
        if (!list || !list->is_array_of_tables()) {
            *error = source + ": fixture must be written [[fixture]]";
            return false;
        }
        for (size_t k = 0; k < list->size(); ++k) {
            Fixture fixture;
            std::string where = source + ": fixture " + std::to_string(k + 1);
            if (!ReadFixture(*list->get(k)->as_table(), where, base, &fixture, error)) return false;
            for (const Fixture& other : parsed) {
                if (other.name == fixture.name || other.dir == fixture.dir) {
                    *error = where + ": " + (other.name == fixture.name ? "the name" : "the folder") +
                             " is used by fixture \"" + other.name + "\" too";
                    return false;
                }
                if (!fixture.usbBus.empty() && other.usbBus == fixture.usbBus) {
                    *error = where + ": the usb_bus is used by fixture \"" + other.name + "\" too";
                    return false;
                }
            }
            parsed.push_back(fixture);
        }
    }
    *out = std::move(parsed);
    return true;
}

bool LoadFixtures(const std::string& path, std::vector<Fixture>* out, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        out->clear();
        return true;
    }
    std::ostringstream content;
    content << file.rdbuf();
    auto base = std::filesystem::absolute(path).parent_path().string();
    return ParseFixtures(content.str(), path, base, out, error);
}

}  // namespace host
