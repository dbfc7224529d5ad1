/*
 * Measures the unit's supply, its Vm rails and its temperature through the unit's own analog
 * inputs. Each test takes the handle from context->devices[0], so the unit must have been opened
 * first. A test configures an input, reads a float register, judges the value and leaves the
 * verdict in context->status and a readable line in context->resultText. The values also go to the
 * measurement sink with the limits that applied. A failed configure or read ends the test through
 * CommFailure before anything is reported.
 */
#include "src/m4tests/supply_checks.h"

#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/m4tests/device_reads.h"
#include "src/module/measurements.h"
#include "src/module/result_text.h"

namespace {

// Goes in the place of a negative channel number; the shunt reading passes channel 7 there
// instead.
constexpr int32_t kSingleEnded = 199;

// Configures one input and reads its volts register (2n), each in its own batch.
int32_t MeasureInput(int32_t handle, int32_t channel, int32_t rangeCode, int32_t negative, int32_t settling,
                     float* volts) {
    int32_t rc = ConfigureAnalogInput(handle, channel, rangeCode, 8, negative, settling);
    if (rc != 0) return rc;
    return ReadFloatRegister(handle, kRegAinVolts + 2 * channel, volts);
}

}  // namespace

// Judges Vs only; the current is shown and reported without limits. The jig is required because
// jigValues[4] is the divisor that turns the shunt voltage into a current.
int32_t VsAndCurrent(TestContext* context) {
    context->status = Passed;
    if (!(context->runFlags & JigAttached)) {
        Fail(context, "Test Jig Required.");
        return 1;
    }
    int32_t handle = context->devices[0];
    float vs = 0.0f;
    float shunt = 0.0f;
    int32_t rc = MeasureInput(handle, 6, 0, kSingleEnded, 200, &vs);
    // Reads input 6 against input 7, with another range code than the Vs reading of the same
    // input, so input 6 is configured anew here.
    if (rc == 0) rc = MeasureInput(handle, 6, 2, 7, 200, &shunt);
    if (rc != 0) return CommFailure(context, rc);
    // Ohm's law with jigValues[4] as the resistance: 0.05 V across 0.1 gives 0.5 A.
    float is = shunt / static_cast<float>(context->jigValues[4]);

    const bool calibrating = (context->runFlags & CalibrationRun) != 0;
    const char* message = nullptr;
    // The lower limit depends on the run: 4.5 V passes an ordinary run but is too low to
    // calibrate. Below 4.2 V the first message wins in both.
    if (static_cast<double>(vs) < 4.2) {
        message = "Vs too low: ";
    } else if (static_cast<double>(vs) < 4.7 && (context->runFlags & CalibrationRun)) {
        message = "Vs too low to Cal: ";
    } else if (vs > 5.5f) {
        message = "Vs too high: ";
    }
    // Reported before the failure return below, so the sink gets failing values too.
    ReportMeasurement("Vs", vs, calibrating ? 4.7 : 4.2, 5.5, "V", message == nullptr);
    ReportUnjudged("Is", is, "A");
    if (message != nullptr) {
        FailFormat(context, message, "%.03f", static_cast<double>(vs));
        return 1;
    }
    SetResultText(context, "");
    AppendResultFormat(context, "Vs: %.03fV, ", static_cast<double>(vs));
    AppendResultFormat(context, "Is: %.03fA", static_cast<double>(is));
    return 0;
}

// Each rail is the voltage at an input times a jig factor: Vm+ is input 13 times jigValues[0], Vm-
// is input 12 times jigValues[1]. With a factor of 10, 1.2 V at input 13 means a rail of 12 V.
int32_t Vmux(TestContext* context) {
    context->status = Passed;
    int32_t handle = context->devices[0];
    int32_t rc = ConfigureAnalogInput(handle, 12, 0, 8, kSingleEnded, 200);
    if (rc == 0) rc = ConfigureAnalogInput(handle, 13, 0, 8, kSingleEnded, 200);
    float ain12 = 0.0f;
    float ain13 = 0.0f;
    if (rc == 0) rc = ReadFloatRegister(handle, kRegAinVolts + 2 * 12, &ain12);
    if (rc == 0) rc = ReadFloatRegister(handle, kRegAinVolts + 2 * 13, &ain13);
    if (rc != 0) return CommFailure(context, rc);
    float vmPlus = ain13 * static_cast<float>(context->jigValues[0]);
    float vmMinus = ain12 * static_cast<float>(context->jigValues[1]);
    const bool plusOutside = vmPlus > 14.0f || vmPlus < 11.0f;
    // On the negative rail -11 is the upper limit: -12 passes, while -10.5 and -14.5 both fail.
    const bool minusOutside = vmMinus > -11.0f || vmMinus < -14.0f;
    if (plusOutside || minusOutside) context->status = Failed;
    ReportMeasurement("Vm+", vmPlus, 11.0, 14.0, "V", !plusOutside);
    ReportMeasurement("Vm-", vmMinus, -14.0, -11.0, "V", !minusOutside);
    SetResultText(context, "");
    AppendResultFormat(context, "Vm+: %.03fV, ", static_cast<double>(vmPlus));
    AppendResultFormat(context, "Vm-: %.03fV", static_cast<double>(vmMinus));
    return context->status == Passed ? 0 : 1;
}

int32_t TemperatureSensor(TestContext* context) {
    context->status = Passed;
    int32_t handle = context->devices[0];
    WriteU16(handle, kRegInputSetup, 1);

    float tin = 0.0f;
    // Input 14 is configured with the longer settling value, but the result is read from the
    // device temperature register, not from a volts register.
    int32_t rc = ConfigureAnalogInput(handle, 14, 0, 8, kSingleEnded, 1000);
    if (rc == 0) rc = ReadFloatRegister(handle, kRegDeviceTemperature, &tin);
    if (rc != 0) return CommFailure(context, rc);
    SetResultText(context, "");
    AppendResultFormat(context, "Tin: %.02fK", static_cast<double>(tin));

    bool haveTex = false;
    float tex = 0.0f;
    if (context->runFlags & JigAttached) {
        float v = 0.0f;
        rc = MeasureInput(handle, 5, 0, kSingleEnded, 1000, &v);
        if (rc != 0) return CommFailure(context, rc);
        // The jig's sensor gives 10 mV per degree Fahrenheit.
        float fahrenheit = v * 100.0f;
        // For example, 0.77 V is 77 °F, which is 25 °C and so 298.15 K.
        float celsius = (fahrenheit - 32.0f) * 5.0f / 9.0f;
        tex = static_cast<float>(static_cast<double>(celsius) + 273.15);
        haveTex = true;
        AppendResultFormat(context, ", Tex: %.02fK", static_cast<double>(tex));
    }

    if (context->runFlags & CalibrationRun) {
        // A calibration run needs 290 to 308 K on both sensors and fails outside it; without the
        // jig there is no Tex, and only Tin is judged.
        const bool tinOutside = tin > 308.0f || tin < 290.0f;
        const bool texOutside = haveTex && (tex > 308.0f || tex < 290.0f);
        ReportMeasurement("Tin", tin, 290.0, 308.0, "K", !tinOutside);
        if (haveTex) ReportMeasurement("Tex", tex, 290.0, 308.0, "K", !texOutside);
        const char* format = nullptr;
        float value = 0.0f;
        // One message only: when both are outside, the internal sensor is the one named.
        if (tinOutside) {
            format = "Int Temp: %.02fK";
            value = tin;
        } else if (texOutside) {
            format = "Ext Temp: %.02fK";
            value = tex;
        }
        if (format != nullptr) {
            // Replaces the line built above, so a failure shows the offending value and the
            // required range.
            FailFormat(context, "", format, static_cast<double>(value));
            AppendResultFormat(context, ", %.02f to %.02f required", 290.0, 308.0);
        }
        // The verdict is in context->status; 0 is returned for a Failed one as well.
        return 0;
    }
    // Other runs accept a wider range, 280 to 315 K, and answer a miss with a Warning. Tex is then
    // only shown.
    const bool tinOutside = tin > 315.0f || tin < 280.0f;
    ReportMeasurement("Tin", tin, 280.0, 315.0, "K", !tinOutside);
    if (haveTex) ReportUnjudged("Tex", tex, "K");
    if (tinOutside) context->status = Warning;
    return 0;
}
