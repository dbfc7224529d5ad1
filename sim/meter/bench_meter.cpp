/*
 * Puts a lock and a clock around the meter model so that the bench and the station's port can use
 * it from different threads. Bytes written to a port go through Receive into the model, and
 * replies come back through TakeOutput once they are due. The model has no clock of its own: both
 * calls read the bench clock and pass the time in.
 */
#include "sim/meter/bench_meter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

class InProcessPort : public platform::SerialPort {
public:
    explicit InProcessPort(std::shared_ptr<BenchMeter> meter) : meter_(std::move(meter)) {}

    int32_t SetNonBlockingReads() override { return meter_->Unplugged() ? EIO : 0; }
    int32_t SetMeterLine() override { return meter_->Unplugged() ? EIO : 0; }

    int32_t Write(const void* data, size_t size, size_t* written) override {
        *written = 0;
        if (meter_->Unplugged()) return EIO;
        meter_->Receive(std::string_view(static_cast<const char*>(data), size));
        *written = size;
        return 0;
    }

    // Never waits: it hands over what is due now, up to size bytes, and returns 0 with *received
    // at 0 when there is nothing. The rest stays in inbox_ for the next call.
    int32_t Read(void* data, size_t size, size_t* received) override {
        *received = 0;
        if (meter_->Unplugged()) return EIO;
        Collect();
        size_t n = std::min(size, inbox_.size());
        std::memcpy(data, inbox_.data(), n);
        inbox_.erase(0, n);
        *received = n;
        return 0;
    }

    int32_t Waiting(size_t* count) override {
        *count = 0;
        if (meter_->Unplugged()) return EIO;
        Collect();
        *count = inbox_.size();
        return 0;
    }

private:
    void Collect() { inbox_ += meter_->TakeOutput(); }

    std::shared_ptr<BenchMeter> meter_;
    std::string inbox_;  // sent by the meter, not yet read by the station
};

}  // namespace

BenchMeter::BenchMeter(MeterOptions options, VoltageSource source, platform::Clock* clock)
    : model_(std::move(options), std::move(source)), clock_(clock) {}

double BenchMeter::Now() { return Clock().Now(); }

void BenchMeter::SetSource(VoltageSource source) {
    std::lock_guard<std::mutex> lock(mutex_);
    model_.SetSource(std::move(source));
}

void BenchMeter::SetFaults(const MeterFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    model_.SetFaults(faults);
}

void BenchMeter::Receive(std::string_view bytes) {
    double now = Now();
    std::lock_guard<std::mutex> lock(mutex_);
    model_.Receive(bytes, now);
}

std::string BenchMeter::TakeOutput() {
    double now = Now();
    std::lock_guard<std::mutex> lock(mutex_);
    // The model may call the voltage source here with mutex_ held, so a source must not call back
    // into this meter's locking methods.
    return model_.TakeOutput(now);
}

double BenchMeter::NextDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    return model_.NextDue();
}

std::unique_ptr<platform::SerialPort> BenchMeter::OpenPort() {
    // shared_from_this needs a shared_ptr to own the meter already; the port then keeps the meter
    // alive.
    return std::make_unique<InProcessPort>(shared_from_this());
}

}  // namespace sim
