// What a frame between the station and a unit is (docs/protocol.md): function codes, sizes,
// byte order, the feedback operations and the size of the reply they ask for. Format facts
// only: what a peer does with a request is its own business. Header-only and free of every
// other folder, so the device library, the module, the emulator and the tests all read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace wire {

// Function codes.
constexpr uint8_t kReadRegisters = 3;
constexpr uint8_t kWriteRegisters = 16;
constexpr uint8_t kStreamStart = 65;
constexpr uint8_t kStreamRead = 66;
constexpr uint8_t kStreamStop = 67;
constexpr uint8_t kFeedback = 76;
// A refusal answers with the request's function code and this bit set.
constexpr uint8_t kExceptionFlag = 0x80;

// Frame: transaction(2) protocol(2) length(2) unit(1) function(1) data. The length field
// counts the bytes after itself: unit, function and data.
constexpr size_t kMbapSize = 6;       // transaction, protocol and length
constexpr size_t kHeaderSize = 8;     // where the function's data begins
constexpr size_t kBufferSize = 1536;  // the feedback request and reply buffer of the C API
constexpr size_t kMinLengthField = 2;
// Bound of the length field of every request and of every reply but a stream read's.
constexpr size_t kMaxLengthField = kBufferSize - kMbapSize;
// The longest frame the 16-bit length field allows (a stream read's reply may be that long).
constexpr size_t kMaxFrameSize = kMbapSize + 0xFFFF;

// Functions 3 and 16: registers one request may carry.
constexpr size_t kMaxReadRegisters = 125;
constexpr size_t kMaxWriteRegisters = 123;

// The unit's own refusal: function | 0x80, code(2) address(2).
constexpr size_t kDeviceExceptionLength = 6;
// The standard refusal any Modbus peer sends and decodes: function | 0x80, code(1).
constexpr size_t kStandardExceptionLength = 3;
constexpr uint8_t kIllegalFunction = 1;
constexpr uint8_t kIllegalDataAddress = 2;
constexpr uint8_t kIllegalDataValue = 3;
constexpr uint8_t kServerDeviceFailure = 4;
constexpr uint8_t kServerDeviceBusy = 6;

// The unit refuses this system's own functions in its own form, and the standard functions
// (3, 16 and any it does not know) in the standard form.
constexpr bool UsesDeviceException(uint8_t function) {
    return function == kFeedback || function == kStreamStart || function == kStreamRead || function == kStreamStop;
}

// Byte order: frames and register data are big-endian; the unit's flash records little-endian.
inline uint16_t GetBe16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
inline uint32_t GetBe32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 |
           at[3];
}
inline void PutBe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
inline void PutBe32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}
inline uint32_t GetLe32(const uint8_t* at) {
    return static_cast<uint32_t>(at[3]) << 24 | static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[1]) << 8 |
           at[0];
}
inline void PutLe32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}
// A float32 travels as its bit pattern.
inline uint32_t FloatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}
inline float BitsFloat(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Writes the eight header bytes; protocol identifier 0.
inline void PutHeader(uint8_t* frame, uint16_t transaction, uint16_t lengthField, uint8_t unit, uint8_t function) {
    PutBe16(frame, transaction);
    PutBe16(frame + 2, 0);
    PutBe16(frame + 4, lengthField);
    frame[6] = unit;
    frame[7] = function;
}

// Function 76 data: one operation after the other,
// kind(1: 0 read, 1 write) address(2) count(1) [count*2 data bytes for a write].
constexpr size_t kOpHeadSize = 4;
constexpr uint8_t kOpRead = 0;
constexpr uint8_t kOpWrite = 1;

struct FeedbackOp {
    bool write;
    uint16_t address;
    uint8_t count;        // registers
    const uint8_t* data;  // a write's count*2 bytes; null for a read
    size_t Bytes() const { return 2u * count; }
};

// Writes an operation's head; the bytes it took.
inline size_t PutOpHead(uint8_t* at, bool write, uint16_t address, uint8_t count) {
    at[0] = write ? kOpWrite : kOpRead;
    PutBe16(at + 1, address);
    at[3] = count;
    return kOpHeadSize;
}

// Where a walk over feedback data ended.
struct WalkEnd {
    enum Stop {
        Complete,   // every byte belonged to an operation
        ShortHead,  // fewer than four bytes left for an operation's head
        BadKind,    // a kind other than read or write
        ShortData,  // a write whose data runs past the end
        Stopped,    // the visitor said stop
    } stop;
    size_t offset;  // where the operation it ended at begins (the length when complete)
    bool Done() const { return stop == Complete; }
};

// Visits each operation of feedback data in order. The visitor returns void, or bool: false
// stops the walk at that operation.
template <class Visit>
WalkEnd WalkFeedback(const uint8_t* data, size_t length, Visit&& visit) {
    size_t position = 0;
    while (position < length) {
        if (length - position < kOpHeadSize) return {WalkEnd::ShortHead, position};
        const uint8_t* head = data + position;
        if (head[0] != kOpRead && head[0] != kOpWrite) return {WalkEnd::BadKind, position};
        FeedbackOp op{head[0] == kOpWrite, GetBe16(head + 1), head[3], nullptr};
        size_t next = position + kOpHeadSize;
        if (op.write) {
            if (length - next < op.Bytes()) return {WalkEnd::ShortData, position};
            op.data = data + next;
            next += op.Bytes();
        }
        if constexpr (std::is_same_v<decltype(visit(op)), bool>) {
            if (!visit(op)) return {WalkEnd::Stopped, position};
        } else {
            visit(op);
        }
        position = next;
    }
    return {WalkEnd::Complete, length};
}

// The reply-size rule: a feedback reply carries count*2 bytes for every read, in order, and
// nothing else. Bytes of data the reads of feedback data ask for, or -1 when the data is not
// whole operations.
inline int32_t FeedbackReadBytes(const uint8_t* data, size_t length) {
    int32_t expected = 0;
    WalkEnd end = WalkFeedback(data, length, [&](const FeedbackOp& op) {
        if (!op.write) expected += static_cast<int32_t>(op.Bytes());
    });
    return end.Done() ? expected : -1;
}

// True when a request or reply with this much data after the function code fits the buffer.
constexpr bool FrameFits(size_t dataBytes) { return kHeaderSize + dataBytes <= kBufferSize; }

}  // namespace wire
