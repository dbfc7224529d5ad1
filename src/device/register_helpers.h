// Typed single writes and the set-up of one analog input, each one batch.
#pragma once

#include <cstdint>

int32_t WriteU16(int32_t handle, int32_t address, uint16_t value);
int32_t WriteU32(int32_t handle, int32_t address, uint32_t value);
int32_t WriteFloat(int32_t handle, int32_t address, float value);
int32_t SetReg2005(int32_t handle, int32_t value);
int32_t ConfigureAnalogInput(int32_t handle, int32_t channel, int32_t rangeCode, int32_t resolutionIndex,
                             int32_t negativeChannel, int32_t settling);
