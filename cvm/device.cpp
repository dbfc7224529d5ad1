#include "cvm/device.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "cvm/cvm.h"

namespace cvmlib {
namespace {

constexpr size_t kMaxOpenHandles = 1024;

std::mutex tableMutex;
int32_t nextHandle = 1;
std::map<int32_t, std::shared_ptr<Device>>& Table() {
    static std::map<int32_t, std::shared_ptr<Device>> table;
    return table;
}

bool ParsePositive(const char* text, long max, long* value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (*end != '\0' || parsed <= 0 || parsed > max) return false;
    *value = parsed;
    return true;
}

}  // namespace

int TimeoutMs() {
    long value = 0;
    return ParsePositive(std::getenv("CVM_TIMEOUT_MS"), 3600000, &value) ? static_cast<int>(value) : 2000;
}

int32_t TcpPort(uint16_t* port) {
    const char* text = std::getenv("CVM_TCP_PORT");
    if (text == nullptr || *text == '\0') {
        *port = 502;
        return 0;
    }
    long value = 0;
    if (!ParsePositive(text, 65535, &value)) return CVM_ERR_INVALID_ARGUMENT;
    *port = static_cast<uint16_t>(value);
    return 0;
}

const char* UsbBusDirectory() {
    const char* text = std::getenv("CVM_USB_BUS");
    return text != nullptr && *text != '\0' ? text : "/run/corvane/usb";
}

int32_t AddDevice(std::shared_ptr<Device> device, int32_t* handle) {
    std::lock_guard lock(tableMutex);
    if (Table().size() >= kMaxOpenHandles || nextHandle == INT32_MAX) return CVM_ERR_TOO_MANY_HANDLES;
    *handle = nextHandle++;
    Table()[*handle] = std::move(device);
    return 0;
}

std::shared_ptr<Device> FindDevice(int32_t handle) {
    std::lock_guard lock(tableMutex);
    auto found = Table().find(handle);
    return found == Table().end() ? nullptr : found->second;
}

std::shared_ptr<Device> RemoveDevice(int32_t handle) {
    std::lock_guard lock(tableMutex);
    auto found = Table().find(handle);
    if (found == Table().end()) return nullptr;
    std::shared_ptr<Device> device = std::move(found->second);
    Table().erase(found);
    return device;
}

int32_t ReadRegisters(Device& device, int32_t address, int32_t count, uint8_t* bytes) {
    if (address < 0 || address > 0xFFFF || count < 1 || count > static_cast<int32_t>(wire::kMaxReadRegisters))
        return CVM_ERR_INVALID_ARGUMENT;
    uint8_t request[4];
    wire::PutBe16(request, static_cast<uint16_t>(address));
    wire::PutBe16(request + 2, static_cast<uint16_t>(count));
    Reply reply = device.NewReply();
    int32_t code = device.connection.Transact(0, wire::kReadRegisters, request, sizeof request, reply, nullptr);
    if (code != 0) return code;
    size_t expected = static_cast<size_t>(count) * 2;
    if (reply.dataLength != 1 + expected || reply.Data()[0] != expected) return CVM_ERR_REPLY_MALFORMED;
    std::memcpy(bytes, reply.Data() + 1, expected);
    return 0;
}

int32_t WriteRegisters(Device& device, int32_t address, int32_t count, const uint8_t* bytes) {
    if (address < 0 || address > 0xFFFF || count < 1 || count > static_cast<int32_t>(wire::kMaxWriteRegisters))
        return CVM_ERR_INVALID_ARGUMENT;
    uint8_t request[5 + 2 * wire::kMaxWriteRegisters];
    wire::PutBe16(request, static_cast<uint16_t>(address));
    wire::PutBe16(request + 2, static_cast<uint16_t>(count));
    request[4] = static_cast<uint8_t>(count * 2);
    std::memcpy(request + 5, bytes, static_cast<size_t>(count) * 2);
    Reply reply = device.NewReply();
    int32_t code = device.connection.Transact(0, wire::kWriteRegisters, request, 5 + static_cast<size_t>(count) * 2,
                                              reply, nullptr);
    if (code != 0) return code;
    if (reply.dataLength != 4 || std::memcmp(reply.Data(), request, 4) != 0) return CVM_ERR_REPLY_MALFORMED;
    return 0;
}

}  // namespace cvmlib
