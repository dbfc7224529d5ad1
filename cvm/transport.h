// The byte transports under the protocol core. Each only connects, writes, reads with a
// deadline and closes; framing and checking belong to the core.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cvmlib {

using Deadline = std::chrono::steady_clock::time_point;

class Transport {
public:
    virtual ~Transport() = default;
    // 0, or CVM_ERR_DEVICE_NOT_FOUND when nothing answers at the address.
    virtual int32_t Connect(int timeoutMs) = 0;
    // Writes all of it: 0, or CVM_ERR_CONNECTION_LOST (also when it cannot go out in time).
    virtual int32_t Write(const uint8_t* bytes, size_t length, Deadline deadline) = 0;
    // Reads exactly length bytes. 0, CVM_ERR_TIMEOUT (with *received telling how many came)
    // or CVM_ERR_CONNECTION_LOST.
    virtual int32_t Read(uint8_t* bytes, size_t length, Deadline deadline, size_t* received) = 0;
    // True when bytes are waiting that nobody asked for.
    virtual bool Pending() = 0;
    virtual void Close() = 0;
};

std::unique_ptr<Transport> MakeTcpTransport(uint32_t ipv4HostOrder, uint16_t port);
std::unique_ptr<Transport> MakeUnixTransport(const std::string& path);
// An in-process device plugged under this connection type and identifier, or null.
std::unique_ptr<Transport> MakeInProcessTransport(int32_t connectionType, const std::string& identifier);
// Names of the in-process devices plugged under a connection type, in name order.
std::vector<std::string> InProcessNames(int32_t connectionType);

}  // namespace cvmlib
