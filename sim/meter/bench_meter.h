// The bench meter shared between the bench and the port the station talks through: the model
// under a lock, read against a bench clock, and an in-process serial port onto it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/serial.h"
#include "sim/meter/meter.h"

namespace sim {

class BenchMeter : public std::enable_shared_from_this<BenchMeter> {
public:
    // clock: the bench clock; nullptr means the clock in force at each use.
    explicit BenchMeter(MeterOptions options = {}, VoltageSource source = FixedVoltage(0.0),
                        platform::Clock* clock = nullptr);

    void SetSource(VoltageSource source);
    void SetFaults(const MeterFaults& faults);
    double Now();
    // The bench clock the meter runs on.
    platform::Clock& Clock() { return clock_ ? *clock_ : platform::CurrentClock(); }

    void Receive(std::string_view bytes);
    std::string TakeOutput();
    double NextDue();

    // Reads the model under the lock.
    template <typename F>
    auto Inspect(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(static_cast<const MeterModel&>(model_));
    }

    // A serial port onto this meter with no terminal in between; the station's opener can hand
    // it out (platform::InstallSerialOpener). Once unplugged, every port operation fails.
    std::unique_ptr<platform::SerialPort> OpenPort();
    void Unplug() { unplugged_ = true; }
    bool Unplugged() const { return unplugged_; }

private:
    std::mutex mutex_;
    MeterModel model_;
    platform::Clock* clock_;
    std::atomic<bool> unplugged_{false};
};

}  // namespace sim
