#include "src/device/register_batch.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/cvm/cvm.h"

namespace {

constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kFrameHeadSize = 4;
constexpr uint8_t kFeedbackFunction = 76;

// The views are where values travel; an op whose views were never set falls back to its data.
uint8_t* Bytes(RegisterOp& op) { return op.asU16 ? reinterpret_cast<uint8_t*>(op.asU16) : op.data; }
uint16_t* U16(RegisterOp& op) { return op.asU16 ? op.asU16 : reinterpret_cast<uint16_t*>(op.data); }
uint32_t* U32(RegisterOp& op) { return op.asU32 ? op.asU32 : reinterpret_cast<uint32_t*>(op.data); }

void PutU16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void PutU32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

uint32_t GetU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// Truncates toward zero and keeps the low 32 bits, without the undefined conversion of an
// out-of-range double.
uint32_t LowBits(double value) {
    if (!(value == value)) return 0;
    double t = std::trunc(value);
    if (t >= 9.2e18) return 0xFFFFFFFFu;
    if (t <= -9.2e18) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(t));
}

// Rounds to single precision; beyond its range the value becomes an infinity rather than an
// undefined conversion.
float ToSingle(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (value > kMax) return std::numeric_limits<float>::infinity();
    if (value < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

bool IsWrite(const RegisterOp& op) { return op.access == RegisterWrite; }

// Checks the whole batch against the buffer before a byte is written: the request, and the
// reply the reads ask for. Counts outside one byte cannot travel and would unpack garbage.
bool Fits(uint32_t count, const RegisterOp* ops) {
    uint32_t request = kHeaderSize;
    uint32_t reply = kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        if (ops[i].count < 0 || ops[i].count > 255) return false;
        uint32_t bytes = static_cast<uint32_t>(ops[i].count) * 2;
        request += kFrameHeadSize + (IsWrite(ops[i]) ? bytes : 0);
        if (!IsWrite(ops[i])) reply += bytes;
        if (request > CVM_FEEDBACK_BUFFER_SIZE || reply > CVM_FEEDBACK_BUFFER_SIZE) return false;
    }
    return true;
}

void PackWriteData(RegisterOp& op, uint8_t* at) {
    uint32_t registers = static_cast<uint32_t>(op.count);
    switch (op.dataType) {
        case UInt16:
            for (uint32_t i = 0; i < registers; ++i) PutU16(at + 2 * i, U16(op)[i]);
            break;
        case UInt32:
        case Float32:
            // A float's bit pattern is read through the 32-bit view, most significant first.
            for (uint32_t i = 0; i < registers / 2; ++i) PutU32(at + 4 * i, U32(op)[i]);
            break;
        default:
            std::memcpy(at, Bytes(op), registers * 2);
            break;
    }
}

void UnpackReadData(RegisterOp& op, const uint8_t* at) {
    uint32_t registers = static_cast<uint32_t>(op.count);
    switch (op.dataType) {
        case UInt16:
            for (uint32_t i = 0; i < registers; ++i) U16(op)[i] = GetU16(at + 2 * i);
            break;
        case UInt32:
        case Float32:
            for (uint32_t i = 0; i < registers / 2; ++i) U32(op)[i] = GetU32(at + 4 * i);
            break;
        default:
            std::memcpy(Bytes(op), at, registers * 2);
            break;
    }
}

}  // namespace

int32_t RunRegisterBatch(int32_t handle, uint32_t count, RegisterOp* ops) {
    if (count > 0 && ops == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    if (!Fits(count, ops)) return kBatchTooLarge;

    uint8_t request[CVM_FEEDBACK_BUFFER_SIZE];
    std::memset(request, 0, sizeof request);
    request[7] = kFeedbackFunction;

    uint32_t position = kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        RegisterOp& op = ops[i];
        request[position] = IsWrite(op) ? 1 : 0;
        PutU16(request + position + 1, static_cast<uint16_t>(op.address));
        request[position + 3] = static_cast<uint8_t>(op.count);
        position += kFrameHeadSize;
        if (IsWrite(op)) {
            PackWriteData(op, request + position);
            position += static_cast<uint32_t>(op.count) * 2;
        }
    }
    PutU16(request + 4, static_cast<uint16_t>(position - 6));

    int32_t errorAddress = 0;
    int32_t code = CVM_MBFBComm(handle, 0, request, &errorAddress);
    if (code != 0) return code;

    position = kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        RegisterOp& op = ops[i];
        if (IsWrite(op)) continue;   // anything not a write went out as a read
        UnpackReadData(op, request + position);
        // The reply carries count * 2 bytes for every read, so an odd count of a 32-bit
        // type still advances by all of its registers.
        position += static_cast<uint32_t>(op.count) * 2;
    }
    return 0;
}

static void PointViews(RegisterOp* op) {
    op->asU16 = reinterpret_cast<uint16_t*>(op->data);
    op->asU32 = reinterpret_cast<uint32_t*>(op->data);
    op->asFloat = reinterpret_cast<float*>(op->data);
}

void SetWriteOp(RegisterOp* op, int32_t address, int32_t count, int32_t dataType, double value) {
    op->access = RegisterWrite;
    op->address = address;
    op->count = count;
    op->dataType = dataType;
    PointViews(op);
    switch (dataType) {
        case Raw:
            op->data[0] = static_cast<uint8_t>(LowBits(value));
            break;
        case UInt16:
            op->asU16[0] = static_cast<uint16_t>(LowBits(value));
            break;
        case UInt32:
            op->asU32[0] = LowBits(value);
            break;
        case Float32:
            op->asFloat[0] = ToSingle(value);
            break;
        default:
            break;
    }
}

void SetReadOp(RegisterOp* op, int32_t address, int32_t count, int32_t dataType) {
    op->access = RegisterRead;
    op->address = address;
    op->count = count;
    op->dataType = dataType;
    PointViews(op);
}
