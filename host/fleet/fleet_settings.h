// Where a station's records go beyond its own disk: [fleet] of the station.toml its runs read
// (the fixture's), and the credential it signs in with there, the one the line protocol uses.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct FleetSettings {
    std::string url;            // [fleet] url: https://HOST[:PORT], or http:// to a loopback address
    std::string caCertificate;  // [fleet] ca_certificate: PEM file of the CAs the server's certificate is checked by
    double timeoutSeconds = 5;  // [fleet] timeout_seconds: one upload's limit
    std::string stationName;    // the station's name in the server's stations file
    uint32_t password = 0;      // [server] password
};

enum class FleetSetup {
    Configured,     // *out holds it
    NotConfigured,  // no [fleet] url: records stay on the station
    Invalid,        // a message says which key is wrong, never a value
};

// Reads [fleet] (and [server] password) from the settings file at path.
FleetSetup LoadFleetSettings(const std::string& path, FleetSettings* out, std::string* error);

// Whether the url may be used: https, or http to a loopback address (127.0.0.0/8, ::1,
// localhost). False with a message.
bool FleetUrlAllowed(const std::string& url, std::string* error);

}  // namespace host
