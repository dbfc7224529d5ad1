/*
 * Runs one simulated unit inside the test process and plugs it into the CVM library, with its own
 * folder, settings, clock and, if asked, a meter. Requests arrive at Exchange, which records them,
 * asks the fault hook for an answer and then serves, drops or refuses them. Ops and CountOps look
 * at that record afterwards. The clock, the serial opener and the environment variables belong to
 * the whole process, so the destructor undoes them.
 */
#include "test/support/unit_bench.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include "cvm/cvm.h"
#include "cvm/cvm_inprocess.h"
#include "platform/serial.h"
#include "sim/meter/bench_meter.h"
#include "sim/physics/bench.h"
#include "sim/wire/in_process.h"
#include "sim/wire/server.h"
#include "src/m4tests/versions_open.h"
#include "src/settings/settings.h"
#include "test/support/frames.h"

namespace support {

namespace {

constexpr uint16_t kFlashErase = 61820;
constexpr uint16_t kFlashWrite = 61830;
constexpr uint16_t kSoftReset = 61994;

// Text that does not parse fails the test but still yields a plain M4 scenario, so the caller has
// something to build.
sim::Scenario Parse(const std::string& json) {
    sim::Scenario scenario;
    std::string error;
    if (sim::ParseScenario(json, "scenario", &scenario, &error) != 0) {
        ADD_FAILURE() << error;
        return sim::DefaultScenario(sim::Model::M4, false);
    }
    return scenario;
}

}  // namespace

// Byte 7 of a frame is its function. Frames that are too short or carry another function give an
// empty list.
std::vector<wire::FeedbackOp> FeedbackOps(const Bytes& frame) {
    std::vector<wire::FeedbackOp> ops;
    if (frame.size() < wire::kHeaderSize || frame[7] != wire::kFeedback) return ops;
    wire::WalkFeedback(frame.data() + wire::kHeaderSize, frame.size() - wire::kHeaderSize,
                       [&](const wire::FeedbackOp& op) { ops.push_back(op); });
    return ops;
}

// Takes the first write that starts exactly at address and covers at least two registers. When
// there is none, *value is left as it was.
bool WrittenU32(const Bytes& frame, uint16_t address, uint32_t* value) {
    for (const wire::FeedbackOp& op : FeedbackOps(frame)) {
        if (op.write && op.address == address && op.count >= 2) {
            *value = wire::GetBe32(op.data);
            return true;
        }
    }
    return false;
}

// Can serve as the bench's fault hook: a frame with a write to either flash register is answered
// as busy.
Answer FailFlashWrites(const Bytes& frame) {
    for (const wire::FeedbackOp& op : FeedbackOps(frame)) {
        if (op.write && (op.address == kFlashErase || op.address == kFlashWrite)) return CVM_ERR_DEVICE_BUSY;
    }
    return Answer();
}

// body goes between the braces of the bench object, so it is a list of members without braces of
// its own; an empty body gives an empty object.
std::string BenchScenario(const std::string& body, bool pro) {
    return std::string("{\"model\": \"m4\", \"pro\": ") + (pro ? "true" : "false") + ", \"features\": {\"bench\": {" +
           body + "}}}";
}

UnitBench::Options ConnectedUnit(const std::string& scenarioJson, std::function<void(sim::Device&)> beforePlug) {
    UnitBench::Options options;
    options.scenario = scenarioJson;
    options.connect = true;
    options.beforePlug = std::move(beforePlug);
    return options;
}

// settings_ is built from folder_ and options_, so both must be declared ahead of it.
UnitBench::UnitBench(Options options) : options_(std::move(options)), settings_(folder_, options_.settings) {
    folder_.Enter();
    const std::string bus = folder_.Path("usb");
    std::filesystem::create_directories(bus);
    ::setenv("CVM_USB_BUS", bus.c_str(), 1);
    platform::InstallClock(&clock_);
    if (options_.meter) {
        meter_ = std::make_shared<sim::BenchMeter>();
        // The opener holds this, which is why the destructor has to take it out again. It checks
        // meterMissing_ at each opening, so a test can make the meter vanish and come back.
        platform::InstallSerialOpener([this](const std::string&, std::unique_ptr<platform::SerialPort>* opened) {
            if (meterMissing_) return ENOENT;
            *opened = meter_->OpenPort();
            return 0;
        });
    }
    // Without attach there is no device yet, and methods that use device_ must wait for a call to
    // Attach.
    if (!options_.attach) return;
    if (const auto* json = std::get_if<std::string>(&options_.scenario)) {
        Attach(*json);
    } else {
        Attach(std::get<sim::Scenario>(options_.scenario));
    }
}

UnitBench::UnitBench(const std::string& scenarioJson, const std::string& settings)
    : UnitBench([&] {
          Options options;
          options.scenario = scenarioJson;
          options.settings = settings;
          return options;
      }()) {}

// Handles are closed while the unit is still plugged in. Unplugging comes before port_ goes
// because Exchange uses port_, and the server and the port go before the device they were built
// on.
UnitBench::~UnitBench() {
    std::vector<int32_t> open = handles_;
    for (int32_t handle : context.devices) open.push_back(handle);
    std::sort(open.begin(), open.end());
    // Connect puts one handle in two context slots and in handles_, so 5, 5, 5 becomes a single 5
    // and is closed once.
    open.erase(std::unique(open.begin(), open.end()), open.end());
    for (int32_t handle : open) {
        if (handle > 0) CVM_Close(handle);
    }
    Unplug();
    if (server_) {
        server_->Stop();
        ::unsetenv("CVM_TCP_PORT");
    }
    server_.reset();
    port_.reset();
    device_.reset();
    if (meter_) platform::InstallSerialOpener({});
    platform::InstallClock(nullptr);
    // Programs a later test starts inherit the environment: the bench's bus must not outlive it.
    ::unsetenv("CVM_USB_BUS");
}

void UnitBench::Attach(const std::string& scenarioJson) { Attach(Parse(scenarioJson)); }

// The steps depend on each other: the device is built with the bench's clock, beforePlug changes
// it before a request can arrive, and port_ must exist before plugging in makes Exchange
// reachable. A failed ASSERT leaves only this method, so a constructor that called it still
// finishes.
void UnitBench::Attach(const sim::Scenario& scenario) {
    ASSERT_FALSE(device_) << "the bench holds one unit";
    std::string error;
    auto settings = std::make_unique<station::Settings>();
    if (station::Settings::LoadText(settings_.Text(), "station.toml", settings.get(), &error) != 0) {
        ADD_FAILURE() << error;
        // Settings that do not load are reported, and the device is then built with a null pointer
        // for them.
        settings.reset();
    }
    device_ = sim::Device::Build(scenario, std::move(settings), &clock_, &error);
    ASSERT_TRUE(device_) << error;
    if (options_.beforePlug) options_.beforePlug(*device_);
    port_ = std::make_unique<sim::InProcessPort>(*device_);
    plugged_ = CVM_PlugInProcess(CVM_ctUSB, device_->BusName().c_str(), &UnitBench::Exchange, this) == 0;
    EXPECT_TRUE(plugged_) << "the unit could not be plugged in as " << device_->BusName();
    if (!options_.tcpListener.empty()) {
        server_ = std::make_unique<sim::Server>(*device_);
        // Port 0 lets the system pick a free port, which is then published in CVM_TCP_PORT.
        EXPECT_EQ(server_->ListenTcp(options_.tcpListener, 0, &error), 0) << error;
        server_->Start();
        ::setenv("CVM_TCP_PORT", std::to_string(server_->TcpPort()).c_str(), 1);
    }
    if (options_.connect) {
        Connect();
        context.isPro = scenario.pro ? 1 : 0;
    }
}

// Needs an attached unit in which FindBench finds a bench.
sim::Bench& UnitBench::Physics() { return *sim::FindBench(*device_); }

// Reads under the device's lock and not through Exchange, so no request is recorded and no fault
// applies.
Bytes UnitBench::Flash(uint32_t address, uint32_t length) {
    Bytes bytes(length);
    auto lock = device_->Lock();
    device_->Flash().Read(address, bytes);
    return bytes;
}

void UnitBench::LoadFlash(uint32_t address, const Bytes& bytes) {
    auto lock = device_->Lock();
    device_->Flash().Load(address, bytes);
}

// Returns 0 on failure. Each opened handle is kept for the destructor to close, while handle_
// stays at the first one.
int32_t UnitBench::OpenHandle() {
    int32_t handle = 0;
    int32_t code = CVM_Open(CVM_dtANY, CVM_ctUSB, device_->BusName().c_str(), &handle);
    EXPECT_EQ(code, 0) << "opening the unit";
    if (code != 0) return 0;
    handles_.push_back(handle);
    if (handle_ == 0) handle_ = handle;
    return handle;
}

void UnitBench::Connect() {
    int32_t handle = OpenHandle();
    context.devices[0] = handle;
    context.devices[1] = handle;
}

// Handles opened here are not added to handles_; the destructor finds them in context.devices.
void UnitBench::Open(uint32_t runFlags) {
    context.runFlags = runFlags;
    ASSERT_EQ(OpenCorvane(&context), 0) << context.resultText;
    ASSERT_GT(context.devices[0], 0);
}

// plugged_ makes a second call harmless, so a test may unplug the unit before the destructor does.
void UnitBench::Unplug() {
    if (!plugged_) return;
    CVM_UnplugInProcess(CVM_ctUSB, device_->BusName().c_str());
    plugged_ = false;
}

// Goes through context.devices[0], so Connect or Open must have come first.
void UnitBench::Restart() { ASSERT_EQ(CVM_eWriteAddress(context.devices[0], kSoftReset, CVM_UINT32, 0.0), 0); }

// Lists operations in the order they were requested, including those of frames that were then
// dropped or refused.
std::vector<wire::FeedbackOp> UnitBench::Ops() const {
    std::vector<wire::FeedbackOp> ops;
    for (const Bytes& frame : requests_) {
        for (const wire::FeedbackOp& op : FeedbackOps(frame)) ops.push_back(op);
    }
    return ops;
}

// Matches the starting address only: a write that starts lower and runs across address is not
// counted.
size_t UnitBench::CountOps(bool write, uint16_t address) const {
    size_t n = 0;
    for (const wire::FeedbackOp& op : Ops()) n += op.write == write && op.address == address;
    return n;
}

size_t UnitBench::CountOps(bool write, uint16_t address, uint8_t count) const {
    size_t n = 0;
    for (const wire::FeedbackOp& op : Ops()) n += op.write == write && op.address == address && op.count == count;
    return n;
}

// The library's callback, with the bench itself as user. Recording comes before the fault hook, so
// the hook already finds the current frame in the record. A return of -1 stands for no reply,
// otherwise the result is the reply's length.
int32_t UnitBench::Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    auto* bench = static_cast<UnitBench*>(user);
    Bytes frame(request, request + length);
    bench->requests_.push_back(frame);
    const Answer answer = bench->fault ? bench->fault(frame) : Answer();
    switch (answer.kind) {
        case Answer::Serve: break;
        case Answer::Drop: return -1;
        // The unit carries out the request and only its reply is lost, unlike Drop, where the unit
        // does not see it.
        case Answer::DropAfterServing:
            sim::InProcessPort::Exchange(bench->port_.get(), request, length, reply, capacity);
            return -1;
        case Answer::Refuse: {
            // A frame without a full header has no function or unit to refuse with, so it is
            // served as usual, as is one whose refusal would not fit in capacity.
            if (length < int32_t(wire::kHeaderSize)) break;
            // The unit's refusal names the address of the first operation.
            std::vector<wire::FeedbackOp> ops = FeedbackOps(frame);
            const Bytes refusal = RefusalOf(request, answer.code, ops.empty() ? 0 : ops.front().address);
            if (refusal.size() > size_t(capacity)) break;
            std::copy(refusal.begin(), refusal.end(), reply);
            return int32_t(refusal.size());
        }
    }
    return sim::InProcessPort::Exchange(bench->port_.get(), request, length, reply, capacity);
}

}  // namespace support
