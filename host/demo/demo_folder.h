// The working folder of an emulated bench: settings with fresh keys, station files, images.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct DemoSecrets {
    uint32_t password = 0;
    uint32_t restartCommand = 0;
    uint32_t factorySettingsKey = 0;
    uint32_t flashKeys[11] = {};
};

// The time scale that puts an emulated bench on virtual time ([clock] mode = "virtual"): bench
// time moves when every party waits, at whatever pace the machine allows.
constexpr double kVirtualTime = 0.0;

struct DemoFolderOptions {
    std::string dir;
    double timeScale = 1.0;  // bench seconds per real second; kVirtualTime: on virtual time
    std::string serverHost = "127.0.0.1";
    int serverPort = 5001;
    std::string meterPort;  // the meter's pseudo-terminal link
    std::string ethernetIp = "127.0.0.2";
    bool serialFile = false;  // also write a fixed serial and MAC file
    uint64_t serial = 470010002;
    std::string fleetUrl;  // [fleet] url: every record also goes there; empty: none
};

// The flash key names of station.toml, in DemoSecrets order.
extern const char* const kFlashKeyNames[11];

// Fresh random secrets: every key and the password differ from run to run.
DemoSecrets NewSecrets();

// station.toml text for the options and secrets.
std::string StationSettingsText(const DemoFolderOptions& options, const DemoSecrets& secrets);

// An image file: 128-byte header ("CVFX", type, version, byte count) and `pages` pages of data.
std::string ImageFileBytes(uint32_t imageType, float version, uint32_t pages, uint8_t seed);

// Writes station.toml, ZORedoD4.cfg, ZORedoD4_SN.cfg when asked, an M4 recovery image and a
// packed web pages file into options.dir. False with a message.
bool WriteDemoFolder(const DemoFolderOptions& options, const DemoSecrets& secrets, std::string* error);

}  // namespace host
