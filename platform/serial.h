// The serial port seam: a termios port at the meter's line settings, or a stand-in that a test
// installs. Reads never block; a write waits until the bytes are handed to the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// One open port. Every operation returns 0 or an errno value.
class SerialPort {
public:
    virtual ~SerialPort() = default;
    // Reads return at once with whatever bytes are already received.
    virtual int32_t SetNonBlockingReads() = 0;
    // 9600 baud, 8 data bits, no parity, two stop bits, raw bytes, no flow control,
    // DTR and RTS raised.
    virtual int32_t SetMeterLine() = 0;
    virtual int32_t Write(const void* data, size_t size, size_t* written) = 0;
    virtual int32_t Read(void* data, size_t size, size_t* received) = 0;
    // Received bytes waiting to be read.
    virtual int32_t Waiting(size_t* count) = 0;
};

// Opens an existing port by name for exclusive reading and writing: 0 and *port, or an errno value.
using SerialOpener = std::function<int32_t(const std::string& name, std::unique_ptr<SerialPort>* port)>;

int32_t OpenSerialPort(const std::string& name, std::unique_ptr<SerialPort>* port);
// Replaces the opener (tests); an empty function restores the termios one.
void InstallSerialOpener(SerialOpener opener);

// The termios port itself, for callers that need it without the seam.
int32_t OpenTermiosPort(const std::string& name, std::unique_ptr<SerialPort>* port);

}  // namespace platform
