/*
 * Wraps common register writes so that a call fills its operations on the stack, sends them as one
 * batch and returns that batch's code.
 */
#include "src/device/register_helpers.h"

#include "src/device/register_batch.h"
#include "src/device/registers.h"

int32_t WriteU16(int32_t handle, int32_t address, uint16_t value) {
    // op starts uninitialised and SetWriteOp stores just one value, so the count must match the
    // type's width: 1 register here, 2 for the 32-bit types.
    RegisterOp op;
    SetWriteOp(&op, address, 1, UInt16, value);
    return RunRegisterBatch(handle, 1, &op);
}

int32_t WriteU32(int32_t handle, int32_t address, uint32_t value) {
    RegisterOp op;
    SetWriteOp(&op, address, 2, UInt32, value);
    return RunRegisterBatch(handle, 1, &op);
}

int32_t WriteFloat(int32_t handle, int32_t address, float value) {
    RegisterOp op;
    SetWriteOp(&op, address, 2, Float32, value);
    return RunRegisterBatch(handle, 1, &op);
}

int32_t SetReg2005(int32_t handle, int32_t value) {
    return WriteU16(handle, kRegJigChainSelect, static_cast<uint16_t>(value));
}

namespace {

// The range register takes the upper limit just inside the range's nominal span.
double RangeLimit(int32_t rangeCode) {
    // Each code is a tenth of the span before it: code 2, ±0.1 V, gives 0.09.
    switch (rangeCode) {
        case 1: return 0.9;
        case 2: return 0.09;
        case 3: return 0.009;
        default: return 9.9;  // 0, and the codes no caller uses, give the widest range
    }
}

}  // namespace

int32_t ConfigureAnalogInput(int32_t handle, int32_t channel, int32_t rangeCode, int32_t resolutionIndex,
                             int32_t negativeChannel, int32_t settling) {
    RegisterOp ops[4];
    // Float settings span two registers per channel and the others one, so channel 3 uses 40006,
    // 41503, 42006 and 41003.
    SetWriteOp(&ops[0], kRegAinRange + 2 * channel, 2, Float32, RangeLimit(rangeCode));
    SetWriteOp(&ops[1], kRegAinResolution + channel, 1, UInt16, resolutionIndex);
    SetWriteOp(&ops[2], kRegAinSettling + 2 * channel, 2, Float32, settling);
    SetWriteOp(&ops[3], kRegAinNegative + channel, 1, UInt16, negativeChannel);
    return RunRegisterBatch(handle, 4, ops);
}
