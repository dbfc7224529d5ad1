// The panel's columns of a station with [[fixture]]s: each fixture's runs start in its own
// folder, with its own settings file and device bus, and keep their records there.
#pragma once

#include <string>
#include <vector>

#include "host/panel/fixture_settings.h"
#include "host/panel/run_supervisor.h"

namespace host {

// One of several fixtures a station drives: its column on the page, its runs.
struct PanelFixture {
    std::string name;
    SupervisorOptions supervisor;  // its testTimeLimitSeconds is taken from settings
};

// One column per fixture, from the supervisor options every fixture shares. False with a
// message when a fixture's folder or its station.toml is missing.
bool FixtureColumns(const std::vector<Fixture>& fixtures, const SupervisorOptions& shared,
                    std::vector<PanelFixture>* out, std::string* error);

}  // namespace host
