// The M4 suite's tests that talk to the test server.
#pragma once

#include <cstdint>
#include <string>

#include "src/module/test_module.h"

// Station identification sent by "Connect to DUZedu Server".
constexpr const char* kStationName = "ZORedoD4";
constexpr double kStationVersion = 0.65;
constexpr uint32_t kClientIdentifier = 0x00001702;

// Settings that locate the server and identify the station.
constexpr const char* kServerHostSetting = "server.host";
constexpr const char* kServerPortSetting = "server.port";
constexpr const char* kServerPasswordSetting = "server.password";
// Real seconds a look-up, a connect, a send or a reply of the link may take (10 when unset).
constexpr const char* kServerTimeoutSetting = "server.timeout_seconds";

struct ServerSettings {
    std::string host;
    uint16_t port = 5001;
    uint32_t password = 0;
    int32_t timeoutMs = 10000;
};

// Host, port (5001 when unset), password and time limit (10 s when unset) from the station's
// settings; false with a message that names keys, never values.
bool ReadServerSettings(ServerSettings* settings, std::string* error);

// "Connect to DUZedu Server": opens the link and keeps it in serverLink for the run. The module
// owns the link: the next connect closes and frees the one before (callers never free it).
int32_t ConnectToDuzeduServer(TestContext* context);
// "Report Calibraion": the 41 measured constants and the meter's identity.
int32_t ReportCalibration(TestContext* context);
// "Report Test Results": one line per test of the run, then the device handles are closed.
int32_t ReportTestResults(TestContext* context);
