/*
 * Reads, erases and writes the unit's flash through register batches, and stops at the first batch
 * that fails, returning its code. An erase or write batch starts with the key, while a read sends
 * the key once in its set-up and then fetches chunk by chunk. FlashUpdate combines the three: it
 * reads the whole page, merges the new bytes into that copy, and erases or writes only if some bit
 * differs.
 */
#include "src/device/flash.h"

#include <cstring>

#include "cvm/cvm.h"
#include "src/device/register_batch.h"
#include "src/device/registers.h"
#include "wire/wire_format.h"

namespace {

constexpr uint32_t kChunkSize = 32;

// The key passes through SetWriteOp's double, which holds any 32-bit value exactly.
void SetKeyOp(RegisterOp* op, uint32_t key) { SetWriteOp(op, kRegFlashKey, 2, UInt32, key); }

// One pass of the read: the set-up batch, then the chunks. *inChunks tells where it stopped,
// because only the chunk loop starts over after 2358.
int32_t ReadOnce(int32_t handle, uint32_t key, uint32_t address, uint32_t length, uint8_t* destination,
                 bool* inChunks) {
    *inChunks = false;
    RegisterOp setup[4];
    SetKeyOp(&setup[0], key);
    SetWriteOp(&setup[1], kRegFlashReadPointer, 2, UInt32, address);
    SetReadOp(&setup[2], kRegFlashKey, 2, UInt32);
    SetReadOp(&setup[3], kRegFlashReadPointer, 2, UInt32);
    int32_t code = RunRegisterBatch(handle, 4, setup);
    if (code != 0) return code;

    *inChunks = true;
    RegisterOp chunk[2];
    // Only whole chunks are read: a length of 100 gives three, and the last 4 bytes of destination
    // stay as they were.
    for (uint32_t i = 0; i < length / kChunkSize; ++i) {
        uint32_t offset = i * kChunkSize;
        // The pointer is set again in the same batch as the window read, so a chunk does not
        // depend on where the previous one left it.
        SetWriteOp(&chunk[0], kRegFlashReadPointer, 2, UInt32, address + offset);
        SetReadOp(&chunk[1], kRegFlashReadWindow, kChunkSize / 2, Raw);
        code = RunRegisterBatch(handle, 2, chunk);
        if (code != 0) return code;
        std::memcpy(destination + offset, chunk[1].data, kChunkSize);
    }
    return 0;
}

}  // namespace

void SetFlashWriteOp(RegisterOp* op, uint32_t address, const uint8_t* source, uint32_t size) {
    // Two registers hold the address and the rest two bytes each, so 32 bytes make a count of 18.
    // Raw data travels in the order it lies in memory, hence the address is laid out big-endian by
    // hand.
    SetWriteOp(op, kRegFlashWrite, static_cast<int32_t>(2 + size / 2), Raw, 0);
    wire::PutBe32(op->data, address);
    std::memcpy(op->data + 4, source, size);
}

int32_t FlashErasePage(int32_t handle, uint32_t key, uint32_t pageAddress) {
    RegisterOp ops[2];
    SetKeyOp(&ops[0], key);
    SetWriteOp(&ops[1], kRegFlashErase, 2, UInt32, pageAddress);
    return RunRegisterBatch(handle, 2, ops);
}

int32_t FlashWrite(int32_t handle, uint32_t key, uint32_t address, uint32_t length, const uint8_t* source) {
    if (length % 2 != 0) return kFlashRequestRefused;
    if (length > 0 && source == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    RegisterOp ops[2];
    // A length of 70 goes out as 32, 32 and 6 bytes; after a failure the chunks already sent stay
    // written.
    for (uint32_t offset = 0; offset < length; offset += kChunkSize) {
        uint32_t size = length - offset < kChunkSize ? length - offset : kChunkSize;
        SetKeyOp(&ops[0], key);
        SetFlashWriteOp(&ops[1], address + offset, source + offset, size);
        int32_t code = RunRegisterBatch(handle, 2, ops);
        if (code != 0) return code;
    }
    return 0;
}

int32_t FlashRead(int32_t handle, uint32_t key, uint32_t address, uint32_t length, uint8_t* destination) {
    if (length >= kChunkSize && destination == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    int32_t code = 0;
    // The device asks for a restart when its read window was disturbed; one that keeps
    // asking is broken, so the restarts are bounded.
    for (int restarts = 0; restarts <= kFlashReadMaxRestarts; ++restarts) {
        bool inChunks = false;
        code = ReadOnce(handle, key, address, length, destination, &inChunks);
        // A restart code from the set-up batch is returned at once. From the chunks it leads to at
        // most nine passes, each from the first chunk, and the last code is then returned.
        if (code != CVM_FLASH_READ_RESTART || !inChunks) return code;
    }
    return code;
}

int32_t FlashUpdate(int32_t handle, uint32_t key, uint32_t address, uint32_t length, const uint8_t* source) {
    uint32_t page = address & 0x00FFF000u;
    uint32_t offset = address & 0xFFFu;
    // Computed wide, so no length can wrap round into the page.
    int64_t last = static_cast<int64_t>(offset) + length - 1;
    // For address 0x1FF0 the offset is 0xFF0: 16 bytes end at 0xFFF and pass, 17 are refused. A
    // length of 0 at a page start gives -1 and is refused too.
    if (last < 0 || last >= static_cast<int64_t>(kFlashPageSize)) return kFlashRequestRefused;
    if (source == nullptr) return CVM_ERR_INVALID_ARGUMENT;

    uint8_t copy[kFlashPageSize];
    int32_t code = FlashRead(handle, key, page, kFlashPageSize, copy);
    if (code != 0) return code;

    bool needsErase = false;
    bool needsWrite = false;
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t before = copy[offset + i];
        uint8_t after = source[i];
        // Going from 0xFF to 0x0F needs only a write; from 0xF0 to 0x0F sets both flags, and the
        // erase then takes precedence.
        if (after & ~before) needsErase = true;  // a bit goes 0 -> 1: only an erase can do that
        if (before & ~after) needsWrite = true;  // a bit goes 1 -> 0: a write does that
        copy[offset + i] = after;
    }
    if (needsErase) {
        code = FlashErasePage(handle, key, page);
        if (code != 0) return code;
        // The erase clears the neighbours of the updated bytes as well, so the full page goes back
        // from copy.
        return FlashWrite(handle, key, page, kFlashPageSize, copy);
    }
    if (needsWrite) return FlashWrite(handle, key, page, kFlashPageSize, copy);
    return 0;
}
