// A whole update of a 512-page M5 image (type 100008001) through the USB socket to the
// corvane-sim program, with 512- and 64-byte packets, against its floor: the same sequence of
// requests (the same sizes, in the same order, to the same emulator) sent on a plain socket.
// Update runs and raw blocks alternate in one process, so both see the same CPU and load;
// `update_over_raw` is the median update time over the median raw block time, with the range of
// the per-round ratios beside it. The restart wait runs on a virtual clock, so the figures are
// the flash traffic alone. Run it pinned (taskset -c N: the emulator inherits the CPU) and not.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cvm/cvm.h"
#include "platform/clock.h"
#include "src/firmware/upgrade.h"
#include "src/settings/settings.h"
#include "test/sim/sim_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kImageKey = 0x11111111;
constexpr uint32_t kPages = 512;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

std::vector<uint8_t> ImageFile() {
    std::vector<uint8_t> bytes(128 + kPages * 4096);
    std::memcpy(bytes.data(), "CVFX", 4);
    Put32(bytes, 4, 100008001);
    Put32(bytes, 8, 0x3FA66666);  // 1.3
    Put32(bytes, 24, kPages * 4096);
    for (size_t i = 128; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13);
    return bytes;
}

// A feedback request with the key and one write of `registers` registers at `address`, whose
// data begins with a 32-bit value (the flash address) and is followed by zeros.
std::vector<uint8_t> KeyedWriteFrame(uint16_t address, uint8_t registers, uint32_t value) {
    std::vector<uint8_t> f(8 + 8 + 4 + 2 * registers, 0);
    f[7] = 76;
    size_t at = 8;
    f[at] = 1, f[at + 1] = 61800 >> 8, f[at + 2] = 61800 & 0xFF, f[at + 3] = 2;
    Put32(f, at + 4, kImageKey);
    at += 8;
    f[at] = 1, f[at + 1] = uint8_t(address >> 8), f[at + 2] = uint8_t(address), f[at + 3] = registers;
    Put32(f, at + 4, value);
    uint16_t length = uint16_t(f.size() - 6);
    f[4] = uint8_t(length >> 8), f[5] = uint8_t(length);
    return f;
}

// One request and its reply on fd; false when the connection ended.
bool RoundTrip(int fd, const std::vector<uint8_t>& frame) {
    uint8_t reply[2048];
    if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) return false;
    // One receive takes the whole reply when it has arrived, as the library's reads do.
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n <= 0) return false;
        got += size_t(n);
        if (got >= 6 && got >= 6u + ((reply[4] << 8) | reply[5])) return true;
    }
}

// A connection that has carried one request, waiting (bounded) for the unit to come back
// from the update's restart; -1 when it does not.
int ConnectRaw(const std::string& socketPath, const std::vector<uint8_t>& frame) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, socketPath.c_str(), sizeof sa.sun_path - 1);
    for (int attempt = 0; attempt < 400; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && RoundTrip(fd, frame)) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// The update's requests on a plain socket, in its order: the device check, the erases, the
// page writes, the info page and the restart command (a small request here: the unit stays).
struct RawSequence {
    std::vector<uint8_t> small, erase, write;
    uint32_t erases = 0, writes = 0, info = 0;
    uint32_t RoundTrips() const { return 1 + erases + writes + info + 1; }
};

// Seconds for one pass of the sequence; -1 when the connection fails.
double RawBlock(const std::string& socketPath, const RawSequence& sequence) {
    int fd = ConnectRaw(socketPath, sequence.small);
    if (fd < 0) return -1;
    bool ok = true;
    auto start = Clock::now();
    ok = ok && RoundTrip(fd, sequence.small);
    for (uint32_t i = 0; ok && i < sequence.erases; ++i) ok = RoundTrip(fd, sequence.erase);
    for (uint32_t i = 0; ok && i < sequence.writes; ++i) ok = RoundTrip(fd, sequence.write);
    for (uint32_t i = 0; ok && i < sequence.info; ++i) ok = RoundTrip(fd, sequence.small);
    ok = ok && RoundTrip(fd, sequence.small);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return ok ? seconds : -1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Opens the first USB unit, waiting (bounded) for it to come back from a restart.
int32_t OpenUnit() {
    for (int attempt = 0; attempt < 400; ++attempt) {
        int32_t handle = 0;
        if (CVM_Open(CVM_dtANY, CVM_ctUSB, CVM_idANY, &handle) == 0) return handle;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

void BM_FirmwareUpdate(benchmark::State& state) {
    const int packetSize = int(state.range(0));
    const uint32_t requestsPerPage = packetSize > 268 ? 16 : 128;
    char pattern[] = "/tmp/bench_firmware_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    fs::path dir = pattern;
    fs::create_directories(dir / "bus");
    std::ofstream(dir / "station.toml") << "[device]\nrestart_command = 0x0BADC0DE\n[flash_keys]\nimage_a = "
                                        << kImageKey << "\ninfo_a = 0x22\n";
    std::ofstream(dir / "scenario.json") << R"({"model": "m5", "identity": {"usb_packet_size": )" << packetSize
                                         << R"(}, "features": {"restart": {"seconds": 0}}})";
    const std::string imagePath = (dir / "image.bin").string();
    {
        auto image = ImageFile();
        std::ofstream(imagePath, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), long(image.size()));
    }
    simtest::SimProcess sim;
    if (!sim.Start({"--model", "m5", "--usb-bus", (dir / "bus").string(), "--scenario",
                    (dir / "scenario.json").string(), "--settings", (dir / "station.toml").string()},
                   1)) {
        state.SkipWithError("corvane-sim did not start");
        return;
    }
    setenv("CVM_USB_BUS", (dir / "bus").c_str(), 1);
    setenv("STATION_SETTINGS", (dir / "station.toml").c_str(), 1);
    station::ResetProcessSettings();
    platform::VirtualClock virtualClock;
    platform::InstallClock(&virtualClock);

    // Every request of one update: the device check, 512 + 1 erases, the pages, the info page
    // in 4 requests of 32 bytes and the restart command.
    RawSequence sequence;
    sequence.erases = kPages + 1;
    sequence.writes = kPages * requestsPerPage;
    sequence.info = 4;
    const uint8_t writeRegisters = uint8_t(packetSize > 268 ? 130 : 18);
    sequence.write = KeyedWriteFrame(61830, writeRegisters, 0x400000);
    sequence.erase = KeyedWriteFrame(61820, 2, 0x5FF000);
    sequence.small = KeyedWriteFrame(61830, 18, 0x5FF000);
    std::vector<double> updates, raws, ratios;
    for (auto _ : state) {
        int32_t handle = OpenUnit();
        if (handle == 0) {
            state.SkipWithError("no unit on the bus");
            break;
        }
        auto start = Clock::now();
        int32_t code = UpgradeFromFile(handle, imagePath.c_str(), 0);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        CVM_Close(handle);
        if (code != 0) {
            state.SkipWithError(("update failed: " + std::to_string(code)).c_str());
            break;
        }
        state.SetIterationTime(seconds);
        // The same requests on a plain socket, right after, in the same conditions.
        double raw = RawBlock(sim.Endpoint("usb"), sequence);
        if (raw <= 0) {
            state.SkipWithError("raw round trip failed");
            break;
        }
        updates.push_back(seconds);
        raws.push_back(raw);
        ratios.push_back(seconds / raw);
    }
    platform::InstallClock(nullptr);
    station::ResetProcessSettings();
    if (!updates.empty()) {
        const double roundTrips = sequence.RoundTrips();
        const double update = Median(updates), raw = Median(raws);
        state.counters["pages_per_s"] = double(kPages) / update;
        state.counters["round_trips"] = roundTrips;
        state.counters["raw_rtt_us"] = raw / roundTrips * 1e6;
        state.counters["update_rtt_us"] = update / roundTrips * 1e6;
        state.counters["update_over_raw"] = update / raw;
        state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    }
    sim.Stop();
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_FirmwareUpdate)->Arg(512)->Iterations(25)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirmwareUpdate)->Arg(64)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
