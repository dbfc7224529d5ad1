// An emulated M4 on the bench for the module's tests: the unit inside the test's process,
// a virtual clock, a captured console, and a temporary working folder with its own
// station.toml. Every request to the unit is logged and can be made to fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "sim/unit/device.h"
#include "sim/wire/in_process.h"
#include "src/module/test_module.h"
#include "test/m4tests/work_dir.h"
#include "wire/wire_format.h"

namespace m4test {

// Keys and commands of the bench's station.toml.
constexpr uint32_t kWebPagesKey = 0x57EB0001;
constexpr uint32_t kIdentityKey = 0x1D000002;
constexpr uint32_t kManufacturingKey = 0x3A000003;
constexpr uint32_t kCalibrationLogKey = 0x10600004;
constexpr uint32_t kFactorySettingsKey = 0x4E3D2C1B;

// The full station.toml of the bench; extra lines are appended (TOML keeps the last table open,
// so pass whole tables).
std::string StationToml();

// One operation of a feedback request.
using RequestOp = wire::FeedbackOp;
// The operations of a feedback request (function 76); empty for other frames.
std::vector<RequestOp> FeedbackOps(const std::vector<uint8_t>& frame);
// The 32-bit value a request writes to address, if it does.
bool WrittenU32(const std::vector<uint8_t>& frame, uint16_t address, uint32_t* value);

// A fault for Bench::fault: every flash erase and write answers 2304 (the unit is busy).
uint16_t FailFlashWrites(const std::vector<uint8_t>& frame);

class Bench {
public:
    // scenarioJson as sim/README.md describes it; toml replaces the bench's station.toml.
    explicit Bench(const std::string& scenarioJson = "{}", const std::string& toml = StationToml());
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Runs Open Corvane; the test fails when it does not open the unit.
    void Open(uint32_t runFlags = ShortSet);
    void Unplug();

    sim::Device& Unit() { return *device_; }
    std::vector<uint8_t> Flash(uint32_t address, uint32_t length);
    void LoadFlash(uint32_t address, const std::vector<uint8_t>& bytes);
    // The unit starts again as after a power cycle (soft reset).
    void Restart();

    // Requests sent since the last Clear.
    const std::vector<std::vector<uint8_t>>& Requests() const { return requests_; }
    void ClearRequests() { requests_.clear(); }
    // How many requests wrote to address.
    int WritesTo(uint16_t address) const;
    // Answer a request with this device code instead of serving it (0: serve it).
    std::function<uint16_t(const std::vector<uint8_t>& frame)> fault;

    const std::string& Console() const { return console_.Output(); }
    std::string Text() const { return context.resultText; }

    WorkDir dir;
    platform::VirtualClock clock;
    TestContext context{};

private:
    static int32_t Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity);

    platform::CapturedConsole console_;
    std::unique_ptr<platform::ScopedConsole> scopedConsole_;
    std::unique_ptr<sim::Device> device_;
    std::unique_ptr<sim::InProcessPort> port_;
    std::string busName_;
    bool plugged_ = false;
    std::vector<std::vector<uint8_t>> requests_;
};

}  // namespace m4test
