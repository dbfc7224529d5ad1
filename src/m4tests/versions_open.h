// Identifying the module and the unit: versions, opening the M4, flash chip, recovery image.
#pragma once

#include <cstdint>

#include "src/module/test_module.h"

constexpr double kRequiredFirmware = 1.0215;
constexpr double kRequiredBootloader = 0.95;
constexpr double kLowestBootloader = 0.94999;
constexpr double kLowestRecoveryImage = 0.6606;
constexpr double kVersionTolerance = 0.00001;
constexpr uint32_t kFlashChipExempt = 74;   // bootloaders before 0.95 work with this chip
constexpr uint32_t kFlashChipTested = 200;  // an unnamed chip that passed the write test
constexpr uint32_t kFlashFlagUnknownChip = 0x40;
constexpr uint32_t kFlashScratchAddress = 0x1FF000;  // last page of the web pages region
constexpr uint32_t kRecoveryInfoAddress = 0x382000;
constexpr int32_t kFlashTestFailed = -9999;

int32_t ZOredoD4Version(TestContext* context);
int32_t OpenCorvane(TestContext* context);
// Returns the flash write test's code: 0 when it passed or did not run.
int32_t FirmwareVersion(TestContext* context);
int32_t HardwareVersion(TestContext* context);
int32_t RecoveryVersion(TestContext* context);
