// What the library adds to a round trip: a two-operation batch through RunRegisterBatch and
// the library, against the same bytes ping-ponged on a bare socket, over TCP loopback and a
// Unix-domain socket. The peer is a minimal in-bench device that answers at once, so the
// difference is the library's own cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cvm/cvm.h"
#include "src/device/register_batch.h"

namespace {

// A stream socket may hand over fewer bytes than asked for, so this loops until `length` bytes
// have arrived. An end of stream and an error both give false; a length of 0 gives true without
// touching the socket.
bool ReadAll(int fd, uint8_t* at, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::recv(fd, at + got, length - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the whole benchmark.
bool WriteAll(int fd, const uint8_t* at, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = ::send(fd, at + sent, length - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Answers the identification read with product 7 and a feedback request with 32 bytes.
void Serve(int fd) {
    uint8_t frame[1536];
    while (ReadAll(fd, frame, 6)) {
        // The length is big-endian and counts what follows these 6 bytes: 0, 14 announces 14 more,
        // a 20-byte request in all.
        size_t length = static_cast<size_t>(frame[4] << 8 | frame[5]);
        // A body over 1530 bytes would not fit behind the header, so it ends the connection.
        if (length > sizeof frame - 6 || !ReadAll(fd, frame + 6, length)) break;
        size_t data = 0;
        if (frame[7] == 3) {
            const uint8_t product[] = {4, 0x40, 0xE0, 0, 0};  // 7.0f
            std::memcpy(frame + 8, product, sizeof product);
            data = sizeof product;
        } else {
            // 16 registers of 2 bytes each; unlike the branch above, no byte count goes in front.
            std::memset(frame + 8, 0x5A, 32);
            data = 32;
        }
        // The reply reuses the request's buffer, so bytes 0 to 3, 6 and 7 go back unchanged and
        // only the length is rewritten. It counts bytes 6 and 7 plus the data: 2 + 32 = 34 for a
        // feedback reply, 40 bytes on the wire.
        frame[4] = 0;
        frame[5] = static_cast<uint8_t>(2 + data);
        if (!WriteAll(fd, frame, 8 + data)) break;
    }
    ::close(fd);
}

struct Peer {
    int listener = -1;
    std::thread thread;
    ~Peer() {
        // The shutdown makes the blocked accept fail, which ends the thread. The descriptor is
        // closed only after the join, so the thread can't call accept on a number that has been
        // reused.
        if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        if (listener >= 0) ::close(listener);
    }
    void Accept() {
        thread = std::thread([this] {
            for (;;) {
                int client = ::accept(listener, nullptr, nullptr);
                if (client < 0) return;
                int one = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // Each connection gets its own thread, so one client staying open doesn't hold up
                // the next. Serve owns the descriptor and closes it when the client hangs up.
                std::thread(Serve, client).detach();
            }
        });
    }
};

struct Bench {
    std::string busDir;
    std::string socketPath;
    uint16_t tcpPort = 0;
    Peer unixPeer, tcpPeer;

    Bench() {
        // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "cvmbenchXXXXXX").string();
        busDir = ::mkdtemp(pattern.data()) ? pattern : "";
        socketPath = busDir + "/unit";
        unixPeer.listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::strncpy(un.sun_path, socketPath.c_str(), sizeof un.sun_path - 1);
        ::bind(unixPeer.listener, reinterpret_cast<sockaddr*>(&un), sizeof un);
        ::listen(unixPeer.listener, 4);
        unixPeer.Accept();

        tcpPeer.listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the kernel picks a free one; getsockname reads it back for the
        // clients.
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof in;
        ::bind(tcpPeer.listener, reinterpret_cast<sockaddr*>(&in), size);
        ::listen(tcpPeer.listener, 4);
        ::getsockname(tcpPeer.listener, reinterpret_cast<sockaddr*>(&in), &size);
        tcpPort = ntohs(in.sin_port);
        tcpPeer.Accept();

        setenv("CVM_USB_BUS", busDir.c_str(), 1);
        setenv("CVM_TCP_PORT", std::to_string(tcpPort).c_str(), 1);
    }
    ~Bench() {
        std::error_code error;
        std::filesystem::remove_all(busDir, error);
    }
};

// Built on the first call and shared by all four benchmarks until the process exits.
Bench& TheBench() {
    static Bench bench;
    return bench;
}

// The flash read chunk: point at an address, read 16 registers.
void FillBatch(RegisterOp* ops) {
    SetWriteOp(&ops[0], 61810, 2, UInt32, 0x2000);
    SetReadOp(&ops[1], 61812, 16, Raw);
}

int RawClient(bool tcp) {
    Bench& bench = TheBench();
    int fd = -1;
    if (tcp) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(bench.tcpPort);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return -1;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    } else {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::strncpy(un.sun_path, bench.socketPath.c_str(), sizeof un.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return -1;
    }
    return fd;
}

void BatchRoundTrip(benchmark::State& state, bool tcp) {
    // Called for its side effect: the sockets and the environment variables must be in place
    // before the library opens a device.
    TheBench();
    int32_t handle = 0;
    int32_t code = tcp ? CVM_OpenS("CVM_dtM4", "CVM_ctTCP", "127.0.0.1", &handle)
                       : CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "unit", &handle);
    if (code != 0) {
        state.SkipWithError("cannot open the bench device");
        return;
    }
    RegisterOp ops[2];
    int failures = 0;
    for (auto _ : state) {
        // Refilled every time because the batch also carries results back in `ops`; the refill is
        // part of the measured time.
        FillBatch(ops);
        failures += RunRegisterBatch(handle, 2, ops) != 0;
        benchmark::DoNotOptimize(ops[1].data[0]);
    }
    if (failures) state.SkipWithError("a batch failed");
    CVM_Close(handle);
}

// The same request bytes the batch sends, written and answered on a bare socket.
void RawPingPong(benchmark::State& state, bool tcp) {
    int fd = RawClient(tcp);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    // After the header, 0xF172 is 61810 with 2 registers holding 0x2000, and 0xF174 is 61812 with
    // 16 registers, as in FillBatch. A change there must be repeated here, along with the length
    // 14.
    const uint8_t request[] = {0, 1, 0, 0, 0, 14, 0, 76, 1, 0xF1, 0x72, 2, 0, 0, 0x20, 0, 0, 0xF1, 0x74, 16};
    uint8_t reply[64];
    int failures = 0;
    for (auto _ : state) {
        failures += !WriteAll(fd, request, sizeof request);
        failures += !ReadAll(fd, reply, 6);
        failures += !ReadAll(fd, reply + 6, static_cast<size_t>(reply[4] << 8 | reply[5]));
        benchmark::DoNotOptimize(reply[8]);
    }
    if (failures) state.SkipWithError("a ping-pong failed");
    ::close(fd);
}

}  // namespace

// Real time is needed because much of a round trip is spent waiting for the peer's thread, which
// this thread's CPU time would leave out.
BENCHMARK_CAPTURE(BatchRoundTrip, Tcp, true)->UseRealTime();
BENCHMARK_CAPTURE(RawPingPong, Tcp, true)->UseRealTime();
BENCHMARK_CAPTURE(BatchRoundTrip, Unix, false)->UseRealTime();
BENCHMARK_CAPTURE(RawPingPong, Unix, false)->UseRealTime();

BENCHMARK_MAIN();
