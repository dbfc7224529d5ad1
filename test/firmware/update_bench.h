// An emulated unit plugged into the device library in-process, on a virtual clock, with the
// station's settings in a temporary working folder; every request to it is recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "sim/unit/device.h"
#include "sim/wire/in_process.h"

namespace firmware_test {

// The keys and restart command the bench's station.toml holds.
constexpr uint32_t kRestartCommand = 0x5EB0071Du;

// A progress line rewritten in place: "Text1 / n", "\rText2 / n", ... and its line end.
std::string Counter(const char* text, int total);

// One register operation of a feedback request, as it went to the unit.
struct SentOp {
    bool write;
    uint16_t address;
    uint8_t count;
};

class UpdateBench {
public:
    struct Options {
        sim::Model model = sim::Model::M5;
        float firmware = 1.25f;
        float bootloader = 0.95f;
        uint16_t packetSize = 512;
        bool restartComesBack = true;
        std::string settings;   // station.toml instead of the bench's own, when not empty
    };

    explicit UpdateBench(const Options& options);
    UpdateBench() : UpdateBench(Options{}) {}
    ~UpdateBench();

    // Opens the unit on USB; the handle or 0.
    int32_t Open();
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    sim::Device& Device() { return *device_; }
    platform::VirtualClock& Clock() { return clock_; }
    platform::CapturedConsole& Console() { return console_; }

    // Requests answered so far, and the operations they carried.
    size_t Requests() const { return requests_; }
    std::vector<SentOp> Ops() const { return ops_; }
    size_t CountOps(bool write, uint16_t address) const;
    size_t CountOps(bool write, uint16_t address, uint8_t count) const;
    void ClearRecord();

    // From the next request on the unit is gone (pulled from the bus) until Replug.
    void PullAfter(size_t requests) { pullAfter_ = total_ + requests; }
    void Replug() { pullAfter_ = SIZE_MAX; }

private:
    static int32_t Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity);

    std::filesystem::path dir_;
    std::filesystem::path previousDir_;
    platform::VirtualClock clock_;
    platform::CapturedConsole console_;
    std::unique_ptr<platform::ScopedConsole> scopedConsole_;
    std::unique_ptr<sim::Device> device_;
    std::unique_ptr<sim::InProcessPort> port_;
    std::string busName_;
    size_t requests_ = 0;
    size_t total_ = 0;
    size_t pullAfter_ = SIZE_MAX;
    std::vector<SentOp> ops_;
};

}  // namespace firmware_test
