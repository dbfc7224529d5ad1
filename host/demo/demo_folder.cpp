/*
 * Builds what an emulated bench's folder holds and writes it to disk. NewSecrets draws the keys,
 * StationSettingsText renders them and the options as TOML, and WriteDemoFolder puts that beside
 * the station files, a synthetic recovery image and filler web pages. The caller keeps the
 * secrets, since the test server must be given the same password that lands in station.toml.
 */
#include "host/demo/demo_folder.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "host/common/durable_file.h"

namespace host {

// StationSettingsText pairs these with flashKeys by index, so order and count must match
// DemoSecrets; swapping two names here would swap their keys in the settings.
const char* const kFlashKeyNames[11] = {"image_a",  "info_a",        "image_b",        "info_b",
                                        "image_c",  "info_c",        "web_pages",      "calibration",
                                        "identity", "manufacturing", "calibration_log"};

DemoSecrets NewSecrets() {
    std::random_device random;
    // Both bounds are inclusive, so neither 0 nor 0xFFFFFFFF is ever drawn.
    std::uniform_int_distribution<uint32_t> any(1, 0xFFFFFFFEu);
    DemoSecrets s;
    s.password = any(random);
    s.restartCommand = any(random);
    s.factorySettingsKey = any(random);
    for (uint32_t& key : s.flashKeys) key = any(random);
    return s;
}

namespace {
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}
}  // namespace

std::string StationSettingsText(const DemoFolderOptions& o, const DemoSecrets& s) {
    std::string t;
    t += "# Emulated bench; keys and password are fresh for this folder.\n";
    t += "[server]\nhost = \"" + o.serverHost + "\"\nport = " + std::to_string(o.serverPort) +
         "\npassword = " + Hex(s.password) + "\n\n";
    t += "[meter]\nport = \"" + o.meterPort + "\"\n\n";
    t += "[device]\nrestart_command = " + Hex(s.restartCommand) +
         "\nfactory_settings_key = " + Hex(s.factorySettingsKey) + "\n\n";
    t += "[flash_keys]\n";
    for (int k = 0; k < 11; ++k) t += std::string(kFlashKeyNames[k]) + " = " + Hex(s.flashKeys[k]) + "\n";
    if (!o.fleetUrl.empty()) t += "\n[fleet]\nurl = \"" + o.fleetUrl + "\"\n";
    if (o.timeScale == kVirtualTime) {
        t += "\n[clock]\nmode = \"virtual\"\n";
        return t;
    }
    char scale[64];
    std::snprintf(scale, sizeof scale, "%.6g", o.timeScale);
    // A scale of 20 prints without a point and becomes 20.0, so TOML reads a float and not an
    // integer; 2.5 stays as it is.
    t += std::string("\n[clock]\nscale = ") + scale + (std::strchr(scale, '.') ? "" : ".0") + "\n";
    return t;
}

// Header numbers are big-endian and header bytes not set here stay zero. For 4 pages the count at
// offset 24 is 16384, and the whole file is 16512 bytes with its header.
std::string ImageFileBytes(uint32_t imageType, float version, uint32_t pages, uint8_t seed) {
    uint32_t bytes = pages * 4096u;
    std::string data(128 + bytes, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        data[at] = static_cast<char>(v >> 24);
        data[at + 1] = static_cast<char>(v >> 16);
        data[at + 2] = static_cast<char>(v >> 8);
        data[at + 3] = static_cast<char>(v);
    };
    std::memcpy(data.data(), "CVFX", 4);
    put32(4, imageType);
    uint32_t bits;
    std::memcpy(&bits, &version, 4);
    put32(8, bits);
    put32(24, bytes);
    // 31 is odd, so the pattern runs through all 256 byte values before it repeats; seed 7 begins
    // 7, 38, 69.
    for (uint32_t i = 0; i < bytes; ++i) data[128 + i] = static_cast<char>((i * 31u + seed) & 0xFF);
    return data;
}

bool WriteDemoFolder(const DemoFolderOptions& o, const DemoSecrets& s, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(o.dir, ec);
    if (ec) {
        *error = "cannot create " + o.dir + ": " + ec.message();
        return false;
    }
    std::string cfg =
        "SSID:bench\nPASS:bench-wireless\nWireless_IP:0.0.0.0\nWireless_SubNet:255.255.255.0\n"
        "Wireless_Gateway:0.0.0.0\nWireless_DHCP:1\nEthernet_IP:" +
        o.ethernetIp + "\nEthernet_DHCP:0\n";
    // The settings hold the server password and every flash key.
    if (!WriteFileWhole(o.dir + "/station.toml", StationSettingsText(o, s), error, true)) return false;
    if (!WriteFileWhole(o.dir + "/ZORedoD4.cfg", cfg, error)) return false;
    if (o.serialFile) {
        char sn[256];
        std::snprintf(sn, sizeof sn, "Serial:%llX\nMAC_L:87002100\nMAC_H:902E\nAuthCode_L:0\nAuthCode_H:0\n",
                      static_cast<unsigned long long>(o.serial));
        if (!WriteFileWhole(o.dir + "/ZORedoD4_SN.cfg", sn, error)) return false;
    }
    // A recovery image for the recovery area (no restart), version 0.6606 as its name says.
    if (!WriteFileWhole(o.dir + "/M4recovery_006606.bin", ImageFileBytes(100004021, 0.6606f, 4, 7), error))
        return false;
    std::string pages(10000, '\0');
    // The literal has 19 characters, so the modulus leaves out its terminating zero; 10000 bytes
    // hold 526 copies and the first 6 characters of another.
    for (size_t i = 0; i < pages.size(); ++i) pages[i] = static_cast<char>("<html>bench</html>\n"[i % 19]);
    return WriteFileWhole(o.dir + "/PackedWebPages.bin", pages, error);
}

}  // namespace host
