// corvane-sim: one emulated unit served over TCP and/or a USB bus directory until killed.
// Prints one line per endpoint ("tcp ADDR:PORT", "usb PATH") once it is listening.
#include <pthread.h>
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bench_clock.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "sim/meter/meter_leads.h"
#include "sim/meter/meter_setup.h"
#include "sim/unit/device.h"
#include "sim/wire/clock_coordinator.h"
#include "sim/wire/server.h"
#include "src/settings/setting_keys.h"
#include "src/settings/settings.h"

int main(int argc, char** argv) {
    CLI::App app{"Bench emulator of one Corvane unit"};
    app.set_version_flag("--version", "corvane-sim " STATION_VERSION);
    std::string model = sim::ModelName(sim::Model::M4);
    bool pro = false;
    std::string usbBus, tcp, scenarioPath, settingsPath, meterPty;
    std::vector<std::string> models;
    std::string modelHelp;
    for (const sim::ModelFacts& facts : sim::Models()) {
        modelHelp += (models.empty() ? "" : " or ") + std::string(facts.name);
        models.push_back(facts.name);
    }
    app.add_option("--model", model, modelHelp)->check(CLI::IsMember(models));
    app.add_flag("--pro", pro, "the Pro edition");
    app.add_option("--usb-bus", usbBus, "directory of the USB bus: the unit appears there as a socket file");
    app.add_option("--tcp", tcp,
                   "ADDR:PORT to listen on (port 0 takes a free one); with neither --tcp nor --usb-bus, "
                   "127.0.0.1:502 (Modbus TCP's port, which needs root) or 127.0.0.1:$CVM_TCP_PORT");
    app.add_option("--scenario", scenarioPath, "JSON file describing the unit");
    app.add_option("--settings", settingsPath, "station.toml with the flash keys");
    app.add_option("--meter-pty", meterPty,
                   "symlink to create to the bench meter's pseudo-terminal (the station's meter.port)");
    if (auto exitCode = platform::ParseCommandLine(app, argc, argv)) return *exitCode;

    std::string error;
    sim::Scenario scenario;
    if (!scenarioPath.empty()) {
        if (sim::LoadScenario(scenarioPath, &scenario, &error) != 0) {
            std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
            return 2;
        }
    }
    sim::Model chosen;
    if (app.count("--model") || scenarioPath.empty()) {
        sim::ParseModel(model, &chosen);
        if (scenarioPath.empty()) scenario = sim::DefaultScenario(chosen, pro);
        scenario.model = chosen;
    }
    if (pro) scenario.pro = true;

    if (settingsPath.empty()) settingsPath = station::SettingsPath();
    auto settings = std::make_unique<station::Settings>();
    if (station::Settings::LoadFile(settingsPath, settings.get(), &error) != 0) {
        if (app.count("--settings") || std::filesystem::exists(settingsPath)) {
            std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
            return 2;
        }
        std::fprintf(stderr,
                     "corvane-sim: no %s: every flash region stays locked; give the flash keys with --settings "
                     "FILE (or STATION_SETTINGS)\n",
                     settingsPath.c_str());
        settings.reset();
    } else {
        sim::FlashKeys keys;
        std::string missing = keys.LoadFrom(*settings);
        if (!missing.empty()) std::fprintf(stderr, "corvane-sim: no flash key for %s: locked\n", missing.c_str());
    }

    // An emulated bench may run faster than real time; the station shares its scale and origin.
    // On virtual time the emulator keeps the bench clock and the station processes share it.
    std::unique_ptr<platform::Clock> benchClock;
    sim::ClockCoordinator* coordinator = nullptr;
    bool onVirtualTime = false;
    if (settings && station::ClockModeIsVirtual(*settings, &onVirtualTime, &error) != 0) {
        std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
        return 2;
    }
    double scale = 1.0;
    if (onVirtualTime) {
        auto shared = std::make_unique<sim::ClockCoordinator>(sim::VirtualOrigin(sim::ScenarioSeed(scenario)));
        if (shared->Listen(platform::BenchClockPath(settingsPath), &error) != 0) {
            std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
            return 1;
        }
        coordinator = shared.get();
        benchClock = std::move(shared);
        platform::InstallClock(benchClock.get());
    } else if (settings && settings->Number("clock.scale", &scale, nullptr) == 0 && scale > 0.0 && scale != 1.0) {
        benchClock = platform::MakeBenchClock(scale);
        platform::InstallClock(benchClock.get());
    }

    // Signals are taken by sigwait below; every thread started from here on blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (sim::CheckCalibrationSections(scenario.features, &error) != 0) {
        std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
        return 2;
    }
    auto device = sim::Device::Build(scenario, std::move(settings), nullptr, &error);
    if (!device) {
        std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
        return 2;
    }
    sim::Server server(*device);
    if (tcp.empty() && usbBus.empty()) {
        const char* port = std::getenv("CVM_TCP_PORT");
        tcp = std::string("127.0.0.1:") + (port && *port ? port : "502");
    }
    if (!tcp.empty()) {
        std::string address;
        uint16_t port = 0;
        if (!sim::ParseTcpEndpoint(tcp, &address, &port)) {
            std::fprintf(stderr, "corvane-sim: --tcp wants ADDR:PORT with a dotted IPv4 address: %s\n", tcp.c_str());
            return 2;
        }
        if (server.ListenTcp(address, port, &error) != 0) {
            std::fprintf(stderr,
                         "corvane-sim: %s; pass --tcp HOST:PORT to listen elsewhere (ports from 1024 need no root, "
                         "0 takes a free one), or --usb-bus DIR to serve the unit on a USB bus folder only\n",
                         error.c_str());
            return 1;
        }
    }
    if (!usbBus.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(usbBus, ec);
        if (server.JoinUsbBus(usbBus, &error) != 0) {
            std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
            return 1;
        }
    }
    server.Start();
    sim::RunningMeter meter;
    if (!meterPty.empty() &&
        (sim::StartBenchMeter(meterPty, scenario.features, &device->Clock(), &meter, &error) != 0 ||
         sim::WireMeterLeads(*meter.bench, *device, &error) != 0)) {
        std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
        if (meter.pty) meter.pty->Stop();
        server.Stop();
        return 1;
    }
    if (!tcp.empty()) std::printf("tcp %s:%u\n", server.TcpAddress().c_str(), unsigned(server.TcpPort()));
    if (!usbBus.empty()) std::printf("usb %s\n", server.UsbPath().c_str());
    if (meter.pty) std::printf("meter %s\n", meter.pty->PortPath().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&signals, &signal);
    if (meter.pty) meter.pty->Stop();
    server.Stop();
    if (coordinator) coordinator->Stop();
    return 0;
}
