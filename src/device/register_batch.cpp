#include "src/device/register_batch.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "cvm/cvm.h"
#include "wire/wire_format.h"

namespace {

using wire::GetBe16;
using wire::GetBe32;
using wire::PutBe16;
using wire::PutBe32;

// The views are where values travel; an op whose views were never set falls back to its data.
uint8_t* Bytes(RegisterOp& op) { return op.asU16 ? reinterpret_cast<uint8_t*>(op.asU16) : op.data; }
uint16_t* U16(RegisterOp& op) { return op.asU16 ? op.asU16 : reinterpret_cast<uint16_t*>(op.data); }
uint32_t* U32(RegisterOp& op) { return op.asU32 ? op.asU32 : reinterpret_cast<uint32_t*>(op.data); }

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
    size_t request = 0;
    size_t reply = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (ops[i].count < 0 || ops[i].count > 255) return false;
        size_t bytes = static_cast<size_t>(ops[i].count) * 2;
        request += wire::kOpHeadSize + (IsWrite(ops[i]) ? bytes : 0);
        if (!IsWrite(ops[i])) reply += bytes;
        if (!wire::FrameFits(request) || !wire::FrameFits(reply)) return false;
    }
    return true;
}

void PackWriteData(RegisterOp& op, uint8_t* at) {
    uint32_t registers = static_cast<uint32_t>(op.count);
    switch (op.dataType) {
        case UInt16:
            for (uint32_t i = 0; i < registers; ++i) PutBe16(at + 2 * i, U16(op)[i]);
            break;
        case UInt32:
        case Float32:
            // A float's bit pattern is read through the 32-bit view, most significant first.
            for (uint32_t i = 0; i < registers / 2; ++i) PutBe32(at + 4 * i, U32(op)[i]);
            break;
        default: std::memcpy(at, Bytes(op), registers * 2); break;
    }
}

void UnpackReadData(RegisterOp& op, const uint8_t* at) {
    uint32_t registers = static_cast<uint32_t>(op.count);
    switch (op.dataType) {
        case UInt16:
            for (uint32_t i = 0; i < registers; ++i) U16(op)[i] = GetBe16(at + 2 * i);
            break;
        case UInt32:
        case Float32:
            for (uint32_t i = 0; i < registers / 2; ++i) U32(op)[i] = GetBe32(at + 4 * i);
            break;
        default: std::memcpy(Bytes(op), at, registers * 2); break;
    }
}

}  // namespace

int32_t RunRegisterBatch(int32_t handle, uint32_t count, RegisterOp* ops) {
    if (count > 0 && ops == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    if (!Fits(count, ops)) return kBatchTooLarge;

    // Every byte the library sends or this unpacks is written first: the header and the
    // operations here, the reply by the library.
    uint8_t request[CVM_FEEDBACK_BUFFER_SIZE];

    size_t position = wire::kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        RegisterOp& op = ops[i];
        position += wire::PutOpHead(request + position, IsWrite(op), static_cast<uint16_t>(op.address),
                                    static_cast<uint8_t>(op.count));
        if (IsWrite(op)) {
            PackWriteData(op, request + position);
            position += static_cast<size_t>(op.count) * 2;
        }
    }
    // The library numbers the request; the transaction and unit stay 0 here.
    wire::PutHeader(request, 0, static_cast<uint16_t>(position - wire::kMbapSize), 0, wire::kFeedback);

    int32_t errorAddress = 0;
    int32_t code = CVM_MBFBComm(handle, 0, request, &errorAddress);
    if (code != 0) return code;

    position = wire::kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        RegisterOp& op = ops[i];
        if (IsWrite(op)) continue;  // anything not a write went out as a read
        UnpackReadData(op, request + position);
        // The reply carries count * 2 bytes for every read, so an odd count of a 32-bit
        // type still advances by all of its registers.
        position += static_cast<size_t>(op.count) * 2;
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
        case Raw: op->data[0] = static_cast<uint8_t>(LowBits(value)); break;
        case UInt16: op->asU16[0] = static_cast<uint16_t>(LowBits(value)); break;
        case UInt32: op->asU32[0] = LowBits(value); break;
        case Float32: op->asFloat[0] = ToSingle(value); break;
        default: break;
    }
}

void SetReadOp(RegisterOp* op, int32_t address, int32_t count, int32_t dataType) {
    op->access = RegisterRead;
    op->address = address;
    op->count = count;
    op->dataType = dataType;
    PointViews(op);
}
