// The device library's reply checks: for a feedback request of any operations, a reply of any
// bytes is either exactly the bytes the reads asked for or an error code that hands nothing back.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cvm/cvm.h"
#include "cvm/cvm_inprocess.h"
#include "fuzz/fuzz_support.h"
#include "wire/wire_format.h"

namespace {

struct Unit {
    std::vector<uint8_t> reply;
    uint8_t fixes = 0;  // bit 0: echo the transaction, 1: true length, 2: unit and function
    int calls = 0;
};
Unit unit;

int32_t Exchange(void*, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    if (length < static_cast<int32_t>(wire::kHeaderSize)) std::abort();  // never less than a header
    ++unit.calls;
    if (request[7] == wire::kReadRegisters) {
        // Open's product identifier read: an M4 (7.0f).
        const uint8_t answer[] = {request[0], request[1], 0, 0, 0, 7, request[6], 3, 4, 0x40, 0xE0, 0, 0};
        std::memcpy(reply, answer, sizeof answer);
        return sizeof answer;
    }
    int32_t n = static_cast<int32_t>(unit.reply.size());
    if (n > capacity) n = capacity;
    if (n > 0) std::memcpy(reply, unit.reply.data(), static_cast<size_t>(n));
    if (n >= 2 && (unit.fixes & 1)) std::memcpy(reply, request, 2);
    if (n >= 6 && (unit.fixes & 2)) wire::PutBe16(reply + 4, static_cast<uint16_t>(n - 6));
    if (n >= 8 && (unit.fixes & 4)) {
        reply[6] = request[6];
        if ((reply[7] & 0x7F) != request[7]) reply[7] = request[7];
    }
    if (n >= 4 && (unit.fixes & 8)) reply[2] = reply[3] = 0;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Clock();
    fuzzsupport::Quiet();
    static int32_t plugged = [] {
        setenv("CVM_USB_BUS", "/nonexistent-station-fuzz-bus", 1);
        return CVM_PlugInProcess(CVM_ctUSB, "fuzz-unit", Exchange, nullptr);
    }();
    if (plugged != 0) std::abort();

    fuzzsupport::Input input(data, size);
    unit.fixes = input.Byte();
    unit.calls = 0;
    const uint8_t unitId = input.Byte();
    size_t opsLength = input.U16() % 1529;
    uint8_t request[CVM_FEEDBACK_BUFFER_SIZE] = {};
    for (size_t i = 0; i < opsLength; ++i) request[8 + i] = input.Byte();
    wire::PutHeader(request, 0x1234, static_cast<uint16_t>(opsLength + 2), unitId, wire::kFeedback);
    std::string_view rest = input.Rest();
    unit.reply.assign(rest.begin(), rest.end());

    int32_t handle = 0;
    if (CVM_Open(CVM_dtANY, CVM_ctUSB, "fuzz-unit", &handle) != 0 || handle <= 0) std::abort();
    const int32_t expected = wire::FeedbackReadBytes(request + wire::kHeaderSize, opsLength);
    for (int round = 0; round < 2; ++round) {
        uint8_t before[sizeof request];
        std::memcpy(before, request, sizeof request);
        int32_t errorAddress = -1;
        int32_t code = CVM_MBFBComm(handle, unitId, request, &errorAddress);
        if (code == 0) {
            if (expected < 0) __builtin_trap();
            if (request[7] != wire::kFeedback || request[6] != unitId) __builtin_trap();
            size_t length = wire::GetBe16(request + 4);
            if (length != static_cast<size_t>(expected) + 2) __builtin_trap();
            if (unit.reply.size() != length + 6) __builtin_trap();
            if (std::memcmp(request + 8, unit.reply.data() + 8, static_cast<size_t>(expected)) != 0) __builtin_trap();
            // The answer becomes the next request; give it its operations back.
            std::memcpy(request, before, sizeof request);
        } else if (std::memcmp(before, request, sizeof request) != 0) {
            __builtin_trap();  // a refused reply must leave the caller's buffer alone
        }
        if (expected < 0 && code != CVM_ERR_INVALID_ARGUMENT) __builtin_trap();
    }
    if (CVM_Close(handle) != 0) __builtin_trap();
    return 0;
}
