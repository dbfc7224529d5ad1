#include "src/m4tests/device_reads.h"

#include "platform/cvm/cvm.h"
#include "src/device/register_batch.h"

namespace {
int32_t ReadOne(int32_t handle, int32_t address, int32_t count, int32_t dataType, RegisterOp* op) {
    SetReadOp(op, address, count, dataType);
    return RunRegisterBatch(handle, 1, op);
}
}  // namespace

int32_t ReadFloatRegister(int32_t handle, int32_t address, float* value) {
    RegisterOp op;
    int32_t rc = ReadOne(handle, address, 2, Float32, &op);
    if (rc == 0) *value = op.asFloat[0];
    return rc;
}

int32_t ReadU16Register(int32_t handle, int32_t address, uint16_t* value) {
    RegisterOp op;
    int32_t rc = ReadOne(handle, address, 1, UInt16, &op);
    if (rc == 0) *value = op.asU16[0];
    return rc;
}

int32_t ReadU32Register(int32_t handle, int32_t address, uint32_t* value) {
    RegisterOp op;
    int32_t rc = ReadOne(handle, address, 2, UInt32, &op);
    if (rc == 0) *value = op.asU32[0];
    return rc;
}

int32_t ReadRawAddress(int32_t handle, int32_t address, uint32_t* value) {
    double reading = 0.0;
    int32_t rc = CVM_eReadAddress(handle, address, CVM_UINT32, &reading);
    if (rc == 0) *value = static_cast<uint32_t>(static_cast<int64_t>(reading));
    return rc;
}
