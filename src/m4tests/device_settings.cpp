/*
 * Checks and, where asked or needed, changes what the unit stores about its start-up, name and
 * clock, and issues a soft reset. Each test works on devices[0] and leaves its verdict in
 * context->status and its findings in the result text. The start-up restore and the clock setting
 * need a run flag, while a name that does not fit the serial number is rewritten without one.
 */
#include "src/m4tests/device_settings.h"

#include <cstring>

#include "platform/clock.h"
#include "src/console/text_output.h"
#include "src/device/register_batch.h"
#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/m4tests/device_reads.h"
#include "src/m4tests/station_setting.h"
#include "src/module/result_text.h"

int32_t StartupDaqSettings(TestContext* context) {
    context->status = Passed;
    uint32_t factory = 0;
    int32_t code = ReadRawAddress(context->devices[0], kRegStartupFactory, &factory);
    if (code != 0) return CommFailure(context, code);
    if (factory == 1) {
        SetResultText(context, "Factory settings detected");
        return 0;
    }
    // Without this flag a unit on other settings is left as it is and ends as a Warning, not a
    // failure.
    if (context->runFlags & RestoreFactory) {
        uint32_t key = 0;
        if (!StationU32(context, kFactorySettingsKeySetting, &key)) return 1;
        // A refused write must not be reported as settings changed.
        code = WriteU32(context->devices[0], kRegStartupRestore, key);
        if (code != 0) return CommFailure(context, code);
        SetResultText(context, "Changed to factory settings");
        return 0;
    }
    SetResultText(context, "non-Factory settings detected");
    context->status = Warning;
    return 0;
}

int32_t DeviceName(TestContext* context) {
    context->status = Passed;
    int32_t handle = context->devices[0];
    RegisterOp op;
    SetReadOp(&op, kRegDeviceName, kNameBytes / 2, Raw);
    int32_t code = RunRegisterBatch(handle, 1, &op);
    if (code != 0) return CommFailure(context, code);
    SetResultText(context, "Name: ");

    const uint8_t* name = op.data;
    // A name such as My_M4_0042 has its four digits at bytes 6 to 9, giving 42, which fits a
    // serial number ending in 0042.
    int32_t n = 1000 * (name[6] - '0') + 100 * (name[7] - '0') + 10 * (name[8] - '0') + (name[9] - '0');
    uint64_t m = context->serialNumber % 10000;
    // A first byte of 0 or 0xFF counts as no name. Bytes below '0' can make n negative; the cast
    // then turns it into a huge number that cannot equal m, which is below 10000.
    if (name[0] != 0 && name[0] != 0xFF && static_cast<uint64_t>(n) == m) {
        char current[kNameBytes + 1];
        std::memcpy(current, name, kNameBytes);
        current[kNameBytes] = '\0';
        AppendResultText(context, current);
        return 0;
    }

    char fresh[50];
    // Forty bytes of this buffer go to the unit though the name takes ten, so the rest must be
    // zero.
    std::memset(fresh, 0, sizeof fresh);
    FormatBounded(fresh, "My_M4_%04i", static_cast<int>(m));
    AppendResultText(context, fresh);
    RegisterOp write;
    SetReadOp(&write, kRegDeviceName, kNameBytes / 2, Raw);
    write.access = RegisterWrite;
    std::memcpy(write.data, fresh, kNameBytes);
    code = RunRegisterBatch(handle, 1, &write);
    if (code != 0) return CommFailure(context, code);
    return 0;
}

int32_t SystemTime(TestContext* context) {
    context->status = Passed;
    int32_t handle = context->devices[0];
    uint32_t clock = 0;
    int32_t code = ReadRawAddress(handle, kRegClock, &clock);
    if (code != 0) return CommFailure(context, code);
    if (!context->isPro) {
        SetResultText(context, "RTC not present; Pro only");
        return 0;
    }
    uint32_t station = static_cast<uint32_t>(static_cast<uint64_t>(platform::WallSeconds()));
    // Subtracting unsigned and then casting gives a signed difference: a clock of 100 against a
    // station time of 103 yields -3.
    int32_t delta = static_cast<int32_t>(clock - station);
    SetResultText(context, "M4: ");
    AppendResultFormat(context, "%i, delta: %i", static_cast<int32_t>(clock), delta);
    if (!(context->runFlags & SetClock)) return 0;

    code = WriteU32(handle, kRegClockSet, station);
    if (code != 0) return CommFailure(context, code);
    platform::SleepMs(2000);
    uint32_t after = 0;
    code = ReadRawAddress(handle, kRegClock, &after);
    if (code != 0) return CommFailure(context, code);
    SetResultText(context, "");
    // This is the difference from before the clock was set. The value after it is read back about
    // two seconds later, so it can be ahead of the time written.
    AppendResultFormat(context, "delta: %i ", delta);
    AppendResultFormat(context, ". Set to: %i", static_cast<int32_t>(after));
    return 0;
}

int32_t ResetDevice(TestContext* context) {
    context->status = Passed;
    WriteU32(context->devices[0], kRegSoftReset, 0);
    SetResultText(context, "Soft reset issued");
    WriteU16(context->devices[0], kRegInputSetup, 1);
    return 0;
}
