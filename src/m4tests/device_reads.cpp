/*
 * Reads a device register and hands back a status code, with the value going through a pointer.
 * The Float32, UInt16 and UInt32 reads share one template that runs a batch of one operation,
 * while the raw read uses the CVM library's own call. The caller's variable is written only when
 * the code is 0.
 */
#include "src/m4tests/device_reads.h"

#include "cvm/cvm.h"
#include "src/device/register_batch.h"

namespace {

// One read of count registers in its own batch; the first value of the view goes to *value.
template <typename T>
int32_t ReadOne(int32_t handle, int32_t address, int32_t count, int32_t dataType, T* RegisterOp::*view, T* value) {
    RegisterOp op;
    SetReadOp(&op, address, count, dataType);
    int32_t rc = RunRegisterBatch(handle, 1, &op);
    if (rc == 0) *value = (op.*view)[0];
    return rc;
}

}  // namespace

int32_t ReadFloatRegister(int32_t handle, int32_t address, float* value) {
    return ReadOne(handle, address, 2, Float32, &RegisterOp::asFloat, value);
}

int32_t ReadU16Register(int32_t handle, int32_t address, uint16_t* value) {
    return ReadOne(handle, address, 1, UInt16, &RegisterOp::asU16, value);
}

int32_t ReadU32Register(int32_t handle, int32_t address, uint32_t* value) {
    return ReadOne(handle, address, 2, UInt32, &RegisterOp::asU32, value);
}

int32_t ReadRawAddress(int32_t handle, int32_t address, uint32_t* value) {
    double reading = 0.0;
    int32_t rc = CVM_eReadAddress(handle, address, CVM_UINT32, &reading);
    // Going through int64_t lets a negative reading wrap, so -1.0 becomes 0xFFFFFFFF; a direct
    // cast from double would be undefined there.
    if (rc == 0) *value = static_cast<uint32_t>(static_cast<int64_t>(reading));
    return rc;
}
