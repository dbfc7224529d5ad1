#include "src/calibration/meter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "src/console/text_output.h"
#include "src/settings/settings.h"

namespace {

// DC volts at the range and resolution of the inputs' range, 100 power-line cycles, the slow
// detector, no automatic zero and no automatic input impedance. Code 3 shares code 2's range,
// the meter's smallest.
const char* const kRangeSetups[4] = {
    ":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
    ":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
    ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
};

constexpr int kIdentifyAttempts = 3;
constexpr size_t kMinIdentityLength = 10;

// One reading: the 15 characters of a field as a finite number and nothing else but blanks.
// A field the meter garbled is refused rather than taken as 0 V.
bool ParseField(const char* field, double* value) {
    char text[kMeterFieldBytes] = {};
    std::memcpy(text, field, kMeterFieldBytes - 1);
    char* end = nullptr;
    double parsed = std::strtod(text, &end);
    if (end == text || !std::isfinite(parsed)) return false;
    for (const char* p = end; p < text + kMeterFieldBytes - 1; ++p) {
        if (!std::isspace(static_cast<unsigned char>(*p))) return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

std::array<std::string, kMeterPortCount> MeterPortNames(std::string* error) {
    std::array<std::string, kMeterPortCount> names;
    std::string first;
    std::string message;
    if (station::SettingString("meter.port", &first, &message) != 0) {
        first.clear();
        if (error) *error = message;
    }
    names[0] = first;
    for (size_t i = 1; i < names.size(); ++i) names[i] = "/dev/ttyS" + std::to_string(i);
    return names;
}

Serial::~Serial() { Close(); }

void Serial::Close() { handle.reset(); }

Meter::Meter() = default;
Meter::~Meter() = default;

bool Meter::PortInvalid() const { return !serial || serial->Invalid(); }

void Meter::Send(const char* text) {
    if (!serial || !serial->handle) return;
    size_t written = 0;
    // Not checked: a lost command shows up as a missing reply.
    (void)serial->handle->Write(text, std::strlen(text), &written);
}

size_t Meter::ReadText(char* buffer, size_t size) {
    buffer[0] = '\0';
    if (!serial || !serial->handle || size < 2) return 0;
    size_t received = 0;
    if (serial->handle->Read(buffer, size - 1, &received) != 0) received = 0;
    buffer[received] = '\0';
    return received;
}

int32_t Meter::Connect() {
    if (serial && identified_) return 0;
    // A port left from a failed attempt is given up, so that a retry really tries again.
    serial.reset();
    identified_ = false;

    auto created = std::make_unique<Serial>();
    std::string error;
    const std::string name = MeterPortNames(&error)[0];
    if (name.empty()) {
        Print("ERROR: Could not open the meter port: %s\r\n", error.c_str());
        created->invalid = true;
        serial = std::move(created);
        return PortNotOpened;
    }
    int32_t openError = platform::OpenSerialPort(name, &created->handle);
    if (openError != 0) {
        Print("ERROR: Could not open ");
        Print("%s (char *)", name.c_str());
        Print(", %i\r\n", openError);
        created->handle.reset();
        created->invalid = true;
        serial = std::move(created);
        return PortNotOpened;
    }
    if (created->handle->SetNonBlockingReads() != 0) {
        created->Close();
        Print("ERROR: Could not set com port time-outs");
    }
    if (!created->handle || created->handle->SetMeterLine() != 0) {
        created->Close();
        Print("ERROR: Could not set com port parameters");
    }
    // A port closed above stays: every command below fails and the meter counts as silent.
    serial = std::move(created);

    for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
        Send("SYST:LOC\n");
        platform::SleepMs(500);
        Send("SYST:REM\n");
        platform::SleepMs(200);
        Send("*RST\n");
        platform::SleepMs(400);
        Send("*CLS\n");
        platform::SleepMs(500);
        Send("*IDN?\n");
        platform::SleepMs(500);
        ReadText(identity, sizeof identity);
        Send("CAL:STR?\n");
        platform::SleepMs(500);
        ReadText(calString, sizeof calString);
        if (std::strlen(identity) >= kMinIdentityLength) break;
    }
    numSamples = 1;
    configured = 0;
    if (std::strlen(identity) < kMinIdentityLength) return MeterNotIdentified;
    identified_ = true;
    return 0;
}

void Meter::Config(int32_t rangeCode) {
    if (PortInvalid()) return;
    // Only the four input ranges have a set-up; any other code leaves the meter as it was.
    if (rangeCode < 0 || rangeCode > 3) return;
    Send(kRangeSetups[rangeCode]);
    configured = 1;
}

void Meter::SetNumSamples(int32_t count) {
    if (PortInvalid()) return;
    if (configured == 0) {
        Print("Must config before setting number of samples");
        std::exit(1);
    }
    if (count > kMeterMaxSamples) {
        Print("From SetNumSamples: Meter class only built to handle %d samples at a time.\r\n", kMeterMaxSamples);
        count = kMeterMaxSamples;
    }
    // A measurement has at least one reading; a count below that would size reads negative.
    if (count < 1) count = 1;
    numSamples = count;
    char command[64];
    Format64(command, "Trig:Count %d\n", count);
    Send(command);
}

void Meter::Trigger() {
    triggerTime = platform::WallSeconds();
    if (PortInvalid()) return;
    Send("READ?\n");
    // Left-overs of an earlier measurement must not pass for this one's readings.
    ReadText(readBuffer, sizeof readBuffer);
    std::memset(readBuffer, 0, sizeof readBuffer);
    pending = 0;
    parsed = 0;
}

int32_t Meter::Poll(double* readings, int32_t* done) {
    if (platform::WallSeconds() - triggerTime > kMeterMeasureLimitSeconds) *done = 1;
    const size_t expected = static_cast<size_t>(kMeterFieldBytes) * static_cast<size_t>(numSamples);
    size_t waiting = 0;
    if (!PortInvalid() && serial->handle && serial->handle->Waiting(&waiting) != 0) waiting = 0;
    if (waiting < expected) return 0;
    if (PortInvalid()) return 0;
    const size_t received = ReadText(readBuffer, std::min(expected + 2, sizeof readBuffer));
    const size_t fields = std::min(received / kMeterFieldBytes, static_cast<size_t>(numSamples));
    parsed = 0;
    for (size_t i = 0; i < fields; ++i) {
        double value = 0.0;
        if (!ParseField(readBuffer + i * kMeterFieldBytes, &value)) continue;
        readings[i] = value;
        ++parsed;
    }
    pending = static_cast<int32_t>(received);
    *done = 1;
    return 0;
}

void Meter::Disconnect() {
    if (PortInvalid()) return;
    Send("SYST:LOC\n");
    serial.reset();
    identified_ = false;
}
