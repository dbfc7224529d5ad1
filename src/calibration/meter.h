// The link to the bench multimeter (HP 34401A) on the station's serial port: identify it, pick a
// DC-voltage range, set the readings per measurement, trigger, collect, hand back to local.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial.h"

// Connect's codes besides 0.
constexpr int32_t MeterNotIdentified = 10000;
constexpr int32_t PortNotOpened = 10001;

// Readings one measurement can deliver.
constexpr int32_t kMeterMaxSamples = 64;
// A measurement whose readings have not all arrived after this many whole seconds is over.
constexpr int64_t kMeterMeasureLimitSeconds = 20;
// Bytes of one reading: 15 characters of the number and a separator.
constexpr int32_t kMeterFieldBytes = 16;

// The station's eight port names; the first is meter.port of the station settings (empty when
// the setting cannot be read, with the reason in *error), the others the next serial devices.
constexpr int kMeterPortCount = 8;
std::array<std::string, kMeterPortCount> MeterPortNames(std::string* error);

// The open port. Its handle is null once closed; `invalid` marks a port that could not be opened.
class Serial {
public:
    virtual ~Serial();
    void Close();
    bool Invalid() const { return invalid; }

    std::unique_ptr<platform::SerialPort> handle;
    bool invalid = false;
};

class Meter {
public:
    Meter();
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // 0 when the meter answered, MeterNotIdentified when the port opened but no usable
    // identification came back, PortNotOpened when the port could not be opened.
    int32_t Connect();
    // Range code 0..3 of the analog inputs (±10 V, ±1 V, ±0.1 V, ±0.01 V).
    void Config(int32_t rangeCode);
    void SetNumSamples(int32_t count);
    void Trigger();
    // Fills readings (room for numSamples values) and sets *done once the measurement is
    // complete or its time is up. Never blocks; always 0. `parsed` tells how many readings
    // arrived and parsed; the others keep their old values.
    int32_t Poll(double* readings, int32_t* done);
    void Disconnect();

    std::unique_ptr<Serial> serial;
    int64_t triggerTime = 0;
    int32_t numSamples = 1;
    char identity[200] = {};
    char calString[200] = {};
    char readBuffer[2048] = {};
    int32_t pending = 0;
    uint8_t configured = 0;
    // Readings of the current measurement that arrived and parsed (0 until Poll has read).
    int32_t parsed = 0;

private:
    bool PortInvalid() const;
    void Send(const char* text);
    // Reads what is waiting, at most size - 1 bytes, and terminates it; 0 bytes on failure.
    size_t ReadText(char* buffer, size_t size);

    bool identified_ = false;
};
