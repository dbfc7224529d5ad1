#include "host/run/run_interrupt.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

namespace host {

bool RunInterrupt::Start(std::function<void()> onSecond) {
    onSecond_ = std::move(onSecond);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, &previous_) != 0) return false;
    started_ = true;
    // An ignored signal is never pending and never reaches the signalfd (a station started in
    // the background inherits SIGINT ignored): while blocked, the default action lets it queue.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGINT, &byDefault, &previousInt_);
    sigaction(SIGTERM, &byDefault, &previousTerm_);
    signals_ = signalfd(-1, &set, SFD_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (signals_ < 0 || wake_ < 0) return false;
    thread_ = std::thread([this] {
        int seen = 0;
        while (true) {
            pollfd fds[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            signalfd_siginfo info{};
            if (read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            if (++seen == 1) {
                requested_ = true;
                std::fprintf(stderr,
                             "\nstation: %s: the run ends after the test that is running (again to end it now)\n",
                             info.ssi_signo == SIGINT ? "interrupt" : "terminate");
                continue;
            }
            std::fprintf(stderr, "\nstation: second signal: the run ends now\n");
            if (onSecond_) onSecond_();
            // No flush of the streams: the running test may hold one of their locks for good
            // (a read of stdin); stderr is unbuffered anyway.
            _exit(kExitInterrupted);
        }
    });
    return true;
}

RunInterrupt::~RunInterrupt() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {}
        thread_.join();
    }
    if (signals_ >= 0) close(signals_);
    if (wake_ >= 0) close(wake_);
    if (started_) {
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
}

}  // namespace host
