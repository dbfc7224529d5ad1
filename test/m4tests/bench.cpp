/*
 * Puts a simulated unit behind the real client library inside the test process. The constructor
 * writes the settings, builds the device from a scenario and plugs it in; from then on each
 * request the library sends to it passes through Exchange, which records the frame, may answer
 * with a refusal chosen by the test's fault function, and otherwise hands it to the simulator. The
 * clock, console, settings and environment variables it sets belong to the whole process, so only
 * one Bench may live at a time, and the destructor takes them down again in a fixed order.
 */
#include "test/m4tests/bench.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cvm/cvm.h"
#include "cvm/cvm_inprocess.h"
#include "sim/unit/scenario.h"
#include "src/m4tests/versions_open.h"
#include "src/station/settings.h"

namespace m4test {

// The keys filled in by the format come from the program's constants, so a change there reaches
// the bench by itself. snprintf cuts the text at 1023 characters, so an added entry may need a
// larger buffer.
std::string StationToml() {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "[server]\nhost = \"localhost\"\nport = 5001\npassword = 0x1234ABCD\n"
                  "[device]\nrestart_command = 0x5A5A0001\nfactory_settings_key = 0x%08X\n"
                  "[flash_keys]\nimage_a = 0x1A000001\ninfo_a = 0x1A000002\nimage_b = 0x1B000001\n"
                  "info_b = 0x1B000002\nimage_c = 0x1C000001\ninfo_c = 0x1C000002\nweb_pages = 0x%08X\n"
                  "calibration = 0xCA000001\nidentity = 0x%08X\nmanufacturing = 0x%08X\ncalibration_log = 0x%08X\n",
                  kFactorySettingsKey, kWebPagesKey, kIdentityKey, kManufacturingKey, kCalibrationLogKey);
    return text;
}

std::vector<RequestOp> FeedbackOps(const std::vector<uint8_t>& frame) {
    std::vector<RequestOp> ops;
    // The length is tested first, so the function code is read only from a frame with a full
    // header. Other functions give an empty list.
    if (frame.size() < wire::kHeaderSize || frame[7] != wire::kFeedback) return ops;
    wire::WalkFeedback(frame.data() + wire::kHeaderSize, frame.size() - wire::kHeaderSize,
                       [&](const RequestOp& op) { ops.push_back(op); });
    return ops;
}

bool WrittenU32(const std::vector<uint8_t>& frame, uint16_t address, uint32_t* value) {
    for (const RequestOp& op : FeedbackOps(frame)) {
        // A 32-bit value takes two registers, so a shorter write to the address does not count.
        // The first match wins, and value is left as it was when there is none.
        if (op.write && op.address == address && op.count >= 2) {
            *value = wire::GetBe32(op.data);
            return true;
        }
    }
    return false;
}

// A fault function for Exchange: one write to either address makes the whole frame fail as busy,
// and 0 lets the frame through.
uint16_t FailFlashWrites(const std::vector<uint8_t>& frame) {
    for (const RequestOp& op : FeedbackOps(frame)) {
        if (op.write && (op.address == 61820 || op.address == 61830)) return CVM_ERR_DEVICE_BUSY;
    }
    return 0;
}

Bench::Bench(const std::string& scenarioJson, const std::string& toml) {
    dir.Write("station.toml", toml);
    std::filesystem::create_directories(dir.Path() + "/usb");
    ::setenv("STATION_SETTINGS", (dir.Path() + "/station.toml").c_str(), 1);
    ::setenv("CVM_USB_BUS", (dir.Path() + "/usb").c_str(), 1);
    station::ResetProcessSettings();
    platform::InstallClock(&clock);
    scopedConsole_ = std::make_unique<platform::ScopedConsole>(&console_);

    std::string error;
    sim::Scenario scenario;
    if (sim::ParseScenario(scenarioJson, "scenario", &scenario, &error) != 0) {
        // The test is marked failed but goes on with a default unit, so the rest of the setup
        // still has something to build.
        ADD_FAILURE() << error;
        scenario = sim::DefaultScenario(sim::Model::M4, false);
    }
    auto settings = std::make_unique<station::Settings>();
    if (station::Settings::LoadText(toml, "station.toml", settings.get(), &error) != 0) {
        ADD_FAILURE() << error;
        settings.reset();
    }
    device_ = sim::Device::Build(scenario, std::move(settings), &clock, &error);
    if (!device_) {
        ADD_FAILURE() << error;
        return;
    }
    port_ = std::make_unique<sim::InProcessPort>(*device_);
    busName_ = device_->BusName();
    // The library keeps this pointer and gives it back to Exchange, so the Bench must stay at its
    // address while plugged in.
    plugged_ = CVM_PlugInProcess(CVM_ctUSB, busName_.c_str(), &Bench::Exchange, this) == 0;
    EXPECT_TRUE(plugged_);
}

Bench::~Bench() {
    for (int i = 0; i < 3; ++i) {
        bool seen = false;
        // Several entries may hold the same handle, and each is closed once: 5, 5, 7 closes 5 and
        // then 7.
        for (int j = 0; j < i; ++j) seen = seen || context.devices[j] == context.devices[i];
        if (context.devices[i] > 0 && !seen) CVM_Close(context.devices[i]);
    }
    // Order matters: Exchange uses the port and the port refers to the device, so the library lets
    // go first, then the port, then the device.
    Unplug();
    port_.reset();
    device_.reset();
    scopedConsole_.reset();
    platform::InstallClock(nullptr);
    station::ResetProcessSettings();
    ::unsetenv("STATION_SETTINGS");
    ::unsetenv("CVM_USB_BUS");
}

void Bench::Open(uint32_t runFlags) {
    context.runFlags = runFlags;
    // A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
    // failure.
    ASSERT_EQ(OpenCorvane(&context), 0) << context.resultText;
    ASSERT_GT(context.devices[0], 0);
}

void Bench::Unplug() {
    // A test may unplug the unit itself; the destructor's call then does nothing.
    if (!plugged_) return;
    CVM_UnplugInProcess(CVM_ctUSB, busName_.c_str());
    plugged_ = false;
}

std::vector<uint8_t> Bench::Flash(uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    auto lock = device_->Lock();
    device_->Flash().Read(address, bytes);
    return bytes;
}

void Bench::LoadFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    auto lock = device_->Lock();
    device_->Flash().Load(address, bytes);
}

void Bench::Restart() {
    ASSERT_EQ(CVM_eWriteAddress(context.devices[0], 61994, CVM_UINT32, 0.0), 0);
}

// Counts operations, not frames, and includes refused ones, since Exchange records before it asks
// for a fault. Only the start address is compared: a longer write that begins lower and runs
// across the address is not counted.
int Bench::WritesTo(uint16_t address) const {
    int count = 0;
    for (const auto& frame : requests_) {
        for (const RequestOp& op : FeedbackOps(frame)) {
            if (op.write && op.address == address) ++count;
        }
    }
    return count;
}

int32_t Bench::Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    auto* bench = static_cast<Bench*>(user);
    std::vector<uint8_t> frame(request, request + length);
    bench->requests_.push_back(frame);
    uint16_t code = bench->fault ? bench->fault(frame) : 0;
    constexpr int32_t kAnswer = wire::kMbapSize + wire::kDeviceExceptionLength;
    // A request without a full header, or a reply buffer too small for the refusal, goes to the
    // simulator even when a fault was chosen.
    if (code == 0 || length < int32_t(wire::kHeaderSize) || capacity < kAnswer)
        return bench->port_->Exchange(request, length, reply, capacity);
    // The unit's refusal: function + 0x80, the code and the address of the first operation.
    std::vector<RequestOp> ops = FeedbackOps(frame);
    uint16_t address = ops.empty() ? 0 : ops.front().address;
    // The refusal repeats the request's first two bytes and its unit byte, so the library can
    // match it to what it sent.
    wire::PutHeader(reply, wire::GetBe16(request), wire::kDeviceExceptionLength, request[6],
                    uint8_t(request[7] | wire::kExceptionFlag));
    wire::PutBe16(reply + wire::kHeaderSize, code);
    wire::PutBe16(reply + wire::kHeaderSize + 2, address);
    return kAnswer;
}

}  // namespace m4test
