// The operator panel's own parts of station.toml: [panel] (where it listens, its token and TLS
// files, how long a sign-in lasts, the time limit of one test) and [[preset]] (the buttons:
// name, suite, run flags).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/access.h"

namespace host {

struct Preset {
    std::string name;
    int32_t suite = 2;
    uint32_t flags = 0;
    // The panel asks for the serial on the unit's label before the run starts: by default for
    // a run with no "Serial Number" test (suite 3, a run without FullSet or ShortSet).
    bool scanSerial = false;
};

// Whether a run of this suite and run flags asks for its unit's serial unless its preset says.
bool ScansSerialByDefault(int32_t suite, uint32_t flags);

struct PanelSettings {
    web::AccessSettings access;          // [panel] listen, token, tls_certificate, tls_key, session_hours
    std::string listen;                  // [panel] listen as written; empty when not given
    double testTimeLimitSeconds = 900;   // [panel] test_time_limit_seconds
    std::vector<std::string> operators;  // [panel] operators: who may sign on; empty: anyone by name
    std::vector<Preset> presets;         // [[preset]], or the default set
};

// How the web layer's access rules name [panel]'s keys.
web::AccessNames PanelAccessNames();

// The buttons of a station that names none.
std::vector<Preset> DefaultPresets();

// Reads [panel] and [[preset]] from settings text, by the settings registry's kinds; other
// sections are the module's. A missing [panel] leaves the defaults. False with a message
// naming the key, never a value.
bool ParsePanelSettings(const std::string& text, const std::string& source, PanelSettings* out, std::string* error);
// The same from a file; a missing file gives the defaults.
bool LoadPanelSettings(const std::string& path, PanelSettings* out, std::string* error);

}  // namespace host
