// An open device: its connection, reply buffer and stream state, and the handle table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cvm/protocol.h"

namespace cvmlib {

struct StreamState {
    bool running = false;
    int32_t scansPerRead = 0;
    int32_t channels = 0;
    double scanRate = 0.0;
};

struct Device {
    Device(std::unique_ptr<Transport> transport, int timeoutMs)
        : connection(std::move(transport), timeoutMs), replyBuffer(wire::kMaxFrameSize) {}

    Connection connection;
    std::vector<uint8_t> replyBuffer;  // replies land here and are copied out once checked
    StreamState stream;

    Reply NewReply(size_t maxLength = wire::kMaxLengthField) {
        size_t frame = wire::kMbapSize + maxLength;
        return Reply{replyBuffer.data(), frame < replyBuffer.size() ? frame : replyBuffer.size()};
    }
};

// Settings from the environment, read when they are needed.
int TimeoutMs();                  // CVM_TIMEOUT_MS, 2000 by default
int32_t TcpPort(uint16_t* port);  // CVM_TCP_PORT, 502 by default; CVM_ERR_INVALID_ARGUMENT if unusable
const char* UsbBusDirectory();    // CVM_USB_BUS, /run/corvane/usb by default

// An open device held for one call: its place in the handle table stays locked meanwhile, so
// the calls on one handle go one at a time and a close waits for the call in progress. Calls on
// other handles take other locks.
class LockedDevice {
public:
    LockedDevice() = default;
    LockedDevice(std::unique_lock<std::mutex> lock, Device* device) : lock_(std::move(lock)), device_(device) {}
    explicit operator bool() const { return device_ != nullptr; }
    Device* operator->() const { return device_; }
    Device& operator*() const { return *device_; }

private:
    std::unique_lock<std::mutex> lock_;
    Device* device_ = nullptr;
};

// Handles are positive and never reused while the process lives, so a stale handle cannot
// reach a device opened later.
int32_t AddDevice(std::unique_ptr<Device> device, int32_t* handle);
// An empty LockedDevice when the handle is not open.
LockedDevice LockDevice(int32_t handle);
// Takes the device out of the table once the call in progress on it has ended: the caller
// then holds it alone. Null when the handle is not open.
std::unique_ptr<Device> RemoveDevice(int32_t handle);

// Functions 3 and 16 on a locked device. bytes holds count * 2 big-endian bytes.
int32_t ReadRegisters(Device& device, int32_t address, int32_t count, uint8_t* bytes);
int32_t WriteRegisters(Device& device, int32_t address, int32_t count, const uint8_t* bytes);

}  // namespace cvmlib
