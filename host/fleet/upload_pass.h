// One pass over a results folder's outbox: each waiting record sent in turn, the oldest first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "host/fleet/fleet_client.h"
#include "host/fleet/fleet_settings.h"

namespace host {

struct UploadTally {
    size_t stored = 0;        // the server stored them now
    size_t alreadyHad = 0;    // the server had them already (an earlier upload whose answer was lost)
    size_t setAside = 0;      // refused for good, moved to outbox/refused/
    size_t waiting = 0;       // still in the outbox
    bool serverAway = false;  // the pass stopped: no answer, 503, or the station not signed in (401)
    std::string problem;      // why the last record that stays waiting does (or the outbox unreadable)
    bool unreadable = false;  // the outbox could not be read
    size_t Acknowledged() const { return stored + alreadyHad; }
};

// Sends what waits in resultsDir's outbox, each record within fleet.timeoutSeconds and all of
// them before until (when given). A record the server holds leaves the outbox; one it refuses for
// good (409, 400, 413) is set aside, said, and never sent again; the pass stops at the first
// record the server could not take (away, 503, 401), leaving it and the rest waiting. first, when
// given, goes before the others. say gets one line per record that did not simply go.
UploadTally UploadWaiting(const std::string& resultsDir, const FleetSettings& fleet,
                          const std::function<void(const std::string&)>& say,
                          std::optional<std::chrono::steady_clock::time_point> until = std::nullopt,
                          const std::string& first = {});

}  // namespace host
