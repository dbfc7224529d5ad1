// A whole run of a suite of the module inside the test's process, as the bench benchmark runs
// one: the emulated unit plugged into the device library in-process (USB and its Ethernet
// address), the bench meter behind the serial opener, a line-recording stand-in for the test
// server on loopback, a virtual clock and a captured console. Everything the run puts out is
// kept: the console, every request frame the unit got, every byte the server got, and the
// tests' ends with the measurements the module reported (when a sink was set).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/demo/demo_folder.h"
#include "host/run/runner.h"

namespace measuretest {

struct SuiteRunOptions {
    int32_t suite = 2;
    uint32_t runFlags = 0;
    std::string scenario;  // the unit's scenario JSON
    bool sink = true;      // hand the module a measurement sink
    host::DemoSecrets secrets;
};

struct SuiteRunResult {
    std::string console;
    std::vector<std::vector<uint8_t>> frames;  // every request, in order, over USB and Ethernet
    std::string serverBytes;                   // what the stand-in server received
    std::vector<host::TestRecord> tests;       // as the host would record them
    std::string error;                         // the run could not be set up
};

SuiteRunResult RunSuiteInProcess(const SuiteRunOptions& options);

}  // namespace measuretest
