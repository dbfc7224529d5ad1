/*
 * Uploads waiting records from a single worker thread that alternates between a pass over all
 * folders and a pause. Pass stores each folder's count for Waiting, and its result decides how
 * long PauseUntil sleeps. Stop, Nudge and a change of a watched clock end or recheck the pause
 * through wake_, while paused_ tells WaitForPause that a pause has begun. mutex_ guards the shared
 * counts and flags; it is not held during uploads or callbacks.
 */
#include "host/fleet/background_upload.h"

#include <algorithm>
#include <cmath>

#include "host/fleet/outbox.h"
#include "host/fleet/upload_pass.h"

namespace host {

BackgroundUpload::BackgroundUpload(std::vector<UploadFolder> folders, platform::Clock* clock,
                                   std::function<void(const std::string&)> say)
    : folders_(std::move(folders)),
      clock_(clock ? clock : &platform::CurrentClock()),
      say_(std::move(say)),
      waiting_(folders_.size(), 0) {}

BackgroundUpload::~BackgroundUpload() { Stop(); }

void BackgroundUpload::Start() {
    if (thread_.joinable() || folders_.empty()) return;
    // A clock that moves only when set tells when it does; the pause then ends on time.
    watch_ = clock_->Watch([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    });
    thread_ = std::thread([this] { Loop(); });
}

void BackgroundUpload::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    // Comes after the join and without mutex_ held, since the watch callback takes that mutex.
    // Zeroing watch_ lets the destructor call Stop again.
    if (watch_ != 0) clock_->Unwatch(watch_);
    watch_ = 0;
}

void BackgroundUpload::Nudge() {
    std::lock_guard<std::mutex> lock(mutex_);
    nudged_ = true;
    wake_.notify_all();
}

size_t BackgroundUpload::Waiting(size_t folder) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return folder < waiting_.size() ? waiting_[folder] : 0;
}

double BackgroundUpload::PauseSeconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pausing_ ? pause_ : 0;
}

bool BackgroundUpload::WaitForPause(size_t passes, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return paused_.wait_for(lock, timeout, [&] { return pausing_ && passes_ >= passes; });
}

bool BackgroundUpload::Pass() {
    bool allTaken = true;
    for (size_t k = 0; k < folders_.size(); ++k) {
        const UploadFolder& folder = folders_[k];
        UploadTally tally = UploadWaiting(folder.resultsDir, folder.fleet, say_);
        bool changed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The first pass reports every folder, even one with 0 waiting, so listeners get a
            // starting value.
            changed = waiting_[k] != tally.waiting || passes_ == 0;
            waiting_[k] = tally.waiting;
        }
        if (changed && folder.waitingChanged) folder.waitingChanged(tally.waiting);
        if (tally.serverAway || tally.unreadable) allTaken = false;
        bool wasAway = away_;
        // away_ changes only between passes, so the outage is announced when it begins and not
        // again at each retry.
        if (tally.serverAway && !wasAway)
            say_(std::to_string(tally.waiting) + " records waiting for the fleet: " + tally.problem);
        if (tally.Acknowledged() > 0)
            say_(std::to_string(tally.Acknowledged()) + " records uploaded to the fleet from " + folder.resultsDir);
    }
    return allTaken;
}

void BackgroundUpload::PauseUntil(double time) {
    std::unique_lock<std::mutex> lock(mutex_);
    pausing_ = true;
    paused_.notify_all();
    // A nudge that came during the pass is still set here, so the wait is skipped and the next
    // pass follows at once. The 1 s cap below makes the loop look at the clock again regularly.
    while (!stopping_ && !nudged_ && clock_->Now() < time) {
        // A clock of its own pace says how long; one that moves when set wakes the wait itself.
        double real = std::min(clock_->RealSecondsUntil(time), 1.0);
        wake_.wait_for(lock, std::chrono::duration<double>(real));
    }
    nudged_ = false;
    pausing_ = false;
}

void BackgroundUpload::Loop() {
    double pause = kFirstPauseSeconds;
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            nudged_ = false;
        }
        bool allTaken = Pass();
        away_ = !allTaken;
        double next = allTaken ? kIdlePollSeconds : pause;
        // With the server away the pauses run 1, 2, 4 and so on to 256, then 300 s; one good pass
        // gives 60 s and resets the next failure's pause to 1 s.
        pause = allTaken ? kFirstPauseSeconds : std::min(pause * 2, kLongestPauseSeconds);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++passes_;
            pause_ = next;
        }
        PauseUntil(clock_->Now() + next);
    }
}

}  // namespace host
