/*
 * Reads the panel's settings straight from parsed TOML: the [panel] section, then the [[preset]]
 * tables, into one PanelSettings. The loader from a file passes its text to ParsePanelSettings,
 * which checks each value's type and range through the helpers here and writes the caller's
 * settings only when everything was good. Messages are built from the source, the section and the
 * key, and reading stops at the first one.
 */
#include "host/panel_settings.h"

#include "host/run_flags.h"
#include "host/toml_tables.h"

namespace host {

std::vector<Preset> DefaultPresets() {
    return {
        {"Calibration run", 2, 0x701C0},       {"Production run", 2, 0x70000},
        {"Short set on the jig", 2, 0x830000}, {"No jig", 2, 0x400},
        {"M5 calibration", 3, 0x40080},
    };
}

bool ParseListenAddress(const std::string& text, std::string* host, int* port) {
    std::string h;
    std::string p;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else if (text.find(':') != std::string::npos) {
        // The last colon is the separator, so an IPv6 address without brackets also splits:
        // "::1:8080" gives ::1 and 8080.
        size_t colon = text.rfind(':');
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    } else {
        h = "127.0.0.1";
        p = text;
    }
    // At most five digits and nothing else, so stoi can neither throw nor overflow: 99999 is the
    // largest it sees, and the check below refuses it. A lone word such as "localhost" lands in
    // the port and fails here.
    if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    int value = std::stoi(p);
    if (value > 65535) return false;
    *host = h;
    *port = value;
    return true;
}

namespace {

// An absent key is good and leaves *value alone, so the caller's default stands. Only a value of
// another type is an error.
bool Text(const toml::table& table, const char* key, const std::string& where, std::string* value, std::string* error) {
    const toml::node* node = table.get(key);
    if (!node) return true;
    auto text = node->value<std::string>();
    if (!text) {
        *error = where + "." + key + " must be a text";
        return false;
    }
    *value = *text;
    return true;
}

bool ReadPanel(const toml::table& panel, const std::string& source, PanelSettings* out, std::string* error) {
    std::string where = source + ": panel";
    std::string& listen = out->listen;
    if (!Text(panel, "listen", where, &listen, error)) return false;
    // The parser writes straight into the access settings. An empty or absent listen skips it, and
    // their default host and port remain.
    if (!listen.empty() && !ParseListenAddress(listen, &out->access.host, &out->access.port)) {
        *error = where + ".listen must be ADDRESS:PORT";
        return false;
    }
    if (!Text(panel, "token", where, &out->access.token, error) ||
        !Text(panel, "tls_certificate", where, &out->access.tlsCertificate, error) ||
        !Text(panel, "tls_key", where, &out->access.tlsKey, error))
        return false;
    if (const toml::node* hours = panel.get("session_hours")) {
        auto value = hours->value<double>();
        // Written as "not above 0" rather than "0 or below" so that a TOML nan, for which every
        // comparison is false, is refused too. The upper bound also stops inf.
        if (!value || !(*value > 0) || *value > web::kLongestSessionHours) {
            *error = where + ".session_hours must be a number of hours above 0 and at most 8760";
            return false;
        }
        out->access.sessionHours = *value;
    }
    if (const toml::node* limit = panel.get("test_time_limit_seconds")) {
        auto seconds = limit->value<double>();
        // The same form of test refuses nan as well as zero and negative numbers.
        if (!seconds || !(*seconds > 0)) {
            *error = where + ".test_time_limit_seconds must be a positive number";
            return false;
        }
        out->testTimeLimitSeconds = *seconds;
    }
    return true;
}

bool ReadPreset(const toml::table& preset, const std::string& where, Preset* out, std::string* error) {
    if (!Text(preset, "name", where, &out->name, error)) return false;
    if (out->name.empty()) {
        *error = where + " needs a name";
        return false;
    }
    auto suite = preset["suite"].value<int64_t>();
    // A missing suite, one that is no integer and one out of range all get this message. The check
    // also makes the narrowing below lossless.
    if (!suite || (*suite != 2 && *suite != 3)) {
        *error = where + ".suite must be 2 or 3";
        return false;
    }
    out->suite = static_cast<int32_t>(*suite);
    const toml::node* flags = preset.get("flags");
    if (!flags) {
        *error = where + " needs flags";
        return false;
    }
    // The number is tried first, then the text; anything else, such as an array, falls to the last
    // branch.
    if (auto number = flags->value<int64_t>()) {
        // The value must fit 32 unsigned bits, or the cast would change it: -1 would turn into all
        // bits set, and 4294967296 into 0.
        if (*number < 0 || *number > 0xFFFFFFFFLL) {
            *error = where + ".flags is out of range";
            return false;
        }
        out->flags = static_cast<uint32_t>(*number);
    } else if (auto names = flags->value<std::string>()) {
        std::string why;
        // The parser's reason does not know which preset it came from, so the table and key are
        // put before it.
        auto parsed = ParseRunFlags(*names, &why);
        if (!parsed) {
            *error = where + ".flags: " + why;
            return false;
        }
        out->flags = *parsed;
    } else {
        *error = where + ".flags must be a number or flag names";
        return false;
    }
    return true;
}

}  // namespace

bool ParsePanelSettings(const std::string& text, const std::string& source, PanelSettings* out, std::string* error) {
    // Everything is gathered here first, so an error in a late preset leaves *out untouched.
    PanelSettings parsed;
    toml::table root;
    if (!ParseSettingsText(text, source, &root, error)) return false;
    // A text without a panel key keeps the defaults, but one such as panel = 5 is refused rather
    // than ignored.
    if (const toml::node* panel = root.get("panel")) {
        if (!panel->is_table()) {
            *error = source + ": panel must be a section";
            return false;
        }
        if (!ReadPanel(*panel->as_table(), source, &parsed, error)) return false;
    }
    bool read = ForEachTable(
        root, "preset", source,
        [&](const toml::table& table, const std::string& where) {
            Preset preset;
            if (!ReadPreset(table, where, &preset, error)) return false;
            // Compares with the presets accepted so far, so the message points at the later of two
            // equal names.
            for (const Preset& other : parsed.presets) {
                if (other.name == preset.name) {
                    *error = where + ": the name is used twice";
                    return false;
                }
            }
            parsed.presets.push_back(preset);
            return true;
        },
        error);
    if (!read) return false;
    // The defaults stand in only when the text names no preset at all; a single one replaces them
    // all.
    if (parsed.presets.empty()) parsed.presets = DefaultPresets();
    *out = std::move(parsed);
    return true;
}

bool LoadPanelSettings(const std::string& path, PanelSettings* out, std::string* error) {
    std::string text;
    // Without a text to read the panel still gets its default settings and buttons, and the call
    // succeeds. Text that was read but is wrong fails below, with the path as its source.
    if (!ReadSettingsFile(path, &text)) {
        *out = PanelSettings{};
        out->presets = DefaultPresets();
        return true;
    }
    return ParsePanelSettings(text, path, out, error);
}

}  // namespace host
