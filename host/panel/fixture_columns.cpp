/*
 * Turns the list of fixtures into panel columns, each with its own copy of the shared supervisor
 * options. The copy is pointed at the fixture's folder for its work, results and log, and its
 * environment names the fixture's settings file. One bad fixture fails the whole call, and `out`
 * is then left untouched.
 */
#include "host/panel/fixture_columns.h"

#include <filesystem>
#include <map>

namespace host {

bool FixtureColumns(const std::vector<Fixture>& fixtures, const SupervisorOptions& shared,
                    std::vector<PanelFixture>* out, std::string* error) {
    std::vector<PanelFixture> columns;
    for (const Fixture& f : fixtures) {
        std::string settings = f.dir + "/station.toml";
        std::error_code ec;
        if (!std::filesystem::is_regular_file(settings, ec)) {
            *error = "fixture \"" + f.name + "\": " + settings +
                     " is missing (each fixture's folder holds its own settings)";
            return false;
        }
        PanelFixture column{f.name, shared};
        column.supervisor.workDir = f.dir;
        column.supervisor.resultsDir = f.dir + "/results";
        column.supervisor.logPath = f.dir + "/panel-runs.log";
        std::map<std::string, std::string> environment = {{"STATION_SETTINGS", settings}};
        if (!f.usbBus.empty()) environment["CVM_USB_BUS"] = f.usbBus;
        auto more = shared.environment;
        // Captures copies, so it outlives this call. The shared environment is asked afresh each
        // time, and the fixture's entries are written last: a shared CVM_USB_BUS gives way to the
        // fixture's own, but stays when the fixture names none.
        column.supervisor.environment = [environment, more] {
            auto all = more ? more() : std::map<std::string, std::string>{};
            for (const auto& [k, v] : environment) all[k] = v;
            return all;
        };
        columns.push_back(std::move(column));
    }
    *out = std::move(columns);
    return true;
}

}  // namespace host
