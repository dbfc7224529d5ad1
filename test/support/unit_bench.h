// An emulated unit on the bench inside the test's process: the unit plugged into the device
// library in-process on the USB bus (no socket), a virtual clock, a captured console, and a
// temporary working folder with its own station.toml and USB bus; when asked for, the bench
// meter behind the serial opener and a real loopback TCP listener for the unit's Ethernet side.
// Every request the device library sends the unit in-process is logged, and a fault hook may
// answer it instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "sim/unit/device.h"
#include "sim/unit/scenario.h"
#include "src/module/test_module.h"
#include "test/support/frames.h"
#include "test/support/scoped_settings.h"
#include "test/support/station_toml.h"
#include "test/support/temp_folder.h"
#include "wire/wire_format.h"

namespace sim {
class Bench;
class BenchMeter;
class InProcessPort;
class Server;
}  // namespace sim

namespace support {

// The operations of a feedback request (function 76), pointing into the frame; empty for other
// frames.
std::vector<wire::FeedbackOp> FeedbackOps(const Bytes& frame);
// The 32-bit value a request writes to address, if it does.
bool WrittenU32(const Bytes& frame, uint16_t address, uint32_t* value);

// What the bench does with one request instead of handing it to the unit.
struct Answer {
    enum Kind {
        Serve,             // the unit serves it
        Refuse,            // the unit's refusal with code, naming the first operation's address
        Drop,              // the connection closes before the request reaches the unit
        DropAfterServing,  // the unit carries it out, then the connection closes unanswered
    };
    Kind kind = Serve;
    uint16_t code = 0;

    // 0 serves; any other code is the unit's refusal with it.
    Answer(uint16_t refusal = 0) : kind(refusal == 0 ? Serve : Refuse), code(refusal) {}
    static Answer Dropped() { return Answer(Drop); }
    static Answer DroppedAfterServing() { return Answer(DropAfterServing); }

private:
    explicit Answer(Kind k) : kind(k) {}
};

// A fault hook: every flash erase and write answers 2304 (the unit is busy).
Answer FailFlashWrites(const Bytes& frame);

// A scenario JSON with a bench section (the unit on its jig): BenchScenario(R"("jig": {"code": 4})").
std::string BenchScenario(const std::string& body, bool pro = false);

class UnitBench {
public:
    struct Options {
        // JSON as sim/README.md describes it, or a scenario built in code.
        std::variant<std::string, sim::Scenario> scenario = std::string("{}");
        // False: the bench without a unit until Attach.
        bool attach = true;
        // The text of the folder's station.toml; the unit gets its flash keys from it.
        std::string settings = StationToml().Text();
        // Opens a handle on the unit into context.devices[0] and [1] (and isPro) once plugged in.
        bool connect = false;
        // Also serves the unit on a real TCP listener at this loopback address, on an ephemeral
        // port that CVM_TCP_PORT names for the scope (the Ethernet test's second connection).
        std::string tcpListener;
        // The bench meter behind the station's serial opener, reading 0 V until told otherwise.
        bool meter = false;
        // Called with the built unit before it is plugged in (to install scripted features).
        std::function<void(sim::Device&)> beforePlug;
    };

    explicit UnitBench(Options options);
    // The unit of this scenario JSON, with the given station.toml.
    explicit UnitBench(const std::string& scenarioJson = "{}", const std::string& settings = StationToml().Text());
    ~UnitBench();
    UnitBench(const UnitBench&) = delete;
    UnitBench& operator=(const UnitBench&) = delete;

    // Builds the unit and plugs it in (once; the test fails when the scenario is refused).
    void Attach(const sim::Scenario& scenario);
    void Attach(const std::string& scenarioJson);
    bool Attached() const { return device_ != nullptr; }

    // The unit, its physics on the jig, its flash.
    sim::Device& Unit() { return *device_; }
    sim::Bench& Physics();
    Bytes Flash(uint32_t address, uint32_t length);
    void LoadFlash(uint32_t address, const Bytes& bytes);

    // A new handle on the unit over USB (closed at the end); 0 when it fails.
    int32_t OpenHandle();
    // The first handle Options::connect (or Connect) opened.
    int32_t Handle() const { return handle_; }
    // Opens a handle into the context as the run's earlier tests would leave it.
    void Connect();
    // Runs Open Corvane with these run flags; the test fails when it does not open the unit.
    void Open(uint32_t runFlags = ShortSet);
    // Off the device library: open handles answer CVM_ERR_CONNECTION_LOST from then on.
    void Unplug();
    // The unit starts again as after a power cycle (the soft reset through the context's handle).
    void Restart();

    // Requests sent in-process since the last ClearRequests, and their feedback operations.
    const std::vector<Bytes>& Requests() const { return requests_; }
    void ClearRequests() { requests_.clear(); }
    std::vector<wire::FeedbackOp> Ops() const;
    size_t CountOps(bool write, uint16_t address) const;
    size_t CountOps(bool write, uint16_t address, uint8_t count) const;
    int WritesTo(uint16_t address) const { return int(CountOps(true, address)); }
    // Decides what each request gets; unset, the unit serves every request.
    std::function<Answer(const Bytes& frame)> fault;

    // The working folder (the current folder while the bench lives) and its files.
    const TempFolder& Folder() const { return folder_; }
    std::string Path(const std::string& name) const { return folder_.Path(name); }
    // Replaces station.toml (the unit keeps the keys it was built with).
    void WriteSettings(const std::string& text) { settings_.Write(text); }

    platform::VirtualClock& Clock() { return clock_; }
    platform::CapturedConsole& Console() { return console_; }
    std::string Text() const { return context.resultText; }

    // The bench meter (Options::meter).
    std::shared_ptr<sim::BenchMeter> Meter() { return meter_; }
    // The meter's port cannot be opened while missing.
    void SetMeterMissing(bool missing) { meterMissing_ = missing; }

    TestContext context{};

private:
    static int32_t Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity);

    Options options_;
    TempFolder folder_{"unit-bench"};
    ScopedSettings settings_;
    platform::VirtualClock clock_;
    platform::CapturedConsole console_;
    platform::ScopedConsole scopedConsole_{&console_};
    std::shared_ptr<sim::BenchMeter> meter_;
    bool meterMissing_ = false;
    std::unique_ptr<sim::Device> device_;
    std::unique_ptr<sim::InProcessPort> port_;
    std::unique_ptr<sim::Server> server_;
    bool plugged_ = false;
    int32_t handle_ = 0;
    std::vector<int32_t> handles_;
    std::vector<Bytes> requests_;
};

// A unit of this scenario JSON opened into the context at once, as a run's earlier tests leave
// it for the jig tests.
UnitBench::Options ConnectedUnit(const std::string& scenarioJson = "{}",
                                 std::function<void(sim::Device&)> beforePlug = nullptr);

}  // namespace support
