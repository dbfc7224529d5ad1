// A production lot calibrated on the emulated bench: for each unit an M4 of the lot (spread,
// and a drift when asked) on its jig with the bench meter, in virtual time, inside this process;
// the module's own tests connect to a running test server, take a serial number and a MAC
// address from it, calibrate, check the accuracy and report as a station does. A unit whose
// calibration fails stops its run there and reports nothing, as on a real station. With
// --records, every unit's run is recorded as a station records it (each test with the values it
// judged), whatever its end, and with --upload sent to the fleet server as the station's upload
// does; the runs are an hour apart, the last an hour ago.
//
//   dashboard_lot_bench --port P --password HEX --units N [--seed S] [--first-unit K]
//                       [--drift VALUE:PER_UNIT:FROM_UNIT] [--plain-every M] [--dir DIR]
//                       [--records DIR [--upload URL --ca-certificate PEM --station NAME]]
//
// Prints one line per unit and last "units N calibrated C failed F".
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cvm/cvm.h"
#include "host/fleet/fleet_settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "sim/meter/bench_meter.h"
#include "sim/meter/meter_leads.h"
#include "sim/physics/jig.h"
#include "sim/unit/device.h"
#include "sim/unit/scenario.h"
#include "sim/wire/in_process.h"
#include "src/calibration/accuracy.h"
#include "src/calibration/cal_table.h"
#include "src/calibration/m4_calibration.h"
#include "src/m4tests/supply_checks.h"
#include "src/module/measurements.h"
#include "src/server/server_link.h"
#include "src/server/server_tests.h"
#include "src/settings/settings.h"
#include "test/dashboard/lot/lot_records.h"

namespace {

constexpr uint32_t kCalibrationKey = 0x5AC0FFEE;

struct Step {
    const char* name;
    int32_t (*run)(TestContext*);
};

// The host's result line: name, status word, result text.
std::string ResultLine(const char* name, int32_t status, const char* text) {
    const char* word = status == Passed    ? "Passed"
                       : status == Warning ? "Warning"
                       : status == Finding ? "Finding"
                                           : "Failed";
    std::string line = std::string(name) + " " + word;
    if (*text) line += std::string(" ") + text;
    for (char& c : line) {
        if (c == ';' || c == '{' || c == '}' || c == '\r' || c == '\n') c = ' ';
    }
    return line;
}

// The serial and MAC through the link, as the Serial Number and Ethernet MAC tests ask for them.
int32_t AskSerialAndMac(TestContext* c) {
    uint64_t serial = 0, mac = 0;
    int32_t e = RequestSerial(c->serverLink, &serial);
    if (e == 0) e = RequestMac(c->serverLink, &mac);
    c->status = e == 0 ? Passed : Failed;
    if (e == 0)
        std::snprintf(c->resultText, sizeof c->resultText, "Serial Number: %llu",
                      static_cast<unsigned long long>(serial));
    else std::snprintf(c->resultText, sizeof c->resultText, "Comm Error: (%d)", e);
    c->serialNumber = serial;
    return e == 0 ? 0 : 1;
}

// The values the running test judges, into its record.
void Collect(void* user, const char* name, double value, double low, double high, const char* unit, int32_t outcome) {
    static_cast<std::vector<host::Measurement>*>(user)->push_back({name, value, low, high, unit, outcome});
}

const char* StatusWord(int32_t status) {
    return status == Passed ? "Passed" : status == Warning ? "Warning" : status == Finding ? "Finding" : "Failed";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"calibrates a lot of emulated units and reports them to a test server"};
    int port = 0, units = 0, firstUnit = 0, plainEvery = 0;
    uint64_t seed = 1;
    std::string password, drift, dir, records, uploadUrl, caCertificate, stationName;
    app.add_option("--port", port, "the test server's port on 127.0.0.1")->required();
    app.add_option("--password", password, "the station's password, hexadecimal")->required();
    app.add_option("--units", units, "units in the lot")->required();
    app.add_option("--first-unit", firstUnit, "number of the first unit");
    app.add_option("--seed", seed, "the lot's seed");
    app.add_option("--drift", drift, "VALUE:PER_UNIT:FROM_UNIT, e.g. i200_a:2e-7:30");
    app.add_option("--plain-every", plainEvery, "every M-th unit is not the Pro edition (0: all Pro)");
    app.add_option("--dir", dir, "working folder (default: a new one under /tmp)");
    app.add_option("--records", records, "record every run into this folder");
    app.add_option("--upload", uploadUrl, "upload every record to the fleet server at this URL");
    app.add_option("--ca-certificate", caCertificate, "the fleet server's certificate (PEM) to check it by");
    app.add_option("--station", stationName, "the station's name the upload signs in with");
    CLI11_PARSE(app, argc, argv);

    nlohmann::json lot = {{"seed", seed}};
    if (!drift.empty()) {
        size_t a = drift.find(':'), b = drift.rfind(':');
        if (a == std::string::npos || a == b) {
            std::fprintf(stderr, "--drift takes VALUE:PER_UNIT:FROM_UNIT\n");
            return 2;
        }
        lot["drift"] = {{"value", drift.substr(0, a)},
                        {"per_unit", std::stod(drift.substr(a + 1, b - a - 1))},
                        {"from_unit", std::stoi(drift.substr(b + 1))}};
    }
    if (dir.empty()) {
        char pattern[] = "/tmp/lot-bench-XXXXXX";
        if (!mkdtemp(pattern)) return 2;
        dir = pattern;
    }
    std::filesystem::create_directories(dir + "/usb");
    ::setenv("CVM_USB_BUS", (dir + "/usb").c_str(), 1);
    std::ofstream(dir + "/station.toml") << "[server]\nhost = \"127.0.0.1\"\nport = " << port << "\npassword = 0x"
                                         << password << "\n\n[meter]\nport = \"bench-meter\"\n\n[flash_keys]\n"
                                         << "calibration = " << kCalibrationKey << "\n";
    ::setenv("STATION_SETTINGS", (dir + "/station.toml").c_str(), 1);
    host::FleetSettings fleet{uploadUrl, caCertificate, 10, stationName,
                              static_cast<uint32_t>(std::strtoul(password.c_str(), nullptr, 16))};
    if (!records.empty()) std::filesystem::create_directories(records);
    const double lastStart = static_cast<double>(::time(nullptr)) - 3600.0;
    station::ResetProcessSettings();

    platform::VirtualClock clock;
    platform::CapturedConsole console;
    platform::InstallClock(&clock);
    platform::InstallConsole(&console);
    auto meter = std::make_shared<sim::BenchMeter>();
    platform::InstallSerialOpener([meter](const std::string&, std::unique_ptr<platform::SerialPort>* p) {
        *p = meter->OpenPort();
        return 0;
    });

    const Step steps[] = {{"Connect to DUZedu Server", ConnectToDuzeduServer},
                          {"Serial Number", AskSerialAndMac},
                          {"Vs and Current", VsAndCurrent},
                          {"Calibrate", Calibrate},
                          {"Test AIn Accuracy", TestAInAccuracy},
                          {"Report Calibraion", ReportCalibration}};
    int calibrated = 0, failed = 0;
    for (int k = firstUnit; k < firstUnit + units; ++k) {
        bool pro = plainEvery <= 0 || k % plainEvery != plainEvery - 1;
        sim::Scenario scenario = sim::DefaultScenario(sim::Model::M4, pro);
        lot["unit"] = k;
        scenario.features["bench"] = {{"lot", lot}};
        sim::FlashKeys keys;
        keys.Set(sim::FlashKeyName::Calibration, kCalibrationKey);
        std::string error;
        auto device = sim::Device::Build(scenario, keys, &clock, &error);
        if (!device) {
            std::fprintf(stderr, "unit %d: %s\n", k, error.c_str());
            return 2;
        }
        auto plug = std::make_unique<sim::InProcessPort>(*device);
        plug->Plug(CVM_ctUSB, device->BusName());
        meter->SetSource(sim::MeterLeads(*device));

        TestContext context{};
        CVM_Open(CVM_dtM4, CVM_ctUSB, CVM_idANY, &context.devices[0]);
        context.devices[1] = context.devices[0];
        context.isPro = pro ? 1 : 0;
        context.runFlags = FullSet | JigAttached | UseServer | CalibrationRun;
        for (int i = 0; i < 6; ++i) context.jigValues[i] = sim::kDefaultJigValues[i];
        std::memset(Calibration().measured, 0, sizeof Calibration().measured);

        std::vector<std::string> lines;
        lines.reserve(8);
        std::vector<lot::LotTest> ran;
        bool stopped = false;
        for (const Step& s : steps) {
            context.status = NotRun;
            context.resultText[0] = '\0';
            lot::LotTest test{s.name, "", "", 0.0, {}};
            SetSink(Collect, &test.measurements);
            const double began = clock.Now();
            int32_t rc = s.run(&context);
            SetSink(nullptr, nullptr);
            test.status = StatusWord(context.status);
            test.resultText = context.resultText;
            test.seconds = clock.Now() - began;
            ran.push_back(std::move(test));
            lines.push_back(ResultLine(s.name, context.status, context.resultText));
            context.resultLines[lines.size() - 1] = lines.back().c_str();
            context.resultLines[lines.size()] = nullptr;
            if (rc != 0) {
                stopped = true;
                break;
            }
        }
        if (!stopped) {
            // The report leaves out itself and, in a calibration run, the calibration log.
            context.testCount = static_cast<int32_t>(lines.size()) + 2;
            stopped = ReportTestResults(&context) != 0;
        } else if (context.devices[0] != 0) {
            CVM_Close(context.devices[0]);
        }
        CloseServerLink(context.serverLink);  // the module frees it at the next connect
        if (!records.empty()) {
            const double start = lastStart - 3600.0 * (firstUnit + units - 1 - k);
            double end = start;
            for (const lot::LotTest& t : ran) end += t.seconds;
            if (!lot::KeepRecord(records, uploadUrl.empty() ? nullptr : &fleet, context.serialNumber, start,
                                 lot::LotRecord(context.serialNumber, stopped, context.runFlags, start, end, ran),
                                 &error)) {
                std::fprintf(stderr, "unit %d: %s\n", k, error.c_str());
                return 1;
            }
        }
        std::printf("unit %d serial %llu %s: %s\n", k, static_cast<unsigned long long>(context.serialNumber),
                    stopped ? "stopped" : "reported", lines.back().c_str());
        (stopped ? failed : calibrated)++;
        plug->Unplug();
    }
    std::printf("units %d calibrated %d failed %d\n", units, calibrated, failed);
    platform::InstallSerialOpener({});
    platform::InstallConsole(nullptr);
    platform::InstallClock(nullptr);
    return 0;
}
