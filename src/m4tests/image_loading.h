// Putting the recovery image and the packed web pages from the working folder into flash.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

constexpr const char* kRecoveryImagePrefix = "M4recovery_";
constexpr const char* kWebPagesPrefix = "PackedWebPages";
constexpr uint32_t kWebPagesRegionSize = 0x200000;  // 512 pages from address 0

// The web pages file's length as written: the bytes, zero-filled to the next multiple of 4
// (4 more when it already is one).
uint32_t WebPagesWriteLength(uint32_t fileSize);

int32_t LoadRecoveryImage(TestContext* context);
int32_t LoadWebPages(TestContext* context);
