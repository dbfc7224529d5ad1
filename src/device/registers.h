// The unit's register numbers as the module uses them. A width in brackets is the number of
// 16-bit registers the value spans; "+ 2n" and "+ n" run over the inputs, lines or ports.
#pragma once

#include <cstdint>

// Analog inputs and outputs.
constexpr int32_t kRegAinVolts = 0;               // float32 [2] at 2n: calibrated reading of AIN n
constexpr int32_t kRegDac0Volts = 1000;           // float32 [2]: DAC0 output, volts
constexpr int32_t kRegDac1Volts = 1002;           // float32 [2]: DAC1 output, volts
constexpr int32_t kRegAinRange = 40000;           // float32 [2] at + 2n: upper limit of AIN n's range
constexpr int32_t kRegAinNegative = 41000;        // uint16 at + n: AIN n's negative channel (199 single-ended)
constexpr int32_t kRegAinResolution = 41500;      // uint16 at + n: AIN n's resolution index
constexpr int32_t kRegAinSettling = 42000;        // float32 [2] at + 2n: AIN n's settling, µs
constexpr int32_t kRegAinRaw = 50000;             // uint32 [2] at + 2n: AIN n's raw conversion result
constexpr int32_t kRegChainRaw = 50016;           // uint32 [2]: AIN8's raw result, the jig chain's input
constexpr int32_t kRegNoiseRaw = 50030;           // uint32 [2]: AIN15's raw result, the noise input
constexpr int32_t kRegDac0Code = 51000;           // uint32 [2]: DAC0 output code
constexpr int32_t kRegDac1Code = 51002;           // uint32 [2]: DAC1 output code
constexpr int32_t kRegInputSetup = 48005;         // uint16: 1 puts the inputs into their working set-up
constexpr int32_t kRegM5RangeSetup = 43712;       // float32 [2]: written 100.0 as each M5 range starts
constexpr int32_t kRegDeviceTemperature = 60052;  // float32 [2]: the unit's own sensor, kelvin

// Digital lines: ports FIO, EIO, CIO, MIO are n = 0..3.
constexpr int32_t kRegDioLine = 2000;         // uint16 at + n: the single line DIO n
constexpr int32_t kRegJigChainSelect = 2005;  // uint16: DIO5, the jig's chain: 1 direct, 0 attenuated
constexpr int32_t kRegPortState = 2500;       // uint16 at + n: port n's line states; FIO's low 5 bits the jig code
constexpr int32_t kRegPortDirection = 2600;   // uint16 at + n: port n's directions (bit set = output)
constexpr int32_t kRegPortMask = 2700;        // uint16 at + n: port n's write mask (bit set = left alone)

// The jig: its memory on the unit's bus, its programmable source.
constexpr int32_t kRegBusSetup = 5100;      // [11] raw: bus transaction set-up; the last starts it
constexpr int32_t kRegBusReceive = 5160;    // [16] raw: the bytes the transaction received
constexpr int32_t kRegSourceDrive = 30014;  // float32 [2]: the jig's programmable source, volts

// Start-up, streaming and Ethernet.
constexpr int32_t kRegStreamSetup = 4008;        // float32 [2]: written 10.0 before a stream starts
constexpr int32_t kRegStreamEnable = 4990;       // uint32 [2]: written 0 on open
constexpr int32_t kRegEthernetApply = 48003;     // uint16: 0 holds, 1 applies the Ethernet settings
constexpr int32_t kRegOpenClear = 48004;         // uint16: written 0 on open
constexpr int32_t kRegOpenReady = 43990;         // uint16: written 1 on open, after the wait
constexpr int32_t kRegStartupFactory = 49000;    // uint32 [2]: 1 while the start-up settings are the factory's
constexpr int32_t kRegStartupRestore = 49004;    // uint32 [2]: the factory-settings key restores them
constexpr int32_t kRegIpAddress = 49100;         // uint32 [2]: current IP address, most significant byte first
constexpr int32_t kRegEthernetSettings = 49160;  // uint16 × 5: DHCP choice, then four fixed settings
constexpr int32_t kRegLinkCheck = 49600;         // uint32 [2]: 11 over a working TCP link
constexpr int32_t kRegUsbPacketSize = 49900;     // uint16: the USB packet size

// Identity and versions.
constexpr int32_t kRegProductId = 60000;          // 32-bit [2], taken as float32: 7 M4, 8 M5
constexpr int32_t kRegHardwareVersion = 60002;    // float32 [2]
constexpr int32_t kRegFirmwareVersion = 60004;    // float32 [2]
constexpr int32_t kRegBootloaderVersion = 60006;  // float32 [2]
constexpr int32_t kRegInstalledHardware = 60010;  // uint32 [2]: bit 0 Pro, bit 1 option 1, bit 3 SD card
constexpr int32_t kRegMacAddress = 60020;         // [4] raw: two zero bytes, then the MAC
constexpr int32_t kRegSerialNumber = 60028;       // uint32 [2]: the serial number the unit reports
constexpr int32_t kRegFlashChip = 60040;          // uint32 [2]: flash chip id, 0 when it did not identify
constexpr int32_t kRegDiagnosticCode = 60090;     // uint16: self diagnostic, 0 no problem
constexpr int32_t kRegFlashFlags = 60100;         // uint32 [2]: bit 0x40 unknown flash chip
constexpr int32_t kRegDeviceName = 60500;         // [20] raw: the unit's name, zero-terminated

// Clock, reset, restart.
constexpr int32_t kRegClock = 61500;      // uint32 [2]: real-time clock, seconds
constexpr int32_t kRegClockSet = 61504;   // uint32 [2]: seconds written set the clock
constexpr int32_t kRegSoftReset = 61994;  // uint32 [2]: 0 resets the unit
constexpr int32_t kRegRestart = 61996;    // uint32 [2]: the restart command starts the new image

// Flash: every operation carries the region's key ahead of it in the same batch.
constexpr int32_t kRegFlashKey = 61800;          // uint32 [2]: the region's key
constexpr int32_t kRegFlashReadPointer = 61810;  // uint32 [2]: byte address of the next read
constexpr int32_t kRegFlashReadWindow = 61812;   // [16] raw: 32 bytes from the read pointer
constexpr int32_t kRegFlashErase = 61820;        // uint32 [2]: address of the 4096-byte page to erase
constexpr int32_t kRegFlashWrite = 61830;        // raw [2 + n/2]: write address, then the bytes
