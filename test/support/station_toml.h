// The station.toml the tests write: one builder with the values the tests share, and setters for
// what a test changes. Tests of the settings reader itself keep their literal texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace support {

// What the default text holds.
constexpr const char* kServerHost = "127.0.0.1";
constexpr int kServerPort = 5001;
constexpr uint32_t kServerPassword = 0xA1B2C3D4;
constexpr uint32_t kRestartCommand = 0x5A5A0001;
constexpr uint32_t kFactorySettingsKey = 0x4E3D2C1B;
constexpr uint32_t kImageAKey = 0x1A000001;
constexpr uint32_t kInfoAKey = 0x1A000002;
constexpr uint32_t kImageBKey = 0x1B000001;
constexpr uint32_t kInfoBKey = 0x1B000002;
constexpr uint32_t kImageCKey = 0x1C000001;
constexpr uint32_t kInfoCKey = 0x1C000002;
constexpr uint32_t kWebPagesKey = 0x57EB0001;
constexpr uint32_t kCalibrationKey = 0x5AC0FFEE;
constexpr uint32_t kIdentityKey = 0x1D000002;
constexpr uint32_t kManufacturingKey = 0x3A000003;
constexpr uint32_t kCalibrationLogKey = 0x10600004;

class StationToml {
public:
    // [server] host, port, password; [device] restart_command, factory_settings_key; and every
    // key of [flash_keys].
    StationToml();
    // No table at all.
    static StationToml Empty();

    // A key is "table.name". A new key goes at the end of its table, a new table at the end.
    StationToml& SetRaw(const std::string& key, const std::string& value);  // as TOML writes it
    StationToml& SetString(const std::string& key, const std::string& value);
    StationToml& SetInt(const std::string& key, int64_t value);
    StationToml& SetHex(const std::string& key, uint32_t value);  // 0x%08X
    StationToml& SetFloat(const std::string& key, double value);
    StationToml& Remove(const std::string& key);
    // Text that follows the tables as it is (whole tables: TOML keeps the last table open).
    StationToml& Append(const std::string& text);

    StationToml& Server(const std::string& host, int port);
    StationToml& MeterPort(const std::string& port);
    StationToml& ClockScale(double scale);
    StationToml& FlashKey(const std::string& name, uint32_t key);

    std::string Text() const;
    operator std::string() const { return Text(); }

private:
    struct Table {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::vector<Table> tables_;
    std::string tail_;
};

}  // namespace support
