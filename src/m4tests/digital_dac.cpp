/*
 * Tests the digital lines by driving them and reading the ports back, and the two analog outputs
 * by measuring them on AIN0 and AIN1. The short test pulls down one line at a time and looks for
 * others that follow; the jig test applies a table of port patterns and compares each reading with
 * its row. Both send several operations per batch and depend on their order inside it. A failed
 * batch or voltage read ends the test through CommFailure.
 */
#include "src/m4tests/digital_dac.h"

#include <cstring>

#include "src/device/register_batch.h"
#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/m4tests/device_reads.h"
#include "src/module/measurements.h"
#include "src/module/result_text.h"

namespace {

// Every line an input: a Raw write of zeros to the four direction registers.
void SetAllInputsOp(RegisterOp* op) {
    // SetReadOp fills in the address, count and type; changing the access turns it into a write of
    // four registers, hence 8 bytes of zeros.
    SetReadOp(op, kRegPortDirection, 4, Raw);
    op->access = RegisterWrite;
    std::memset(op->data, 0, 8);
}

// The low bytes of the FIO, EIO, CIO and MIO state registers of a Raw read of four.
struct PortBytes {
    uint32_t f, e, c, m;
};
// Registers arrive high byte first, so the low bytes sit at the odd offsets.
PortBytes LowBytes(const RegisterOp& op) { return {op.data[1], op.data[3], op.data[5], op.data[7]}; }

// Line n lands on bit n: FIO from bit 0, EIO from 8, CIO from 16, MIO from 20. With f and e at
// 0xFF, c at 0xF and m at 7 the word is 0x7FFFFF.
uint32_t LineWord(const PortBytes& p) { return ((p.m * 16 + p.c) * 65536) + (p.e * 256) + p.f; }

int32_t ReadLineWord(int32_t handle, uint32_t* word) {
    RegisterOp op;
    SetReadOp(&op, kRegPortState, 4, Raw);
    int32_t rc = RunRegisterBatch(handle, 1, &op);
    if (rc == 0) *word = LineWord(LowBytes(op));
    return rc;
}

// Gives -1 when no bit is set, which DioShortTest uses to tell a line that stays high from a
// short.
int HighestBit(uint32_t bits) {
    int k = -1;
    for (int b = 0; b < 32; ++b)
        if (bits & (1u << b)) k = b;
    return k;
}

struct JigPattern {
    uint16_t eioState, cioState, mioState, eioDir, cioDir, mioDir;
    // Packed as DioJigTest does it, with MIO from bit 16, CIO from bit 8 and EIO from bit 0:
    // 0x70F7F is MIO 7, CIO 0xF, EIO 0x7F. This is not the layout of LineWord.
    uint32_t expected;
    const char* format;
};

// In the second row EIO 0, 2 and 4 are driven low, yet the expected 0x40 leaves only EIO6 high, so
// the undriven EIO 1, 3 and 5 must follow. The last row makes the lines inputs again, so a run
// that passes leaves none of these ports driving.
constexpr JigPattern kJigPatterns[8] = {
    {0, 0, 0, 0, 0, 0, 0x70F7F, "All input: 0x%08X"},
    {0, 0, 0, 0x15, 0x5, 0x7, 0x40, "E/C/M 0,2,4 output low: 0x%08X"},
    {0x15, 0x5, 0, 0x15, 0x5, 0x1, 0xF7F, "E/C/M 0,2,4 output high: 0x%08X"},
    {0, 0, 0, 0x2A, 0xA, 0x7, 0x40, "E/C/M 1,3,5 output low: 0x%08X"},
    {0x2A, 0xA, 0, 0x2A, 0xA, 0x2, 0xF7F, "E/C/M 1,3,5 output high: 0x%08X"},
    {0, 0, 0, 0, 0, 0x7, 0xF7F, "MIO 2, output low: 0x%08X"},
    {0, 0, 0, 0, 0, 0x4, 0xF7F, "MIO 2, output high: 0x%08X"},
    {0, 0, 0, 0, 0, 0, 0x70F7F, "All input: 0x%08X"},
};

// Sixteen reads of AIN0 and AIN1 after the two output codes were written.
int32_t MeasureDacPair(int32_t handle, uint32_t code0, uint32_t code1, double* mean0, double* mean1) {
    WriteU32(handle, kRegDac0Code, code0);
    WriteU32(handle, kRegDac1Code, code1);
    double sum0 = 0.0;
    double sum1 = 0.0;
    for (int i = 0; i < 16; ++i) {
        float v0 = 0.0f;
        float v1 = 0.0f;
        int32_t rc = ReadFloatRegister(handle, kRegAinVolts, &v0);
        if (rc == 0) rc = ReadFloatRegister(handle, kRegAinVolts + 2, &v1);
        // A failed read returns before the means are stored, so the caller must check the code
        // before using them.
        if (rc != 0) return rc;
        sum0 += v0;
        sum1 += v1;
    }
    *mean0 = sum0 / 16;
    *mean1 = sum1 / 16;
    return 0;
}

bool Outside(double value, double low, double high) { return value > high || value < low; }

// One output's code and the window its mean must fall in.
struct DacLevel {
    uint32_t code;
    double low, high;
    const char* label;
    const char* name;  // of its measurement
};
struct DacPair {
    DacLevel output[2];
};
// Each window reaches 0.125 V either side of code / 65536 * 5 V: 0x2000 gives 0.625 and 0xC000
// gives 3.75. The second pair swaps the codes, so each output is measured at both levels.
constexpr DacPair kDacPairs[2] = {
    {{{0x2000, 0.5, 0.75, "DAC0 0x2000 Error: ", "DAC0 0x2000"},
      {0xC000, 3.625, 3.875, "DAC1 0xC000 Error: ", "DAC1 0xC000"}}},
    {{{0xC000, 3.625, 3.875, "DAC0 0xC000 Error: ", "DAC0 0xC000"},
      {0x2000, 0.5, 0.75, "DAC1 0x2000 Error: ", "DAC1 0x2000"}}},
};

void DacError(TestContext* context, const char* label, double mean) { FailFormat(context, label, "%.03f, ", mean); }

}  // namespace

int32_t DioShortTest(TestContext* context) {
    context->status = Passed;
    int32_t handle = context->devices[0];
    RegisterOp inputs;
    SetAllInputsOp(&inputs);
    int32_t rc = RunRegisterBatch(handle, 1, &inputs);
    uint32_t word = 0;
    if (rc == 0) rc = ReadLineWord(handle, &word);
    if (rc != 0) return CommFailure(context, rc);
    if (word != kAllLinesHigh) { FailFormat(context, "All high: ", "0x%06X expected 0x7FFFFF", word); }

    for (uint32_t n = 0; n < 23; ++n) {
        RegisterOp ops[2];
        // This comes first in the batch so that the line driven in the previous pass is an input
        // again before line n is written.
        SetAllInputsOp(&ops[0]);
        SetWriteOp(&ops[1], kRegDioLine + static_cast<int32_t>(n), 1, UInt16, 0);
        rc = RunRegisterBatch(handle, 2, ops);
        if (rc == 0) rc = ReadLineWord(handle, &word);
        if (rc != 0) return CommFailure(context, rc);
        uint32_t expected = kAllLinesHigh & ~(1u << n);
        if (word == expected) continue;
        context->status = Finding;
        SetResultText(context, "Possible short DIO#: ");
        AppendResultFormat(context, "%u, ", n);
        int k = HighestBit(expected & ~word);
        if (k >= 0) {
            AppendResultFormat(context, "%u", static_cast<unsigned>(k));
        } else {
            // No other line went low: the line under test itself stayed high.
            AppendResultText(context, "stays high");
        }
        return 0;
    }
    SetResultText(context, "All tests passed");
    return 0;
}

int32_t DioJigTest(TestContext* context) {
    context->status = Passed;
    int32_t handle = context->devices[0];
    for (const JigPattern& row : kJigPatterns) {
        RegisterOp ops[7];
        SetWriteOp(&ops[0], kRegPortState + 1, 1, UInt16, row.eioState);
        SetWriteOp(&ops[1], kRegPortState + 2, 1, UInt16, row.cioState);
        SetWriteOp(&ops[2], kRegPortState + 3, 1, UInt16, row.mioState);
        SetWriteOp(&ops[3], kRegPortDirection + 1, 1, UInt16, row.eioDir);
        SetWriteOp(&ops[4], kRegPortDirection + 2, 1, UInt16, row.cioDir);
        SetWriteOp(&ops[5], kRegPortDirection + 3, 1, UInt16, row.mioDir);
        // The read is last in the batch, so it sees the row's states and directions in place.
        SetReadOp(&ops[6], kRegPortState, 4, Raw);
        int32_t rc = RunRegisterBatch(handle, 7, ops);
        if (rc != 0) return CommFailure(context, rc);
        PortBytes p = LowBytes(ops[6]);
        // FIO is left out, as the table neither drives nor judges it.
        uint32_t word = (p.m * 65536) + (p.c * 256) + p.e;
        if (word != row.expected) {
            FailFormat(context, "", row.format, word);
            return 0;
        }
    }
    SetResultText(context, "8 tests passed");
    return 0;
}

int32_t DacTest(TestContext* context) {
    context->status = Passed;
    int32_t handle = context->devices[0];
    int32_t rc = ConfigureAnalogInput(handle, 0, 0, 8, 199, 200);
    if (rc == 0) rc = ConfigureAnalogInput(handle, 1, 0, 8, 199, 200);
    if (rc != 0) return CommFailure(context, rc);
    // The second pair stays on the outputs: the Ethernet test's stream check expects it.
    for (const DacPair& pair : kDacPairs) {
        double mean[2] = {0.0, 0.0};
        rc = MeasureDacPair(handle, pair.output[0].code, pair.output[1].code, &mean[0], &mean[1]);
        if (rc != 0) return CommFailure(context, rc);
        for (int n = 0; n < 2; ++n) {
            const DacLevel& level = pair.output[n];
            const bool outside = Outside(mean[n], level.low, level.high);
            // Reported before the verdict is acted on, so a value outside its window is recorded
            // as well.
            ReportMeasurement(level.name, mean[n], level.low, level.high, "V", !outside);
            if (outside) {
                DacError(context, level.label, mean[n]);
                return 0;
            }
        }
    }
    SetResultText(context, "All tests passed.");
    return 0;
}
