/*
 * Opens the unit and identifies what is being tested: module and library versions, product and
 * options, firmware, bootloader, flash chip, hardware and recovery image. OpenCorvane has to run
 * before the tests that talk to the unit, since they take the handle it stores in
 * context->devices[0]; ZOredoD4Version needs no unit. Registers are read in batches, while the
 * recovery version and the flash test go through flash access with a key from the station
 * settings. Verdicts go into context->status and the text, and a return of 0 does not by itself
 * mean that a version was accepted.
 */
#include "src/m4tests/versions_open.h"

#include <cmath>
#include <cstring>

#include "cvm/cvm.h"
#include "platform/clock.h"
#include "src/console/text_output.h"
#include "src/device/flash.h"
#include "src/device/register_batch.h"
#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/m4tests/config_files.h"
#include "src/m4tests/station_setting.h"
#include "src/module/module_version.h"
#include "src/module/result_text.h"
#include "wire/wire_format.h"

namespace {

constexpr uint32_t kProductM4 = 7;
constexpr uint32_t kInstalledPro = 0x1;
constexpr uint32_t kInstalledOption1 = 0x2;

// Reads, erases and rewrites the scratch sector. 0 when the flash behaved, else the OR of the
// failing codes, or kFlashTestFailed when the bytes read back were wrong.
int32_t FlashWriteTest(int32_t handle, uint32_t key) {
    uint8_t pattern[32];
    // The bytes 0 to 31 all differ from each other and from 0xFF, so neither an erased page nor a
    // zeroed buffer can match the pattern.
    for (int i = 0; i < 32; ++i) pattern[i] = static_cast<uint8_t>(i);
    uint8_t readBack[32];

    std::memset(readBack, 0, sizeof readBack);
    int32_t code = FlashRead(handle, key, kFlashScratchAddress, 32, readBack);
    code |= FlashErasePage(handle, key, kFlashScratchAddress);
    // Cleared before each read, so that bytes from the previous read cannot pass for new ones.
    std::memset(readBack, 0, sizeof readBack);
    code |= FlashRead(handle, key, kFlashScratchAddress, 32, readBack);
    for (uint8_t b : readBack) {
        // An erased flash byte reads 0xFF. A mismatch replaces the codes gathered so far.
        if (b != 0xFF) code = kFlashTestFailed;
    }

    code |= FlashWrite(handle, key, kFlashScratchAddress, 32, pattern);
    std::memset(readBack, 0, sizeof readBack);
    code |= FlashRead(handle, key, kFlashScratchAddress, 32, readBack);
    if (std::memcmp(readBack, pattern, sizeof pattern) != 0) code = kFlashTestFailed;
    return code;
}

// Reinterprets the bits instead of converting the number: 0x40E00000 becomes 7.0, not
// 1088421888.0.
float WordAsFloat(uint32_t word) {
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
}

}  // namespace

int32_t ZOredoD4Version(TestContext* context) {
    context->status = Passed;
    double library = 0.0;
    // The call's result is not checked; library starts at 0.0, so that is what the text shows if
    // nothing is stored.
    CVM_ReadLibraryConfigS("CVM_LIBRARY_VERSION", &library);
    Format500(context->resultText, "ZOredoD4 %.02f, CVM %0.04f", kM4ModuleVersion, library);
    return 0;
}

int32_t OpenCorvane(TestContext* context) {
    // Cleared before the open, so that a failed one leaves no options or devices[0] handle from an
    // earlier unit.
    context->isPro = 0;
    context->hasOption1 = 0;
    context->devices[0] = 0;

    int32_t handle = 0;
    int32_t code = CVM_OpenS("CVM_dtM4", "CVM_ctUSB", "CVM_idANY", &handle);
    if (code != 0) {
        context->status = Failed;
        Format500(context->resultText, "No Corvanes found (%i)", code);
        return 1;
    }
    context->devices[0] = handle;
    context->devices[1] = handle;

    // Putting the unit into a known state; a failure here shows in the reads below.
    WriteU32(handle, kRegStreamEnable, 0);
    WriteU16(handle, kRegInputSetup, 1);
    WriteU16(handle, kRegEthernetApply, 1);
    WriteU16(handle, kRegOpenClear, 0);
    // Separates the set-up writes from the ready write, so every successful open takes at least
    // five seconds.
    platform::SleepMs(5000);
    WriteU16(handle, kRegOpenReady, 1);
    if (context->runFlags & JigAttached) WriteFloat(handle, kRegSourceDrive, 0.0f);

    RegisterOp ops[2];
    // The product ID is a float but is fetched as a raw word, hence WordAsFloat below; the
    // installed hardware word really is a set of bits.
    SetReadOp(&ops[0], kRegProductId, 2, UInt32);
    SetReadOp(&ops[1], kRegInstalledHardware, 2, UInt32);
    code = RunRegisterBatch(handle, 2, ops);
    if (code != 0) return CommFailure(context, code);

    float product = WordAsFloat(ops[0].asU32[0]);
    if (std::fabs(product - static_cast<double>(kProductM4)) > kVersionTolerance) {
        FailFormat(context, "Can not process HW ID: ", "%.0f,", product);
        return 1;
    }

    uint32_t installed = ops[1].asU32[0];
    SetResultText(context, "Corvane M4");
    // A Pro unit gives "Corvane M4-Pro Found"; option 1 is recorded in the context but not named
    // in the text.
    if (installed & kInstalledPro) {
        AppendResultText(context, "-Pro");
        context->isPro = 1;
    }
    if (installed & kInstalledOption1) context->hasOption1 = 1;
    AppendResultText(context, " Found");

    context->status = Passed;
    // Only a configuration file read after this open may fix the serial number and MAC.
    ConfigOverride.active = 0;
    return 0;
}

// Checks the flash chip flag, then the firmware, then the bootloader, and reports only the first
// that does not fit. The verdict on these goes into status, while the return value carries the
// flash write test's code.
int32_t FirmwareVersion(TestContext* context) {
    int32_t handle = context->devices[0];
    RegisterOp ops[4];
    SetReadOp(&ops[0], kRegFirmwareVersion, 2, Float32);
    SetReadOp(&ops[1], kRegBootloaderVersion, 2, Float32);
    SetReadOp(&ops[2], kRegFlashChip, 2, UInt32);
    SetReadOp(&ops[3], kRegFlashFlags, 2, UInt32);
    int32_t batch = RunRegisterBatch(handle, 4, ops);
    if (batch != 0) {
        // Without the reads there are no versions to judge.
        CommError(context, batch);
        return 1;
    }

    context->status = Passed;
    context->firmwareVersion = ops[0].asFloat[0];
    context->bootloaderVersion = ops[1].asFloat[0];
    uint32_t chip = ops[2].asU32[0];
    uint32_t flags = ops[3].asU32[0];
    int32_t code = 0;

    // A chip ID of 0 names no chip, so the flash is judged by erasing and writing the scratch
    // page. If that works, the chip counts as kFlashChipTested and the text shows "FC 200";
    // otherwise it stays 0.
    if (chip == 0) {
        uint32_t key = 0;
        if (!StationU32(context, kWebPagesKeySetting, &key)) return 1;
        code = FlashWriteTest(handle, key);
        if (code == 0) chip = kFlashChipTested;
    }

    Format500(context->resultText, "FW %.04f, BS %.04f, FC %i", context->firmwareVersion, context->bootloaderVersion,
              static_cast<int>(chip));
    // The same wrong version stops a calibration run with Failed but gives only a Warning in other
    // runs.
    int32_t lacking = (context->runFlags & CalibrationRun) ? Failed : Warning;
    if (flags & kFlashFlagUnknownChip) {
        Format500(context->resultText, "Unknown flash chip: %i", static_cast<int>(chip));
        Print("Flash ID: %i, Flash flags: %X", static_cast<int>(chip), flags);
        context->status = Failed;
    } else if (std::fabs(context->firmwareVersion - kRequiredFirmware) > kVersionTolerance) {
        // The firmware must match within the tolerance, so a newer one is refused just like an
        // older one.
        context->status = lacking;
        AppendResultFormat(context, ", FW %.04f Required", kRequiredFirmware);
    } else if (context->bootloaderVersion < kLowestBootloader && chip != kFlashChipExempt) {
        // Bootloader 0.94 ends here unless the chip is 74. The limit lies just under 0.95 because
        // 0.95 held as a float is slightly smaller than the double.
        context->status = lacking;
        AppendResultFormat(context, ", BS %.04f Required", kRequiredBootloader);
    }
    return code;
}

int32_t HardwareVersion(TestContext* context) {
    RegisterOp op;
    SetReadOp(&op, kRegHardwareVersion, 2, Float32);
    int32_t code = RunRegisterBatch(context->devices[0], 1, &op);
    if (code != 0) return CommFailure(context, code);
    Format500(context->resultText, "HW %.02f", static_cast<double>(op.asFloat[0]));
    return 0;
}

int32_t RecoveryVersion(TestContext* context) {
    uint32_t key = 0;
    if (!StationU32(context, kRecoveryInfoKeySetting, &key)) return 1;
    // A failed read leaves zeros, which read as version 0 and fail below.
    uint8_t info[128];
    std::memset(info, 0, sizeof info);
    FlashRead(context->devices[0], key, kRecoveryInfoAddress, sizeof info, info);
    // The version is a big-endian float at bytes 8 to 11: 3F 80 00 00 gives 1.0.
    uint32_t word = wire::GetBe32(info + 8);
    double version = WordAsFloat(word);
    // An erased page reads as a NaN: no version at all.
    if (!std::isfinite(version)) version = 0.0;
    if (version < kLowestRecoveryImage) {
        context->status = Failed;
        Format500(context->resultText, "%.04f, %.04f Required", version, kLowestRecoveryImage);
    } else {
        Format500(context->resultText, "%.04f", version);
    }
    // An image that is too old shows in status and text, not in the return value.
    return 0;
}
