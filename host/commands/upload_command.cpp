/*
 * Sends what waits in a results folder's outbox to the fleet server, then sums the pass up in one
 * line on stdout and an exit code. The order is settings, results folder, outbox, upload; a
 * failure in the first three prints its reason on stderr and returns kExitUploadCannot before the
 * upload pass starts.
 */
#include "host/commands/upload_command.h"

#include <cstdio>
#include <filesystem>

#include "host/common/durable_file.h"
#include "host/fleet/fleet_settings.h"
#include "host/fleet/outbox.h"
#include "host/fleet/upload_pass.h"
#include "src/settings/settings.h"

namespace host {

namespace {
int Cannot(const std::string& why) {
    std::fprintf(stderr, "station upload: %s\n", why.c_str());
    return kExitUploadCannot;
}

std::string Records(size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }
}  // namespace

int UploadCommand(const std::string& resultsDir) {
    FleetSettings fleet;
    std::string error;
    std::string settings = station::SettingsPath();
    switch (LoadFleetSettings(settings, &fleet, &error)) {
        case FleetSetup::Configured: break;
        case FleetSetup::NotConfigured:
            return Cannot(Quoted(settings) + " has no [fleet] url: the records stay on this station");
        case FleetSetup::Invalid: return Cannot(error);
    }
    std::error_code ec;
    // Opened only to learn whether the folder can be read; this overload reports a failure in ec
    // instead of throwing.
    std::filesystem::directory_iterator readable(resultsDir, ec);
    if (ec) return Cannot("cannot read the results folder " + Quoted(resultsDir) + ": " + ec.message());
    // The first upload of a folder takes the records written before the station had a fleet.
    if (!OpenOutbox(resultsDir, &error)) return Cannot(error);
    UploadTally tally =
        UploadWaiting(resultsDir, fleet, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
    if (tally.unreadable) return kExitUploadCannot;
    std::printf("uploaded %s to %s", Records(tally.Acknowledged()).c_str(), fleet.url.c_str());
    if (tally.alreadyHad > 0) std::printf(" (%zu of them the server had already)", tally.alreadyHad);
    if (tally.setAside > 0)
        std::printf("; %s refused, kept in %s", Records(tally.setAside).c_str(),
                    Quoted(OutboxOf(resultsDir) + "/" + kRefusedFolder).c_str());
    std::printf("; %s still waiting%s\n", Records(tally.waiting).c_str(),
                tally.waiting > 0 ? (" (" + tally.problem + ")").c_str() : "");
    // Refused records do not count here: with 4 acknowledged, 1 set aside and 0 waiting the exit
    // code is still 0.
    return tally.waiting > 0 ? kExitUploadWaiting : 0;
}

}  // namespace host
