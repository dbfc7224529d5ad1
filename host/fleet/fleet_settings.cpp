/*
 * Reads a station's fleet settings in steps that each either go on or end with a setup state. A
 * missing file, section or url means there is no fleet; any other failure makes the settings
 * invalid. The url is then judged by its scheme and host, a relative certificate path is resolved,
 * and the password is taken from another section of the same file. Values gather in a local object
 * and reach the caller only once every step has passed.
 */
#include "host/fleet/fleet_settings.h"

#include <arpa/inet.h>

#include <filesystem>

#include "src/server/server_tests.h"
#include "src/settings/setting_keys.h"
#include "src/settings/settings.h"

namespace host {

namespace {

// The host of "scheme://HOST[:PORT][/...]", brackets of an IPv6 address removed.
std::string HostOf(const std::string& rest) {
    // An IPv6 host has colons of its own, so the closing bracket ends it: in "[::1]:8443" close is
    // 4 and substr(1, 3) gives "::1". Without that bracket the host is empty and the url is
    // refused.
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        return close == std::string::npos ? std::string() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find_first_of(":/"));
}

bool IsLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool FleetUrlAllowed(const std::string& url, std::string* error) {
    const std::string https = "https://", http = "http://";
    bool secure = url.rfind(https, 0) == 0;
    if (!secure && url.rfind(http, 0) != 0) {
        *error = "[fleet] url must begin with https:// (or http:// to this machine's loopback address)";
        return false;
    }
    std::string host = HostOf(url.substr(secure ? https.size() : http.size()));
    if (host.empty()) {
        *error = "[fleet] url names no host";
        return false;
    }
    if (!secure && !IsLoopback(host)) {
        *error =
            "[fleet] url: plain http only to a loopback address; the records and the password go over TLS "
            "(https://) to any other";
        return false;
    }
    return true;
}

FleetSetup LoadFleetSettings(const std::string& path, FleetSettings* out, std::string* error) {
    station::Settings file;
    int32_t code = station::Settings::LoadFile(path, &file, error);
    if (code == station::kSettingsNoFile) return FleetSetup::NotConfigured;
    if (code != 0) return FleetSetup::Invalid;
    station::Settings fleet;
    code = file.Section("fleet", &fleet, error);
    if (code == station::kSettingsMissingKey) return FleetSetup::NotConfigured;
    if (code != 0) return FleetSetup::Invalid;
    FleetSettings read;
    code = station::ReadSetting(fleet, "fleet.url", &read.url, error);
    if (code == station::kSettingsMissingKey) return FleetSetup::NotConfigured;
    if (code != 0) return FleetSetup::Invalid;
    code = station::ReadSetting(fleet, "fleet.ca_certificate", &read.caCertificate, error);
    if (code != 0 && code != station::kSettingsMissingKey) return FleetSetup::Invalid;
    code = station::ReadSetting(fleet, "fleet.timeout_seconds", &read.timeoutSeconds, error);
    if (code != 0 && code != station::kSettingsMissingKey) return FleetSetup::Invalid;
    if (!FleetUrlAllowed(read.url, error)) return FleetSetup::Invalid;
    // A relative path is the settings file's neighbour, wherever the program runs.
    if (!read.caCertificate.empty() && read.caCertificate[0] != '/')
        read.caCertificate = (std::filesystem::path(path).parent_path() / read.caCertificate).string();
    // Read last, so that a station without a fleet is never called invalid for its password. Here
    // a missing key is an error, unlike the optional keys above.
    code = file.U32("server.password", &read.password, error);
    if (code != 0) {
        *error = file.Source() + ": [fleet] signs in with [server] password, which " +
                 (code == station::kSettingsMissingKey ? "is missing" : "must be an integer 0..0xFFFFFFFF");
        return FleetSetup::Invalid;
    }
    read.stationName = kStationName;
    *out = std::move(read);
    return FleetSetup::Configured;
}

}  // namespace host
