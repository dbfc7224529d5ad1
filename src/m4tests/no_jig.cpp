/*
 * Exercises the four digital ports when no jig is attached, and checks analog outputs through the
 * analog inputs when one is. Each port step sets all lines to a known background, changes the one
 * line the mask leaves open and reads the port back. Failures land in the context's status and
 * text, while both tests return 0 on a bad reading. The port test carries on after a mismatch but
 * describes only the first.
 */
#include "src/m4tests/no_jig.h"

#include "platform/clock.h"
#include "src/device/register_batch.h"
#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/m4tests/device_reads.h"
#include "src/module/measurements.h"
#include "src/module/result_text.h"

namespace {

// Lines in use on each port: eight on ports 0 and 1, four on port 2, three on port 3. The
// remaining bits are expected to read 0.
constexpr uint32_t kPortLines[4] = {0xFF, 0xFF, 0x0F, 0x07};

struct PortBatch {
    uint16_t mask, direction, state;
};
constexpr PortBatch kInputs = {0, 0, 0};
constexpr PortBatch kLowOutputs = {0, 0xFF, 0};
constexpr PortBatch kHighOutputs = {0, 0xFF, 0xFF};

int32_t SendPortBatch(int32_t handle, int32_t port, const PortBatch& batch) {
    RegisterOp ops[3];
    SetWriteOp(&ops[0], kRegPortMask + port, 1, UInt16, batch.mask);
    SetWriteOp(&ops[1], kRegPortDirection + port, 1, UInt16, batch.direction);
    SetWriteOp(&ops[2], kRegPortState + port, 1, UInt16, batch.state);
    return RunRegisterBatch(handle, 3, ops);
}

// Writes the mask and one of the port's registers in one batch.
int32_t SendMasked(int32_t handle, int32_t port, uint32_t walkingBit, int32_t registerBase, uint32_t value) {
    RegisterOp ops[2];
    SetWriteOp(&ops[0], kRegPortMask + port, 1, UInt16, ~walkingBit & 0xFF);
    SetWriteOp(&ops[1], registerBase + port, 1, UInt16, value & 0xFF);
    return RunRegisterBatch(handle, 2, ops);
}

int32_t ReadPortState(int32_t handle, int32_t port, uint32_t* state) {
    RegisterOp ops[2];
    SetReadOp(&ops[0], kRegPortDirection + port, 1, UInt16);
    SetReadOp(&ops[1], kRegPortState + port, 1, UInt16);
    int32_t rc = RunRegisterBatch(handle, 2, ops);
    if (rc == 0) *state = ops[1].asU16[0] & 0xFFu;
    return rc;
}

uint32_t WalkingBit(int32_t step) {
    int32_t line = step % 10;
    return line == 0 ? 0u : 1u << (line - 1);
}

struct AnalogRow {
    int32_t dacRegister;
    float dacValue;
    int32_t channel;
    int32_t rangeCode;
    float expected;
    float tolerance;
    const char* name;  // of its measurement
};

// Each output drops to a tenth of its voltage as the range code rises. From the second range on
// the allowed error stays at 0.001 V, so 0.004 V passes from about 0.003 to 0.005 V.
constexpr AnalogRow kAnalogRows[8] = {
    {kRegDac0Volts, 4.0f, 0, 0, 4.0f, 0.01f, "AIN0 range 0"},
    {kRegDac0Volts, 0.4f, 0, 1, 0.4f, 0.001f, "AIN0 range 1"},
    {kRegDac0Volts, 0.04f, 0, 2, 0.04f, 0.001f, "AIN0 range 2"},
    {kRegDac0Volts, 0.004f, 0, 3, 0.004f, 0.001f, "AIN0 range 3"},
    {kRegDac1Volts, 4.0f, 1, 0, 4.0f, 0.01f, "AIN1 range 0"},
    {kRegDac1Volts, 0.4f, 1, 1, 0.4f, 0.001f, "AIN1 range 1"},
    {kRegDac1Volts, 0.04f, 1, 2, 0.04f, 0.001f, "AIN1 range 2"},
    {kRegDac1Volts, 0.004f, 1, 3, 0.004f, 0.001f, "AIN1 range 3"},
};

}  // namespace

// A mismatch returns its step, and steps 0 and 1 give the same values as success and a
// communication error, so readBack->mismatched must tell them apart. It is written only on a
// mismatch; the caller clears it beforehand.
int32_t PortExercise(int32_t port, TestContext* context, PortReadBack* readBack) {
    int32_t handle = context->devices[0];
    uint32_t lines = kPortLines[port];
    for (int32_t walk = 0; walk < 2; ++walk) {
        for (int32_t i = 0; i < 20; ++i) {
            uint32_t bit = WalkingBit(i);
            uint32_t level = i < 10 ? 0u : 0xFFu;
            int32_t rc = 0;
            if (walk == 0) {
                rc = SendPortBatch(handle, port, kLowOutputs);
                if (rc == 0) rc = SendPortBatch(handle, port, i < 10 ? kLowOutputs : kHighOutputs);
                if (rc == 0) rc = SendMasked(handle, port, bit, kRegPortState, ~level);
            } else {
                // Here the state stays 0, so outputs read low and released lines are expected
                // high. Up to step 9 one line is released among outputs; from step 10 one line
                // drives low among inputs.
                rc = SendPortBatch(handle, port, i < 10 ? kLowOutputs : kInputs);
                if (rc == 0) rc = SendMasked(handle, port, bit, kRegPortDirection, level);
                // Gives lines just turned into inputs time to settle before they are read.
                platform::SleepMs(2);
            }
            uint32_t expected = (level == 0 ? bit : ~bit) & lines;
            uint32_t state = 0;
            if (rc == 0) rc = ReadPortState(handle, port, &state);
            if (rc != 0) return CommFailure(context, rc);
            if (state != expected) {
                if (readBack != nullptr) *readBack = {true, walk == 1, i, state, expected};
                return i;
            }
        }
    }
    return 0;
}

int32_t TestDioOperation(TestContext* context) {
    if (context->runFlags & JigAttached) return 0;
    bool reported = false;
    for (int32_t round = 0; round < kDioOperationRounds; ++round) {
        for (int32_t port = 0; port < 4; ++port) {
            PortReadBack readBack{};
            int32_t rc = PortExercise(port, context, &readBack);
            if (rc == 1 && !readBack.mismatched) reported = true;  // the Comm Error text stands
            if (!readBack.mismatched || reported) continue;
            // A read-back that differs is a failed line, reported once with where it showed.
            FailFormat(context, "DIO port ", "%i, ", port);
            AppendResultText(context, readBack.directionWalk ? "direction walk" : "level walk");
            AppendResultFormat(context, " step %i: ", readBack.step);
            AppendResultFormat(context, "0x%02X expected 0x%02X", readBack.read, readBack.expected);
            reported = true;
        }
    }
    return 0;
}

int32_t AnalogTest(TestContext* context) {
    context->status = Passed;
    if (!(context->runFlags & JigAttached)) {
        SetResultText(context, "w/o Jig test not implemented");
        return 0;
    }
    int32_t handle = context->devices[0];
    for (const AnalogRow& row : kAnalogRows) {
        WriteFloat(handle, row.dacRegister, row.dacValue);
        int32_t rc = ConfigureAnalogInput(handle, row.channel, row.rangeCode, 8, 199, 4);
        float reading = 0.0f;
        // The float readings lie two registers apart, so channel 1 is at the base plus 2.
        if (rc == 0) rc = ReadFloatRegister(handle, kRegAinVolts + 2 * row.channel, &reading);
        if (rc != 0) return CommFailure(context, rc);
        float difference = reading - row.expected;
        if (difference < 0) difference = -difference;
        const bool outside = difference > row.tolerance;
        ReportMeasurement(row.name, reading, static_cast<double>(row.expected) - row.tolerance,
                          static_cast<double>(row.expected) + row.tolerance, "V", !outside);
        // The loop goes on, so the remaining rows are still measured and reported; a later good
        // row does not restore the status.
        if (outside) context->status = Failed;
    }
    return 0;
}
