// A pseudo-terminal for an emulated bench instrument: the station opens its terminal end (or a
// symlink to it) as it would a serial device, the emulator serves the other end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/meter/bench_meter.h"
#include "sim/wire/clock_coordinator.h"

namespace sim {

class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // Opens a pair in raw mode, the emulator's end non-blocking; 0 or an errno value.
    int32_t Open(std::string* error);
    void Close();
    bool IsOpen() const { return master_ >= 0; }
    int Master() const { return master_; }
    // The emulator keeps the terminal end open too, so the pair survives the station's closes.
    int Terminal() const { return terminal_; }
    const std::string& TerminalPath() const { return terminalPath_; }

private:
    int master_ = -1;
    int terminal_ = -1;
    std::string terminalPath_;
};

// Serves a bench meter on a pseudo-terminal, from its own thread or, for tests in virtual time,
// only when Settle is called.
class MeterOnPty : private ClockCoordinator::Source {
public:
    explicit MeterOnPty(std::shared_ptr<BenchMeter> meter);
    ~MeterOnPty();
    MeterOnPty(const MeterOnPty&) = delete;
    MeterOnPty& operator=(const MeterOnPty&) = delete;

    // linkPath, when not empty, becomes a symlink to the terminal (an existing symlink there is
    // replaced, any other file is left alone and refused). 0 or an errno value.
    int32_t Start(const std::string& linkPath, bool serveInBackground, std::string* error);
    // What the station opens: the link, else the terminal itself.
    const std::string& PortPath() const { return linkPath_.empty() ? pty_.TerminalPath() : linkPath_; }

    // Moves bytes both ways until the meter has taken what the station sent and everything it
    // has sent by the bench clock's now is readable at the terminal. Call it with the station
    // side idle (from the station's clock, after a sleep).
    void Settle();
    // The port goes away mid-use: both ends closed, the link removed.
    void Drop();
    void Stop();
    BenchMeter& Meter() { return *meter_; }

private:
    // One exchange; true when any byte moved, *written the bytes handed to the terminal.
    bool Pump(size_t* written);
    void Serve();
    void Wake();
    void RemoveLink();
    // The meter's timed work and its line, for a bench clock shared with the station.
    double NextDue() override { return meter_->NextDue(); }
    bool LineFlow(Flow* flow) override;

    std::shared_ptr<BenchMeter> meter_;
    Pty pty_;
    std::string linkPath_;
    std::mutex pumpMutex_;
    std::string unsent_;
    std::atomic<uint64_t> received_{0};        // bytes taken from the station
    std::atomic<uint64_t> sent_{0};            // bytes handed to the terminal
    ClockCoordinator* coordinator_ = nullptr;  // while served in the background on one
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
};

}  // namespace sim
