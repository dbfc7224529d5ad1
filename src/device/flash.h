// Access to the device's internal flash: 4096-byte pages, 32 bytes per request.
#pragma once

#include <cstdint>

constexpr uint32_t kFlashPageSize = 4096;

// Our own code: an odd write length, or an update that crosses a page end; nothing was sent.
constexpr int32_t kFlashRequestRefused = 1;

// How often FlashRead starts over after the device asks for a restart before it gives up.
constexpr int kFlashReadMaxRestarts = 8;

struct RegisterOp;

// Fills op as one flash-write request: the big-endian target address, then size bytes of
// source (even, at most 256). The request goes behind a key write in the same batch.
void SetFlashWriteOp(RegisterOp* op, uint32_t address, const uint8_t* source, uint32_t size);

int32_t FlashErasePage(int32_t handle, uint32_t key, uint32_t pageAddress);
int32_t FlashWrite(int32_t handle, uint32_t key, uint32_t address, uint32_t length, const uint8_t* source);
int32_t FlashRead(int32_t handle, uint32_t key, uint32_t address, uint32_t length, uint8_t* destination);
int32_t FlashUpdate(int32_t handle, uint32_t key, uint32_t address, uint32_t length, const uint8_t* source);
