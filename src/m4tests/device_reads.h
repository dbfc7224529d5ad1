// Single-register reads that the M4 tests send as batches of one operation.
#pragma once

#include <cstdint>

// One Float32 read of two registers (the volts of AINn live at 2n).
int32_t ReadFloatRegister(int32_t handle, int32_t address, float* value);
// One UInt16 read of one register.
int32_t ReadU16Register(int32_t handle, int32_t address, uint16_t* value);
// One UInt32 read of two registers.
int32_t ReadU32Register(int32_t handle, int32_t address, uint32_t* value);
// Raw unsigned reading through the library's single read (data type 1). The library hands
// back a double; it is taken as an unsigned 32-bit number, so bit 31 keeps its weight.
int32_t ReadRawAddress(int32_t handle, int32_t address, uint32_t* value);
