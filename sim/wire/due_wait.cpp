#include "sim/wire/due_wait.h"

#include "sim/wire/clock_coordinator.h"

#include <cmath>
#include <ctime>

namespace sim {

int PollUntil(pollfd* fds, nfds_t count, platform::Clock& clock, double due) {
    double left = std::isinf(due) ? due : clock.RealSecondsUntil(due);
    if (std::isinf(left) || std::isnan(left)) return ppoll(fds, count, nullptr, nullptr);
    // A wait of days comes round again instead of overflowing the time-out.
    if (left > 86400.0) left = 86400.0;
    // Rounded up: a wake-up a nanosecond early would only come round again.
    double whole = std::floor(left);
    timespec wait{static_cast<time_t>(whole), static_cast<long>(std::ceil((left - whole) * 1e9))};
    if (wait.tv_nsec >= 1000000000L) {
        ++wait.tv_sec;
        wait.tv_nsec -= 1000000000L;
    }
    return ppoll(fds, count, &wait, nullptr);
}

ClockWatch::ClockWatch(platform::Clock& clock, std::function<void()> moved)
    : clock_(clock), moved_(moved), coordinator_(CoordinatorOf(clock)), id_(clock.Watch(std::move(moved))) {}

int ClockWatch::Poll(pollfd* fds, nfds_t count, double due) {
    if (coordinator_) coordinator_->Idle(id_, due);
    return PollUntil(fds, count, clock_, due);
}

void ClockWatch::Wake() {
    if (coordinator_ && id_ != 0) coordinator_->Wake(id_);
    else moved_();
}

ClockWatch::~ClockWatch() {
    if (id_ != 0) clock_.Unwatch(id_);
}

}  // namespace sim
