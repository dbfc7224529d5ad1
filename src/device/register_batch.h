// A batch of register operations sent to the device as one feedback request.
#pragma once

#include <cstdint>

enum RegisterAccess : int32_t { RegisterRead = 1, RegisterWrite = 2 };

enum RegisterDataType : int32_t { Raw = 0, UInt16 = 1, UInt32 = 2, Float32 = 3 };

// One read or write of a run of consecutive 16-bit registers. Lives in the caller's frame;
// whoever fills it points the three views at its own data.
struct RegisterOp {
    int32_t access;
    int32_t address;  // only the low 16 bits travel
    int32_t count;    // only the low 8 bits travel
    int32_t dataType;
    uint8_t data[2048];
    uint16_t* asU16;
    uint32_t* asU32;
    float* asFloat;
};

// Our own code: the batch would not fit the 1536-byte request or its reply; nothing was sent.
constexpr int32_t kBatchTooLarge = 20101;

// Packs the operations into one request, sends it, unpacks the reads. 0 or the library's code.
int32_t RunRegisterBatch(int32_t handle, uint32_t count, RegisterOp* ops);

// Fills op as a write of one value converted by dataType.
void SetWriteOp(RegisterOp* op, int32_t address, int32_t count, int32_t dataType, double value);

// Fills op as a read of count registers and points its views at its data.
void SetReadOp(RegisterOp* op, int32_t address, int32_t count, int32_t dataType);
