// Shared pieces of the emulator's tests: request builders, a device with known keys, and a
// raw socket client with a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/unit/device.h"
#include "sim/unit/flash_registers.h"
#include "sim/wire/frame.h"
#include "test/support/station_toml.h"
#include "wire/wire_format.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

// Key of each region in the tests: 0x1000 + its position in FlashKeyName.
inline uint32_t KeyOf(sim::FlashKeyName key) { return 0x1000u + uint32_t(key); }

inline sim::FlashKeys TestKeys() {
    sim::FlashKeys keys;
    for (size_t i = 0; i < sim::kFlashKeyCount; ++i) keys.Set(sim::FlashKeyName(i), KeyOf(sim::FlashKeyName(i)));
    return keys;
}

// The station.toml of those keys.
inline support::StationToml TestSettings() {
    support::StationToml toml = support::StationToml::Empty();
    for (size_t i = 0; i < sim::kFlashKeyCount; ++i) {
        toml.FlashKey(sim::FlashKeySetting(sim::FlashKeyName(i)), KeyOf(sim::FlashKeyName(i)));
    }
    return toml;
}

inline std::unique_ptr<sim::Device> MakeDevice(const sim::Scenario& scenario, platform::Clock* clock) {
    std::string error;
    auto device = sim::Device::Build(scenario, TestKeys(), clock, &error);
    EXPECT_TRUE(device) << error;
    return device;
}

// A function-76 request built frame by frame.
class Batch {
public:
    Batch& Read(uint16_t address, uint8_t count) {
        Head(false, address, count);
        return *this;
    }
    Batch& WriteWords(uint16_t address, const std::vector<uint16_t>& words) {
        Head(true, address, uint8_t(words.size()));
        for (uint16_t w : words) Put16(w);
        return *this;
    }
    Batch& Write32(uint16_t address, uint32_t value) {
        return WriteWords(address, {uint16_t(value >> 16), uint16_t(value)});
    }
    Batch& Key(uint32_t key) { return Write32(sim::reg::kFlashKey, key); }
    Batch& Erase(uint32_t page) { return Write32(sim::reg::kFlashErase, page); }
    Batch& Program(uint32_t address, const Bytes& data) {
        Head(true, sim::reg::kFlashWrite, uint8_t(2 + data.size() / 2));
        Put16(uint16_t(address >> 16));
        Put16(uint16_t(address));
        body_.insert(body_.end(), data.begin(), data.end());
        return *this;
    }
    Batch& ReadFlash(uint32_t address) {
        Write32(sim::reg::kFlashReadPointer, address);
        return Read(sim::reg::kFlashWindow, 16);
    }
    Bytes Frame(uint16_t transaction = 1) const { return Request(transaction, wire::kFeedback, body_); }

    static Bytes Request(uint16_t transaction, uint8_t function, const Bytes& data) {
        Bytes f(wire::kHeaderSize + data.size(), 0);
        wire::PutHeader(f.data(), transaction, uint16_t(f.size() - wire::kMbapSize), 0, function);
        std::copy(data.begin(), data.end(), f.begin() + wire::kHeaderSize);
        return f;
    }

private:
    void Head(bool write, uint16_t address, uint8_t count) {
        uint8_t head[wire::kOpHeadSize];
        wire::PutOpHead(head, write, address, count);
        body_.insert(body_.end(), head, head + sizeof head);
    }
    void Put16(uint16_t v) {
        body_.push_back(uint8_t(v >> 8));
        body_.push_back(uint8_t(v));
    }
    Bytes body_;
};

// A reply taken apart: exception code 0 for a normal reply.
struct Reply {
    uint8_t function = 0;
    uint16_t code = 0;  // the device code, or the standard exception's code
    uint16_t address = 0;
    bool standard = false;  // a standard exception: a one-byte code and no address
    Bytes data;
    bool exception() const { return (function & wire::kExceptionFlag) != 0; }
};

inline Reply Parse(const Bytes& frame) {
    Reply r;
    EXPECT_GE(frame.size(), wire::kHeaderSize);
    if (frame.size() < wire::kHeaderSize) return r;
    EXPECT_EQ(size_t(wire::GetBe16(&frame[4])), frame.size() - wire::kMbapSize) << "length field";
    r.function = frame[7];
    r.data.assign(frame.begin() + wire::kHeaderSize, frame.end());
    if (r.exception() && r.data.size() == 4) {
        r.code = wire::GetBe16(&r.data[0]);
        r.address = wire::GetBe16(&r.data[2]);
    }
    if (r.exception() && r.data.size() == 1) {
        r.code = r.data[0];
        r.standard = true;
    }
    return r;
}

// Serves one frame on the model directly, no transport.
inline Reply Serve(sim::Device& device, sim::Session& session, const Bytes& frame) {
    Bytes reply;
    sim::FrameOutcome outcome = sim::ServeFrame(device, session, frame.data(), uint32_t(frame.size()), &reply);
    EXPECT_EQ(outcome.action, sim::FrameOutcome::Reply);
    return Parse(reply);
}

inline uint32_t Be32(const Bytes& data, size_t offset) { return wire::GetBe32(&data[offset]); }

// Waits (yielding, never sleeping) until pred holds, for at most 5 s of real time: for what
// another thread of the server does on its own, like rebinding a socket.
template <typename Pred>
bool Eventually(Pred pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// A blocking client whose every wait is bounded (5 s), so a fault shows as a failure, not a hang.
class RawClient {
public:
    static RawClient Tcp(uint16_t port) {
        RawClient c;
        c.fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) c.Close();
        c.Bound();
        return c;
    }
    static RawClient Unix(const std::string& path) {
        RawClient c;
        c.fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (connect(c.fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) c.Close();
        c.Bound();
        return c;
    }
    RawClient() = default;
    RawClient(RawClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RawClient& operator=(RawClient&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~RawClient() { Close(); }
    bool connected() const { return fd_ >= 0; }

    bool Send(const Bytes& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // One reply frame; empty when the connection closed or nothing came in time.
    Bytes Receive() {
        Bytes frame(6);
        if (!ReadAll(frame.data(), 6)) return {};
        size_t length = (frame[4] << 8) | frame[5];
        frame.resize(6 + length);
        if (!ReadAll(frame.data() + 6, length)) return {};
        return frame;
    }
    Bytes Exchange(const Bytes& request) {
        if (!Send(request)) return {};
        return Receive();
    }
    // True when the peer closed (the end, or a reset for data it left unread) within the bounded wait.
    bool SeesClose() {
        uint8_t b;
        ssize_t n = recv(fd_, &b, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    void Bound() {
        if (fd_ < 0) return;
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool ReadAll(uint8_t* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(fd_, p + got, n - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    int fd_ = -1;
};

}  // namespace simtest
