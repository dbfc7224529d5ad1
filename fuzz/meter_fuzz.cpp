// The meter's readings: whatever bytes the port delivers, in whatever pieces, a measurement ends
// (on its readings or on its time limit) with finite readings only, written inside the caller's array.
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/calibration/meter.h"

namespace {

// A port whose received bytes are handed in by the target.
class FuzzPort : public platform::SerialPort {
public:
    int32_t SetNonBlockingReads() override { return 0; }
    int32_t SetMeterLine() override { return 0; }
    int32_t Write(const void*, size_t size, size_t* written) override {
        *written = size;
        return 0;
    }
    int32_t Read(void* data, size_t size, size_t* received) override {
        if (failing) return 5;  // EIO: the port went away
        size_t n = std::min(size, bytes.size());
        for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(data)[i] = bytes[i];
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(n));
        *received = n;
        return 0;
    }
    int32_t Waiting(size_t* count) override {
        if (failing) return 5;
        *count = bytes.size();
        return 0;
    }
    void Deliver(std::string_view piece) { bytes.insert(bytes.end(), piece.begin(), piece.end()); }

    std::deque<uint8_t> bytes;
    bool failing = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    platform::VirtualClock& clock = fuzzsupport::Clock();
    fuzzsupport::Quiet();
    fuzzsupport::Input input(data, size);
    const int32_t samples = static_cast<int32_t>(input.Byte() % 72) - 2;  // out of range too
    const int32_t range = static_cast<int32_t>(input.Byte() % 6) - 1;
    const uint8_t failAt = input.Byte();

    Meter meter;
    meter.serial = std::make_unique<Serial>();
    auto port = std::make_unique<FuzzPort>();
    FuzzPort* raw = port.get();
    meter.serial->handle = std::move(port);
    meter.Config(range);
    meter.configured = 1;  // SetNumSamples ends the process on an unconfigured meter
    meter.SetNumSamples(samples);
    if (meter.numSamples < 1 || meter.numSamples > kMeterMaxSamples) __builtin_trap();

    raw->Deliver(input.Until(0xFF));  // left over from before the trigger
    meter.Trigger();
    std::vector<double> readings(static_cast<size_t>(meter.numSamples), -12345.0);
    int32_t done = 0;
    for (int polls = 0; polls < 100 && !done; ++polls) {
        if (polls == failAt) raw->failing = true;
        if (polls < 64 && !input.Empty()) raw->Deliver(input.Until(0xFF));
        else clock.Advance(1.0);
        if (meter.Poll(readings.data(), &done) != 0) __builtin_trap();
    }
    // With every piece delivered the measurement ends by its time limit at the latest.
    if (!done) __builtin_trap();
    for (double value : readings) {
        if (!std::isfinite(value)) __builtin_trap();
    }
    if (meter.pending < 0 || static_cast<size_t>(meter.pending) >= sizeof meter.readBuffer) __builtin_trap();
    meter.Disconnect();
    return 0;
}
