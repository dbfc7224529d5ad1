/*
 * Builds an emulated unit, plugs it into the device library as a USB device and records the
 * requests sent to it. The constructor sets up process-wide state (working folder, environment,
 * clock, console) before the unit exists, and the destructor takes it back. In between, the
 * library hands each request to Exchange, which counts it, notes its register operations and
 * passes it to the unit's port. Since that state is shared, two benches must not live at the same
 * time.
 */
#include "test/firmware/update_bench.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "cvm/cvm.h"
#include "cvm/cvm_inprocess.h"
#include "src/station/settings.h"
#include "wire/wire_format.h"

namespace firmware_test {

namespace {

std::string SettingsText(const UpdateBench::Options& options) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "[device]\nrestart_command = 0x%08X\n\n"
                  "[flash_keys]\nimage_a = 0x1A1A0001\ninfo_a = 0x1A1A0002\nimage_b = 0x1B1B0001\n"
                  "info_b = 0x1B1B0002\nimage_c = 0x1C1C0001\ninfo_c = 0x1C1C0002\n",
                  kRestartCommand);
    return options.settings.empty() ? std::string(text) : options.settings;
}

}  // namespace

// Counter("Writing: ", 2) gives "Writing: 1 / 2\rWriting: 2 / 2\r\n"; a total of 0 gives just the
// line end.
std::string Counter(const char* text, int total) {
    std::string out;
    for (int i = 1; i <= total; ++i) {
        out += (i > 1 ? "\r" : "") + std::string(text) + std::to_string(i) + " / " + std::to_string(total);
    }
    return out + "\r\n";
}

UpdateBench::UpdateBench(const Options& options) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/update_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "no temporary folder";
    dir_ = pattern;
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directories(dir_ / "usb");
    setenv("CVM_USB_BUS", (dir_ / "usb").c_str(), 1);

    const std::string settingsText = SettingsText(options);
    std::ofstream(dir_ / "station.toml") << settingsText;
    setenv("STATION_SETTINGS", (dir_ / "station.toml").c_str(), 1);
    station::ResetProcessSettings();
    platform::InstallClock(&clock_);
    scopedConsole_ = std::make_unique<platform::ScopedConsole>(&console_);

    sim::Scenario scenario = sim::DefaultScenario(options.model, false);
    scenario.identity.firmware = options.firmware;
    scenario.identity.bootloader = options.bootloader;
    scenario.identity.usbPacketSize = options.packetSize;
    scenario.features["restart"] = {{"seconds", 5}, {"comes_back", options.restartComesBack}};
    auto settings = std::make_unique<station::Settings>();
    std::string error;
    // The unit loads the same text as the file the station side reads, so both hold the same keys
    // and restart command.
    if (station::Settings::LoadText(settingsText, "station.toml", settings.get(), &error) != 0) ADD_FAILURE() << error;
    device_ = sim::Device::Build(scenario, std::move(settings), &clock_, &error);
    if (!device_) {
        ADD_FAILURE() << error;
        return;
    }
    port_ = std::make_unique<sim::InProcessPort>(*device_);
    busName_ = device_->BusName();
    // The library keeps `this` for its calls to Exchange, so the bench must stay at its address
    // until it is unplugged.
    if (CVM_PlugInProcess(CVM_ctUSB, busName_.c_str(), &UpdateBench::Exchange, this) != 0) ADD_FAILURE() << "plug";
}

UpdateBench::~UpdateBench() {
    // Unplugging comes first so that no request can reach a port that is gone. The port refers to
    // the device, and the device to the clock, so they go in that order.
    CVM_UnplugInProcess(CVM_ctUSB, busName_.c_str());
    port_.reset();
    device_.reset();
    scopedConsole_.reset();
    platform::InstallClock(nullptr);
    station::ResetProcessSettings();
    // Programs a later test starts inherit the environment: the bench's bus must not outlive it.
    unsetenv("CVM_USB_BUS");
    unsetenv("STATION_SETTINGS");
    // The process leaves the folder before it is removed.
    std::filesystem::current_path(previousDir_);
    std::filesystem::remove_all(dir_);
}

int32_t UpdateBench::Open() {
    int32_t handle = 0;
    int32_t code = CVM_Open(CVM_dtANY, CVM_ctUSB, CVM_idANY, &handle);
    EXPECT_EQ(code, 0);
    return code == 0 ? handle : 0;
}

int32_t UpdateBench::Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    auto* bench = static_cast<UpdateBench*>(user);
    // total_ counts over the bench's whole life: with 10 requests behind it, PullAfter(3) sets 13,
    // three more pass and the next gets -1. Requests turned away are not counted.
    if (bench->total_ >= bench->pullAfter_) return -1;
    ++bench->total_;
    ++bench->requests_;
    // The length is tested first, so byte 7 is not read from a request shorter than a header.
    // Operations are noted before the unit answers, so refused ones are counted too.
    if (length >= static_cast<int32_t>(wire::kHeaderSize) && request[7] == wire::kFeedback) {
        auto record = [&](const wire::FeedbackOp& op) { bench->ops_.push_back({op.write, op.address, op.count}); };
        wire::WalkFeedback(request + wire::kHeaderSize, static_cast<size_t>(length) - wire::kHeaderSize, record);
    }
    return sim::InProcessPort::Exchange(bench->port_.get(), request, length, reply, capacity);
}

size_t UpdateBench::CountOps(bool write, uint16_t address) const {
    size_t n = 0;
    for (const SentOp& op : ops_) n += op.write == write && op.address == address;
    return n;
}

size_t UpdateBench::CountOps(bool write, uint16_t address, uint8_t count) const {
    size_t n = 0;
    for (const SentOp& op : ops_) n += op.write == write && op.address == address && op.count == count;
    return n;
}

void UpdateBench::ClearRecord() {
    // total_ stays as it is, since the point set by PullAfter is measured against it.
    requests_ = 0;
    ops_.clear();
}

}  // namespace firmware_test
