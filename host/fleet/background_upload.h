// The uploads of `station serve`: a thread that sends what waits in each fixture's outbox,
// again after each run, every minute while all is well and with a growing pause (1 s doubling
// up to 5 min) while the server is away. Its pauses go by the station's clock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/fleet/fleet_settings.h"
#include "platform/clock.h"

namespace host {

struct UploadFolder {
    std::string resultsDir;
    FleetSettings fleet;
    // Told how many records wait there after each pass that changed it.
    std::function<void(size_t)> waitingChanged;
};

class BackgroundUpload {
public:
    constexpr static double kFirstPauseSeconds = 1;
    constexpr static double kLongestPauseSeconds = 300;
    constexpr static double kIdlePollSeconds = 60;

    // clock: the one the pauses go by (nullptr: the process's current clock); say: the lines of
    // what happened (records refused, the server away or back).
    BackgroundUpload(std::vector<UploadFolder> folders, platform::Clock* clock,
                     std::function<void(const std::string&)> say);
    ~BackgroundUpload();
    BackgroundUpload(const BackgroundUpload&) = delete;
    BackgroundUpload& operator=(const BackgroundUpload&) = delete;

    void Start();
    void Stop();
    // A record was written: a pass now, whatever the pause.
    void Nudge();
    // How many records wait in the folder, as the last pass found.
    size_t Waiting(size_t folder) const;
    // Waits until at least `passes` passes have ended and the thread pauses; false on time-out.
    bool WaitForPause(size_t passes, std::chrono::milliseconds timeout);
    // The pause the thread is in, in seconds of its clock (0 while it passes).
    double PauseSeconds() const;

private:
    void Loop();
    // One pass over every folder: true when the server took (or refused) all it was given.
    bool Pass();
    void PauseUntil(double time);

    std::vector<UploadFolder> folders_;
    platform::Clock* clock_;
    std::function<void(const std::string&)> say_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable paused_;
    std::vector<size_t> waiting_;
    size_t passes_ = 0;
    double pause_ = 0;
    bool pausing_ = false;
    bool nudged_ = false;
    bool stopping_ = false;
    bool away_ = false;  // the last pass found the server away
    int watch_ = 0;
    std::thread thread_;
};

}  // namespace host
