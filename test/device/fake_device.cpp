#include "test/device/fake_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/cvm/cvm.h"
#include "platform/cvm/cvm_inprocess.h"

namespace testing_device {
namespace {

uint16_t Be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t Be32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

int32_t MakeReply(uint8_t* reply, const uint8_t* request, uint8_t function, const std::vector<uint8_t>& data) {
    std::memcpy(reply, request, 4);
    uint16_t length = static_cast<uint16_t>(data.size() + 2);
    reply[4] = static_cast<uint8_t>(length >> 8);
    reply[5] = static_cast<uint8_t>(length);
    reply[6] = request[6];
    reply[7] = function;
    std::copy(data.begin(), data.end(), reply + 8);
    return static_cast<int32_t>(8 + data.size());
}

constexpr uint16_t kKey = 61800, kReadPointer = 61810, kWindow = 61812, kErase = 61820, kWrite = 61830;

}  // namespace

FakeDevice::FakeDevice(uint32_t productId) : registers(65536, 0), flash(kFlashSize, 0xFF) {
    float product = static_cast<float>(productId);
    uint32_t bits;
    std::memcpy(&bits, &product, sizeof bits);
    SetRegister32(60000, bits);
    static std::atomic<int> serial{0};
    name_ = "fake" + std::to_string(serial++);
}

FakeDevice::~FakeDevice() {
    if (handle_ != 0) CVM_Close(handle_);
    CVM_UnplugInProcess(CVM_ctUSB, name_.c_str());
}

int32_t FakeDevice::Open() {
    CVM_PlugInProcess(CVM_ctUSB, name_.c_str(), &FakeDevice::Exchange, this);
    int32_t code = CVM_Open(CVM_dtANY, CVM_ctUSB, name_.c_str(), &handle_);
    requests.clear();   // the identification read is not part of what a test sends
    return code == 0 ? handle_ : -code;
}

uint32_t FakeDevice::Register32(uint16_t address) const {
    return static_cast<uint32_t>(registers[address]) << 16 | registers[static_cast<uint16_t>(address + 1)];
}

void FakeDevice::SetRegister32(uint16_t address, uint32_t value) {
    registers[address] = static_cast<uint16_t>(value >> 16);
    registers[static_cast<uint16_t>(address + 1)] = static_cast<uint16_t>(value);
}

std::vector<const Request*> FakeDevice::Batches() const {
    std::vector<const Request*> batches;
    for (const Request& request : requests)
        if (request.bytes.size() >= 8 && request.bytes[7] == 76) batches.push_back(&request);
    return batches;
}

size_t FakeDevice::Erases() const {
    size_t n = 0;
    for (const Request& request : requests)
        for (const auto& frame : request.frames) n += frame.write && frame.address == kErase;
    return n;
}

size_t FakeDevice::FlashWrites() const {
    size_t n = 0;
    for (const Request& request : requests)
        for (const auto& frame : request.frames) n += frame.write && frame.address == kWrite;
    return n;
}

int32_t FakeDevice::Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    return static_cast<FakeDevice*>(user)->Handle(request, length, reply, capacity);
}

int32_t FakeDevice::RunFrame(const Frame& frame, std::vector<uint8_t>& out) {
    bool keyOk = Register32(kKey) == flashKey;
    if (!frame.write) {
        if (frame.address == kWindow) {
            if (!keyOk) return CVM_ERR_FLASH_KEY_REFUSED;
            uint32_t pointer = Register32(kReadPointer);
            for (uint32_t i = 0; i < frame.count * 2u; ++i)
                out.push_back(pointer + i < flash.size() ? flash[pointer + i] : 0xFF);
            return 0;
        }
        for (uint32_t i = 0; i < frame.count; ++i) {
            uint16_t value = registers[static_cast<uint16_t>(frame.address + i)];
            out.push_back(static_cast<uint8_t>(value >> 8));
            out.push_back(static_cast<uint8_t>(value));
        }
        return 0;
    }
    if (frame.address == kErase || frame.address == kWrite) {
        if (!keyOk) return CVM_ERR_FLASH_KEY_REFUSED;
        uint32_t target = Be32(frame.data.data());
        if (frame.address == kErase) {
            uint32_t page = target & ~0xFFFu;
            if (page >= flash.size()) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
            std::fill(flash.begin() + page, flash.begin() + page + 4096, 0xFF);
        } else {
            if (target + frame.data.size() - 4 > flash.size()) return CVM_ERR_ADDRESS_OUT_OF_RANGE;
            for (size_t i = 4; i < frame.data.size(); ++i) flash[target + i - 4] &= frame.data[i];
        }
        return 0;
    }
    for (uint32_t i = 0; i < frame.count; ++i)
        registers[static_cast<uint16_t>(frame.address + i)] = Be16(frame.data.data() + 2 * i);
    return 0;
}

int32_t FakeDevice::Handle(const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    Request record;
    record.bytes.assign(request, request + length);
    if (length < 8 || capacity < 1536) return 0;
    uint8_t function = request[7];
    std::vector<uint8_t> out;
    const uint8_t* data = request + 8;
    size_t dataLength = static_cast<size_t>(length) - 8;
    auto exception = [&](int32_t code, uint16_t address) {
        std::vector<uint8_t> body{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                                  static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
        return MakeReply(reply, request, static_cast<uint8_t>(function | 0x80), body);
    };
    if (function == 3 && dataLength == 4) {
        requests.push_back(record);
        Frame read{false, Be16(data), static_cast<uint8_t>(Be16(data + 2)), {}};
        out.push_back(static_cast<uint8_t>(read.count * 2));
        RunFrame(read, out);
        return MakeReply(reply, request, function, out);
    }
    if (function == 16 && dataLength >= 5) {
        requests.push_back(record);
        Frame write{true, Be16(data), static_cast<uint8_t>(Be16(data + 2)), {}};
        write.data.assign(data + 5, data + dataLength);
        RunFrame(write, out);
        return MakeReply(reply, request, function, std::vector<uint8_t>(data, data + 4));
    }
    if (function != 76) return exception(CVM_ERR_ILLEGAL_FUNCTION, 0);

    size_t position = 0;
    while (position + 4 <= dataLength) {
        Frame frame{data[position] == 1, Be16(data + position + 1), data[position + 3], {}};
        position += 4;
        if (frame.write) {
            size_t bytes = frame.count * 2u;
            if (position + bytes > dataLength) return exception(CVM_ERR_ILLEGAL_FRAME, frame.address);
            frame.data.assign(data + position, data + position + bytes);
            position += bytes;
        }
        record.frames.push_back(frame);
    }
    if (position != dataLength) return exception(CVM_ERR_ILLEGAL_FRAME, 0);
    size_t batch = Batches().size();
    requests.push_back(record);
    for (const auto& frame : record.frames) {
        int32_t code = failFrame ? failFrame(frame, batch) : 0;
        if (code == 0) code = RunFrame(frame, out);
        if (code != 0) return exception(code, frame.address);
    }
    return MakeReply(reply, request, function, out);
}

}  // namespace testing_device
