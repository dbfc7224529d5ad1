#include "cvm/device.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cvm/cvm.h"

namespace cvmlib {
namespace {

constexpr int32_t kMaxOpenHandles = 1024;

// A handle lives in the slot of its number modulo the table's size: finding it takes that
// slot's lock and no other, so calls on different handles never wait for each other.
struct alignas(64) Slot {
    std::mutex mutex;                // held for a whole call on the slot's device
    std::atomic<int32_t> handle{0};  // 0: free; set and cleared with mutex held
    std::unique_ptr<Device> device;
};

Slot slots[kMaxOpenHandles];
Slot& SlotOf(int32_t handle) { return slots[handle % kMaxOpenHandles]; }

std::mutex tableMutex;  // numbers the handles and counts them
int32_t nextHandle = 1;
int32_t openHandles = 0;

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

int32_t AddDevice(std::unique_ptr<Device> device, int32_t* handle) {
    std::lock_guard lock(tableMutex);
    if (openHandles >= kMaxOpenHandles) return CVM_ERR_TOO_MANY_HANDLES;
    // Fewer handles are open than there are slots, so a free one comes within a table's length;
    // a number whose slot is taken by a handle still open is passed over, never given out.
    for (;;) {
        if (nextHandle == INT32_MAX) return CVM_ERR_TOO_MANY_HANDLES;
        int32_t candidate = nextHandle++;
        Slot& slot = SlotOf(candidate);
        if (slot.handle.load(std::memory_order_acquire) != 0) continue;
        // Only a close, ending, or a look-up of a stale handle can hold a free slot's lock.
        std::lock_guard slotLock(slot.mutex);
        slot.device = std::move(device);
        slot.handle.store(candidate, std::memory_order_release);
        ++openHandles;
        *handle = candidate;
        return 0;
    }
}

LockedDevice LockDevice(int32_t handle) {
    if (handle <= 0) return {};
    Slot& slot = SlotOf(handle);
    if (slot.handle.load(std::memory_order_acquire) != handle) return {};
    std::unique_lock lock(slot.mutex);
    // It may have been closed while this waited for the lock.
    if (slot.handle.load(std::memory_order_relaxed) != handle) return {};
    Device* device = slot.device.get();
    return LockedDevice(std::move(lock), device);
}

std::unique_ptr<Device> RemoveDevice(int32_t handle) {
    if (handle <= 0) return nullptr;
    Slot& slot = SlotOf(handle);
    std::unique_ptr<Device> device;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.handle.load(std::memory_order_relaxed) != handle) return nullptr;
        device = std::move(slot.device);
        slot.handle.store(0, std::memory_order_release);
    }
    std::lock_guard lock(tableMutex);
    --openHandles;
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
