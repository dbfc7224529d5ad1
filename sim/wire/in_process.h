// Attaches a device to libcvm inside the test's own process: no socket, the library calls the
// exchange function with each whole request frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/unit/device.h"
#include "sim/wire/frame.h"

namespace sim {

class InProcessPort : public Attachment {
public:
    explicit InProcessPort(Device& device);
    ~InProcessPort() override;
    InProcessPort(const InProcessPort&) = delete;
    InProcessPort& operator=(const InProcessPort&) = delete;

    // Plugs the device into libcvm: CVM_ctUSB with its bus name, or CVM_ctTCP with the dotted
    // address it answers on. 0 or the library's code.
    int32_t Plug(int32_t connectionType, const std::string& identifier);
    void Unplug();

    // The exchange of cvm_inprocess.h: user is the port. Returns the reply's length, or -1
    // when the device dropped the connection (or is off the bus). A drop asked for while a
    // request is served lets its reply through and fails the next exchange once.
    static int32_t Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity);
    int32_t Exchange(const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity);

    void DropConnections() override;
    void PresenceChanged(bool present) override;

private:
    Device& device_;
    std::mutex mutex_;
    Session session_;
    std::atomic<bool> dropped_{false};  // the next exchange finds the connection gone
    std::atomic<bool> present_{true};
    int32_t pluggedType_ = -1;
    std::string pluggedIdentifier_;
    std::vector<uint8_t> reply_;
};

}  // namespace sim
