// A small in-process device for the batch and flash tests: a register space, a flash with
// pages and a key, and a record of every feedback request it was sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_device {

struct Frame {
    bool write;
    uint16_t address;
    uint8_t count;
    std::vector<uint8_t> data;  // write data as it travelled
};

struct Request {
    std::vector<uint8_t> bytes;  // the whole request, header included
    std::vector<Frame> frames;   // parsed, for feedback requests
};

class FakeDevice {
public:
    static constexpr uint32_t kFlashSize = 16 * 4096;

    explicit FakeDevice(uint32_t productId = 7);
    ~FakeDevice();

    // Plugs the device in under a unique USB name and opens a handle on it.
    int32_t Open();

    std::vector<uint16_t> registers;  // 65536 of them
    std::vector<uint8_t> flash;       // kFlashSize bytes, erased
    uint32_t flashKey = 0x5EC0DE42;
    std::vector<Request> requests;

    // Called for each frame before it runs: a non-zero result is answered as the device's
    // error for that frame (frames before it have run). batch is the request's index.
    std::function<int32_t(const Frame& frame, size_t batch)> failFrame;

    uint32_t Register32(uint16_t address) const;
    void SetRegister32(uint16_t address, uint32_t value);

    // Requests of the feedback function only.
    std::vector<const Request*> Batches() const;
    size_t Erases() const;  // frames that wrote the erase register
    size_t FlashWrites() const;

    static int32_t Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity);

private:
    int32_t Handle(const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity);
    int32_t RunFrame(const Frame& frame, std::vector<uint8_t>& out);
    std::string name_;
    int32_t handle_ = 0;
};

}  // namespace testing_device
