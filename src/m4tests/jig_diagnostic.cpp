/*
 * Identifies the attached test jig and judges the unit by its diagnostic code, its analog chain
 * and its SD card. Verdicts go into the context's status and text; a jig mismatch still returns 0,
 * while a failed diagnostic or card check returns 1. The chain is tested in two rounds, each of
 * which sets the input and path, tunes the drive level until the reading is balanced, then
 * compares readings over three ranges at that level.
 */
#include "src/m4tests/jig_diagnostic.h"

#include <cstring>

#include "platform/clock.h"
#include "src/device/register_batch.h"
#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/m4tests/device_reads.h"
#include "src/module/measurements.h"
#include "src/module/result_text.h"
#include "wire/wire_format.h"

namespace {

constexpr int32_t kJigCodeLines = kRegPortState;  // FIO: its low 5 bits carry the jig's code
constexpr uint16_t kMainOscillatorFailure = 2950;

// Set-up of the unit's bus transaction to the jig memory: data line 7, clock line 6, bus
// address 0x50, one byte sent (the memory address 0), 32 bytes received; the last register starts it.
constexpr uint16_t kJigMemoryRead[11] = {7, 6, 65535, 0, 0x50, 0, 0, 0, 1, 32, 0};

struct GainRow {
    int32_t rangeCode;
    const char* label;
    const char* name;  // of its measurement
    uint32_t expected;
};

constexpr GainRow kRound1[3] = {
    {0, "Gain error, Round 1, 10V, ", "gain 1 10V", 0x891C40},
    {1, "Gain error, Round 1, 1V, ", "gain 1 1V", 0xC03300},
    {2, "Gain error, Round 1, 0.1V, ", "gain 1 0.1V", 0xFFFF00},
};
constexpr GainRow kRound2[3] = {
    {1, "Gain error, Round 2, 1V, ", "gain 2 1V", 0x891700},
    {2, "Gain error, Round 2, 0.1V, ", "gain 2 0.1V", 0xC00B80},
    {3, "Gain error, Round 2, 0.01V, ", "gain 2 0.01V", 0xFFFF00},
};

// Failed means the failure has already been reported to the context, so callers return without
// adding a text of their own.
enum class Outcome { Done, Failed };

int32_t ConfigureChainInput(int32_t handle, int32_t rangeCode) {
    return ConfigureAnalogInput(handle, 8, rangeCode, 8, 9, 100);
}

// Steps the drive level until the chain's raw reading lies in the balance window.
Outcome Balance(TestContext* context, double level) {
    int32_t handle = context->devices[0];
    for (int32_t iteration = 1;; ++iteration) {
        // Ends a search that never meets the window; at 20 ms a step the limit comes after at
        // least 65000 * 0.02 = 1300 seconds.
        if (iteration > kBalanceIterationLimit) {
            FailFormat(context, "Analog test chain not responding..", " %X", 0u);
            return Outcome::Failed;
        }
        WriteFloat(handle, kRegSourceDrive, static_cast<float>(level));
        platform::SleepMs(20);
        uint32_t raw = 0;
        int32_t rc = ReadRawAddress(handle, kRegChainRaw, &raw);
        if (rc != 0) {
            CommError(context, rc);
            return Outcome::Failed;
        }
        // The level moves against the error, on the premise that more drive reads higher. Both
        // window edges count as balanced: 0xC01000 passes, while 0xC01001 lowers the level by one
        // step.
        if (raw > kBalanceHigh) {
            level -= 0.0003;
        } else if (raw < kBalanceLow) {
            level += 0.0003;
        } else {
            return Outcome::Done;
        }
    }
}

Outcome CheckGains(TestContext* context, const GainRow (&rows)[3]) {
    int32_t handle = context->devices[0];
    // The drive level stays as Balance left it and only the input range changes, so the readings
    // follow the gain. The first bad row ends the check.
    for (const GainRow& row : rows) {
        int32_t rc = ConfigureChainInput(handle, row.rangeCode);
        uint32_t raw = 0;
        if (rc == 0) rc = ReadRawAddress(handle, kRegChainRaw, &raw);
        if (rc != 0) {
            CommError(context, rc);
            return Outcome::Failed;
        }
        // Widened to signed 64 bits because an unsigned subtraction would wrap for a reading below
        // the expected one. For 0x891C40, readings from 0x811C40 to 0x911C40 pass, both ends
        // included.
        int64_t difference = static_cast<int64_t>(raw) - static_cast<int64_t>(row.expected);
        const bool outside = difference > kGainTolerance || difference < -static_cast<int64_t>(kGainTolerance);
        ReportMeasurement(row.name, raw, static_cast<double>(row.expected) - kGainTolerance,
                          static_cast<double>(row.expected) + kGainTolerance, "counts", !outside);
        if (outside) {
            FailFormat(context, row.label, " %X", raw);
            return Outcome::Failed;
        }
    }
    return Outcome::Done;
}

// One round: select the chain's path, balance on the given range, then check the gains.
Outcome Round(TestContext* context, int32_t balanceRange, int32_t path, double startLevel, const GainRow (&rows)[3]) {
    int32_t handle = context->devices[0];
    // Range and path must be in place before balancing, since the level found holds only for the
    // chain it was measured on.
    int32_t rc = ConfigureChainInput(handle, balanceRange);
    if (rc == 0) rc = SetReg2005(handle, path);
    if (rc != 0) {
        CommError(context, rc);
        return Outcome::Failed;
    }
    if (Balance(context, startLevel) == Outcome::Failed) return Outcome::Failed;
    return CheckGains(context, rows);
}

}  // namespace

int32_t ReadTestJigInfo(TestContext* context) {
    // Cleared first so that a failed batch does not leave an earlier jig's identity in the
    // context.
    context->jigCode = 0;
    context->jigType = 0;
    context->status = Passed;

    RegisterOp ops[3];
    // SetReadOp prepares a raw operation of 11 registers, which the next line turns into a write.
    // The data is then filled in high byte first, so 0x50 goes out as 00 50.
    SetReadOp(&ops[0], kRegBusSetup, 11, Raw);
    ops[0].access = RegisterWrite;
    for (int i = 0; i < 11; ++i) {
        ops[0].data[2 * i] = static_cast<uint8_t>(kJigMemoryRead[i] >> 8);
        ops[0].data[2 * i + 1] = static_cast<uint8_t>(kJigMemoryRead[i] & 0xFF);
    }
    // Must follow the set-up in the batch, because that write starts the transfer; 16 registers
    // hold the 32 bytes asked for.
    SetReadOp(&ops[1], kRegBusReceive, 16, Raw);
    SetReadOp(&ops[2], kJigCodeLines, 1, UInt16);
    int32_t rc = RunRegisterBatch(context->devices[0], 3, ops);
    if (rc != 0) return CommFailure(context, rc);

    const uint8_t* memory = ops[1].data;
    context->jigCode = memory[1];
    context->jigType = memory[2] * 256 + memory[3];
    // Words 0 and 4 are left out; word 0 carries the code and type bytes taken above. The others
    // are big-endian floats: word 5, for example, is bytes 20 to 23.
    static constexpr int kValueWords[6] = {1, 2, 3, 5, 6, 7};
    for (int i = 0; i < 6; ++i) {
        uint32_t bits = wire::GetBe32(memory + 4 * kValueWords[i]);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        context->jigValues[i] = value;
    }
    uint32_t lines = ops[2].asU16[0] & 0x1Fu;

    // The type is judged only once the code in memory agrees with the port lines. All three
    // numbers are appended whatever the verdict.
    if (lines != static_cast<uint32_t>(context->jigCode)) {
        Fail(context, "Code mismatch: ");
    } else if (context->jigType != kAcceptedJigType) {
        Fail(context, "Wrong Jig Type: ");
    } else {
        SetResultText(context, "Jig found: ");
    }
    AppendResultFormat(context, "(%u,", static_cast<unsigned>(context->jigType));
    AppendResultFormat(context, "%u,", static_cast<unsigned>(context->jigCode));
    AppendResultFormat(context, "%u)", lines);
    return 0;
}

int32_t SelfDiagnostic(TestContext* context) {
    context->status = Passed;
    uint16_t code = 0;
    int32_t rc = ReadU16Register(context->devices[0], kRegDiagnosticCode, &code);
    if (rc != 0) return CommFailure(context, rc);
    ReportMeasurement("diagnostic code", code, 0.0, 0.0, "", code == 0);
    if (code != 0) {
        if (code == kMainOscillatorFailure) {
            FailFormat(context, "Main OSC Failure.", " (%i)", static_cast<int>(code));
        } else {
            FailFormat(context, "Diagnostic code:", " %i", static_cast<int>(code));
        }
        return 1;
    }
    SetResultText(context, "No problems detected.");
    if (!(context->runFlags & JigAttached)) return 0;

    // Round 1 on the direct path balanced at 1 V, round 2 on the attenuated path at 0.1 V.
    if (Round(context, 1, 1, 0.5, kRound1) == Outcome::Failed) return 1;
    if (Round(context, 2, 0, 1.12, kRound2) == Outcome::Failed) return 1;
    // Round 2 leaves path 0 selected, so path 1 is put back.
    SetReg2005(context->devices[0], 1);
    return 0;
}

int32_t CheckSdCard(TestContext* context) {
    uint32_t hardware = 0;
    // Read before the Pro check, so a unit that does not answer fails even where the card would be
    // skipped.
    int32_t rc = ReadU32Register(context->devices[0], kRegInstalledHardware, &hardware);
    if (rc != 0) {
        FailFormat(context, "Comm error: ", " %i", rc);
        return 1;
    }
    if (!context->isPro) {
        SetResultText(context, "Pro-Only, Skipping.");
        return 0;
    }
    if (hardware & 0x8u) {
        SetResultText(context, "SD Card Mounted.");
        return 0;
    }
    Fail(context, "SD Card could not be mounted.");
    return 1;
}
