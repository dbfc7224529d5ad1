// A flood of connections for the servers' flood tests: opened from many loopback source
// addresses (127.1.x.y) and held, silent or with a first piece of a request, until the object
// goes. Only loopback, a bounded count, and it ends with the object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

// Raises the process's soft descriptor limit (within its hard limit) to at least wanted;
// false when the hard limit is lower.
bool RaiseDescriptorLimit(size_t wanted);

class ConnectionFlood {
public:
    // count connections to 127.0.0.1:port, perAddress from each source address; each sends
    // firstBytes once connected (nothing when empty).
    ConnectionFlood(uint16_t port, size_t count, size_t perAddress, const std::string& firstBytes = "");
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    size_t Opened() const { return fds_.size(); }
    // Sends bytes on every connection still open (a drip).
    void SendAll(const std::string& bytes);
    // Which of them the server has closed (in the order they were opened).
    std::vector<bool> ClosedByServer();
    size_t CountClosed();
    // Waits until at least n of them are closed by the server, or the limit passes.
    bool WaitClosed(size_t n, std::chrono::milliseconds limit);

private:
    std::vector<int> fds_;
    std::vector<bool> closed_;
};

// The source address of the k-th group of a flood: 127.1.x.y.
std::string FloodAddress(size_t group);

}  // namespace support
