// A whole update of a 512-page M5 image (type 100008001) through the USB socket to the
// corvane-sim program, with 512- and 64-byte packets and its progress on a console that writes to
// a pipe a reader drains (a terminal's cost), against two floors measured in the same rounds:
// - raw: the same sequence of requests (the same sizes, in the same order, to the same emulator)
//   sent by a plain client: what the tool adds to the emulator's round trips;
// - bare: the same sequence answered by a bare socket peer that replies with as many bytes as
//   the emulator does and does nothing else: round trips x a bare round trip of those sizes.
// The figure is the flash phase: from the update's first line (the file is loaded) to the start
// of the restart wait, which runs on a virtual clock. Each round runs the three, in an order
// that alternates between rounds; `flash_over_bare`, `flash_over_raw` and `raw_over_bare` are
// the medians of the per-round ratios (a round's three sides see the same load), with the range
// of the first two beside them; the *_rtt_us are the medians of each side alone. Run it pinned (taskset -c N:
// the emulator and the bare peer inherit the CPU) and not.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cvm/cvm.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "src/firmware/upgrade.h"
#include "src/settings/settings.h"
#include "test/sim/sim_process.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr uint32_t kImageKey = 0x11111111;
constexpr uint32_t kPages = 512;
// What the emulator answers a feedback request of writes only: the header, unit and function.
constexpr size_t kWriteReplyBytes = 8;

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

sockaddr_un UnixAddress(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    return sa;
}

// A connection that has carried one request, waiting (bounded) for the unit to come back
// from the update's restart; -1 when it does not.
int ConnectRaw(const std::string& socketPath, const std::vector<uint8_t>& frame) {
    sockaddr_un sa = UnixAddress(socketPath);
    for (int attempt = 0; attempt < 400; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && RoundTrip(fd, frame)) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// The bare peer: a child process on a Unix socket that answers every whole frame it receives
// with a reply of kWriteReplyBytes (the request's header, its length set to match) and does
// nothing else. It reads as the emulator does: whatever has arrived, then the whole frames in it.
class BarePeer {
public:
    bool Start(const std::string& path) {
        path_ = path;
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa = UnixAddress(path);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listener, 4) != 0) {
            if (listener >= 0) close(listener);
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) Serve(listener);  // never returns
        close(listener);
        return pid_ > 0;
    }
    ~BarePeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!path_.empty()) unlink(path_.c_str());
    }
    const std::string& Path() const { return path_; }

private:
    [[noreturn]] static void Serve(int listener) {
        static uint8_t input[2 * 65542];
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            size_t have = 0;
            for (;;) {
                ssize_t n = read(fd, input + have, sizeof input - have);
                if (n <= 0) break;
                have += size_t(n);
                size_t used = 0;
                while (have - used >= 6) {
                    size_t length = 6 + size_t((input[used + 4] << 8) | input[used + 5]);
                    if (have - used < length) break;
                    uint8_t reply[kWriteReplyBytes];
                    std::memcpy(reply, input + used, kWriteReplyBytes);
                    reply[4] = 0, reply[5] = uint8_t(kWriteReplyBytes - 6);
                    if (write(fd, reply, sizeof reply) != ssize_t(sizeof reply)) break;
                    used += length;
                }
                std::memmove(input, input + used, have - used);
                have -= used;
            }
            close(fd);
        }
    }

    std::string path_;
    pid_t pid_ = -1;
};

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
    auto start = Steady::now();
    ok = ok && RoundTrip(fd, sequence.small);
    for (uint32_t i = 0; ok && i < sequence.erases; ++i) ok = RoundTrip(fd, sequence.erase);
    for (uint32_t i = 0; ok && i < sequence.writes; ++i) ok = RoundTrip(fd, sequence.write);
    for (uint32_t i = 0; ok && i < sequence.info; ++i) ok = RoundTrip(fd, sequence.small);
    ok = ok && RoundTrip(fd, sequence.small);
    double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    close(fd);
    return ok ? seconds : -1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The operator's terminal as the update sees it: each piece is one write(2) into a pipe that
// another thread reads. Notes when the first piece came (the update's first line, after the
// file is loaded) and how many pieces there were.
class PipeConsole : public platform::Console {
public:
    PipeConsole() {
        if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
        reader_ = std::thread([this] {
            char buffer[4096];
            while (read(fds_[0], buffer, sizeof buffer) > 0) {}
        });
    }
    ~PipeConsole() override {
        close(fds_[1]);
        reader_.join();
        close(fds_[0]);
    }
    void Write(std::string_view text) override {
        if (writes_++ == 0) first_ = Steady::now();
        for (size_t done = 0; done < text.size();) {
            ssize_t n = write(fds_[1], text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    }
    int ReadChar() override { return -1; }
    void Reset() { writes_ = 0; }
    Steady::time_point First() const { return first_; }
    int Writes() const { return writes_; }

private:
    int fds_[2];
    std::thread reader_;
    int writes_ = 0;
    Steady::time_point first_;
};

// The virtual clock of the restart wait, noting when the update first sleeps on it: the start
// of the wait, right after the restart command's round trip.
class WaitMarkingClock : public platform::VirtualClock {
public:
    void SleepMs(uint32_t milliseconds) override {
        if (!slept_.exchange(true)) firstSleep_ = Steady::now();
        VirtualClock::SleepMs(milliseconds);
    }
    void Reset() { slept_ = false; }
    bool Slept() const { return slept_; }
    Steady::time_point FirstSleep() const { return firstSleep_; }

private:
    std::atomic<bool> slept_{false};
    Steady::time_point firstSleep_;
};

// Opens the first USB unit, waiting (bounded) for it to come back from a restart.
int32_t OpenUnit() {
    for (int attempt = 0; attempt < 400; ++attempt) {
        int32_t handle = 0;
        if (CVM_Open(CVM_dtANY, CVM_ctUSB, CVM_idANY, &handle) == 0) return handle;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// One update's flash phase in seconds, and the console writes it made; -1 when it failed.
double FlashPhase(const std::string& imagePath, PipeConsole& console, WaitMarkingClock& clock, int* writes) {
    int32_t handle = OpenUnit();
    if (handle == 0) return -1;
    console.Reset();
    clock.Reset();
    int32_t code = UpgradeFromFile(handle, imagePath.c_str(), 1);
    // The final check closes the handle and reopens the unit as it comes back from its
    // restart, which the flash phase does not include: only a failure before it counts.
    if (code != 0 && CurrentUpgradeState() != FinalCheck) {
        CVM_Close(handle);
        return -1;
    }
    if (!clock.Slept() || console.Writes() == 0) return -1;
    *writes = console.Writes();
    return std::chrono::duration<double>(clock.FirstSleep() - console.First()).count();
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
    {
        BarePeer bare;
        if (!bare.Start((dir / "bare.sock").string())) {
            state.SkipWithError("the bare peer did not start");
            sim.Stop();
            fs::remove_all(dir);
            return;
        }
        setenv("CVM_USB_BUS", (dir / "bus").c_str(), 1);
        setenv("STATION_SETTINGS", (dir / "station.toml").c_str(), 1);
        station::ResetProcessSettings();
        WaitMarkingClock virtualClock;
        platform::InstallClock(&virtualClock);
        PipeConsole console;
        platform::ScopedConsole scopedConsole(&console);

        // Every request of one update: the device check, 512 + 1 erases, the pages, the info
        // page in 4 requests of 32 bytes and the restart command.
        RawSequence sequence;
        sequence.erases = kPages + 1;
        sequence.writes = kPages * requestsPerPage;
        sequence.info = 4;
        const uint8_t writeRegisters = uint8_t(packetSize > 268 ? 130 : 18);
        sequence.write = KeyedWriteFrame(61830, writeRegisters, 0x400000);
        sequence.erase = KeyedWriteFrame(61820, 2, 0x5FF000);
        sequence.small = KeyedWriteFrame(61830, 18, 0x5FF000);
        std::vector<double> flashes, raws, bares, overBare, overRaw, rawOverBare;
        std::vector<double> writes;
        bool odd = false;
        for (auto _ : state) {
            double flash = -1, raw = -1, floor = -1;
            int pieces = 0;
            // Alternate which side goes first, so neither always follows the other.
            if (odd) floor = RawBlock(bare.Path(), sequence);
            if (odd) raw = RawBlock(sim.Endpoint("usb"), sequence);
            flash = FlashPhase(imagePath, console, virtualClock, &pieces);
            if (!odd) raw = RawBlock(sim.Endpoint("usb"), sequence);
            if (!odd) floor = RawBlock(bare.Path(), sequence);
            odd = !odd;
            if (flash <= 0 || raw <= 0 || floor <= 0) {
                state.SkipWithError(flash <= 0 ? "the update failed" : "a raw round trip failed");
                break;
            }
            state.SetIterationTime(flash);
            flashes.push_back(flash);
            raws.push_back(raw);
            bares.push_back(floor);
            overBare.push_back(flash / floor);
            overRaw.push_back(flash / raw);
            rawOverBare.push_back(raw / floor);
            writes.push_back(pieces);
        }
        platform::InstallClock(nullptr);
        station::ResetProcessSettings();
        if (!flashes.empty()) {
            const double roundTrips = sequence.RoundTrips();
            const double flash = Median(flashes), raw = Median(raws), floor = Median(bares);
            state.counters["pages_per_s"] = double(kPages) / flash;
            state.counters["round_trips"] = roundTrips;
            state.counters["bare_rtt_us"] = floor / roundTrips * 1e6;
            state.counters["raw_rtt_us"] = raw / roundTrips * 1e6;
            state.counters["flash_rtt_us"] = flash / roundTrips * 1e6;
            state.counters["flash_over_bare"] = Median(overBare);
            state.counters["flash_over_bare_min"] = *std::min_element(overBare.begin(), overBare.end());
            state.counters["flash_over_bare_max"] = *std::max_element(overBare.begin(), overBare.end());
            state.counters["flash_over_raw"] = Median(overRaw);
            state.counters["flash_over_raw_min"] = *std::min_element(overRaw.begin(), overRaw.end());
            state.counters["flash_over_raw_max"] = *std::max_element(overRaw.begin(), overRaw.end());
            state.counters["raw_over_bare"] = Median(rawOverBare);
            state.counters["console_writes"] = Median(writes);
        }
    }
    sim.Stop();
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_FirmwareUpdate)->Arg(512)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirmwareUpdate)->Arg(64)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
