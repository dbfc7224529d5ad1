// Waiting for a bench time: the emulator's threads sleep in ppoll until a descriptor is ready
// or the bench clock says the next timed action is due, so an action runs on time at any time
// scale instead of at the next tick of a fixed real-time period.
#pragma once

#include <poll.h>

#include <functional>

#include "platform/clock.h"

namespace sim {

// ppoll on fds until one is ready or `clock` reads `due` (infinity: no time limit). Returns
// what ppoll returns.
int PollUntil(pollfd* fds, nfds_t count, platform::Clock& clock, double due);

class ClockCoordinator;

// Keeps `moved` registered with a clock that moves only when it is slept on or set (virtual
// time), so a thread waiting for a bench time hears of it; nothing for clocks that run. On a
// bench clock shared with the station (ClockCoordinator) the watching thread is one of the
// parties: busy from when it is woken until it waits again in Poll.
class ClockWatch {
public:
    ClockWatch(platform::Clock& clock, std::function<void()> moved);
    ~ClockWatch();
    ClockWatch(const ClockWatch&) = delete;
    ClockWatch& operator=(const ClockWatch&) = delete;

    // PollUntil on this watch's clock, the thread counted as waiting meanwhile.
    int Poll(pollfd* fds, nfds_t count, double due);
    // Wakes the watching thread (calls `moved`), counted busy until it waits again.
    void Wake();

private:
    platform::Clock& clock_;
    std::function<void()> moved_;
    ClockCoordinator* coordinator_;
    int id_;
};

}  // namespace sim
