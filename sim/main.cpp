// corvane-sim: one emulated unit served over TCP and/or a USB bus directory until killed.
// Prints one line per endpoint ("tcp ADDR:PORT", "usb PATH") once it is listening.
#include <pthread.h>
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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

namespace {

// The two Given flags record whether an option was typed, which the values alone cannot show:
// model already holds the default, so naming that same model and naming none look alike.
// ChooseScenario and LoadStationSettings treat the two cases differently.
struct Arguments {
    std::string model = sim::ModelName(sim::Model::M4);
    bool modelGiven = false;
    bool pro = false;
    std::string usbBus, tcp, scenarioPath, settingsPath, meterPty;
    bool settingsGiven = false;
};

// The command line; an exit code when it is one to end at (--help, --version, a usage error).
std::optional<int> ParseArguments(int argc, char** argv, Arguments* a) {
    CLI::App app{"Bench emulator of one Corvane unit"};
    app.set_version_flag("--version", "corvane-sim " STATION_VERSION);
    std::vector<std::string> models;
    std::string modelHelp;
    for (const sim::ModelFacts& facts : sim::Models()) {
        modelHelp += (models.empty() ? "" : " or ") + std::string(facts.name);
        models.push_back(facts.name);
    }
    // IsMember limits the value to the names sim::Models() lists, and ChooseScenario relies on
    // that when it passes the name to ParseModel without a check.
    app.add_option("--model", a->model, modelHelp)->check(CLI::IsMember(models));
    app.add_flag("--pro", a->pro, "the Pro edition");
    app.add_option("--usb-bus", a->usbBus, "directory of the USB bus: the unit appears there as a socket file");
    app.add_option("--tcp", a->tcp,
                   "ADDR:PORT to listen on (port 0 takes a free one); with neither --tcp nor --usb-bus, "
                   "127.0.0.1:502 (Modbus TCP's port, which needs root) or 127.0.0.1:$CVM_TCP_PORT");
    app.add_option("--scenario", a->scenarioPath, "JSON file describing the unit");
    app.add_option("--settings", a->settingsPath, "station.toml with the flash keys");
    app.add_option("--meter-pty", a->meterPty,
                   "symlink to create to the bench meter's pseudo-terminal (the station's meter.port)");
    if (auto exitCode = platform::ParseCommandLine(app, argc, argv)) return exitCode;
    a->modelGiven = app.count("--model") > 0;
    a->settingsGiven = app.count("--settings") > 0;
    return std::nullopt;
}

// The unit: the scenario file's, with the command line's model and edition over it.
bool ChooseScenario(const Arguments& a, sim::Scenario* scenario, std::string* error) {
    if (!a.scenarioPath.empty() && sim::LoadScenario(a.scenarioPath, scenario, error) != 0) return false;
    // Three cases: with no file, the whole unit comes from DefaultScenario for the chosen model;
    // with a file and --model, only the model field is replaced and the rest of the file stands;
    // with a file alone, this block is skipped and the file's model is kept.
    if (a.modelGiven || a.scenarioPath.empty()) {
        sim::Model chosen;
        sim::ParseModel(a.model, &chosen);
        if (a.scenarioPath.empty()) *scenario = sim::DefaultScenario(chosen, a.pro);
        scenario->model = chosen;
    }
    // The flag can only switch the edition on: a file that already says Pro stays Pro without
    // --pro.
    if (a.pro) scenario->pro = true;
    return true;
}

// The station's settings with the flash keys; null, with a note, when there is no file and
// none was named. False when a file named or found cannot be used.
bool LoadStationSettings(const Arguments& a, const std::string& path, std::unique_ptr<station::Settings>* out,
                         std::string* error) {
    auto settings = std::make_unique<station::Settings>();
    if (station::Settings::LoadFile(path, settings.get(), error) != 0) {
        // A missing file is accepted only at a path that was not named with --settings. A file
        // that exists but fails to load is an error either way, so a broken file is not mistaken
        // for having none.
        if (a.settingsGiven || std::filesystem::exists(path)) return false;
        std::fprintf(stderr,
                     "corvane-sim: no %s: every flash region stays locked; give the flash keys with --settings "
                     "FILE (or STATION_SETTINGS)\n",
                     path.c_str());
        out->reset();
        return true;
    }
    sim::FlashKeys keys;
    std::string missing = keys.LoadFrom(*settings);
    if (!missing.empty()) std::fprintf(stderr, "corvane-sim: no flash key for %s: locked\n", missing.c_str());
    *out = std::move(settings);
    return true;
}

// An emulated bench may run faster than real time; the station shares its scale and origin.
// On virtual time the emulator keeps the bench clock and the station processes share it.
// An exit code when the clock cannot be set up.
std::optional<int> InstallBenchClock(const station::Settings* settings, const std::string& settingsPath,
                                     const sim::Scenario& scenario, std::unique_ptr<platform::Clock>* clock,
                                     sim::ClockCoordinator** coordinator) {
    std::string error;
    bool onVirtualTime = false;
    // Null settings skip this check and the scale lookup below, so no clock is installed here.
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
        *coordinator = shared.get();
        *clock = std::move(shared);
        // InstallClock gets a bare pointer while *clock keeps ownership, so the caller must hold
        // *clock for as long as anything reads the time. *coordinator points at that same object
        // and must not be deleted.
        platform::InstallClock(clock->get());
    } else if (settings && settings->Number("clock.scale", &scale, nullptr) == 0 && scale > 0.0 && scale != 1.0) {
        *clock = platform::MakeBenchClock(scale);
        // Reached only with a readable clock.scale that is positive and not 1: a scale of 2.0
        // installs a bench clock, while 0, -1 or 1.0 leave the current clock in force.
        platform::InstallClock(clock->get());
    }
    return std::nullopt;
}

// The unit's endpoints: TCP and/or the USB bus. An exit code when one cannot be had.
std::optional<int> ListenOnEndpoints(Arguments* a, sim::Server* server) {
    std::string error;
    if (a->tcp.empty() && a->usbBus.empty()) {
        // An empty CVM_TCP_PORT counts as unset: 1502 gives port 1502, while an empty or absent
        // variable gives 502. The result goes into a->tcp, so PrintEndpoints later sees that TCP
        // is in use.
        const char* port = std::getenv("CVM_TCP_PORT");
        a->tcp = std::string("127.0.0.1:") + (port && *port ? port : "502");
    }
    if (!a->tcp.empty()) {
        std::string address;
        uint16_t port = 0;
        if (!sim::ParseTcpEndpoint(a->tcp, &address, &port)) {
            std::fprintf(stderr, "corvane-sim: --tcp wants ADDR:PORT with a dotted IPv4 address: %s\n", a->tcp.c_str());
            return 2;
        }
        if (server->ListenTcp(address, port, &error) != 0) {
            std::fprintf(stderr,
                         "corvane-sim: %s; pass --tcp HOST:PORT to listen elsewhere (ports from 1024 need no root, "
                         "0 takes a free one), or --usb-bus DIR to serve the unit on a USB bus folder only\n",
                         error.c_str());
            return 1;
        }
    }
    if (!a->usbBus.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(a->usbBus, ec);
        if (server->JoinUsbBus(a->usbBus, &error) != 0) {
            std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
            return 1;
        }
    }
    return std::nullopt;
}

void PrintEndpoints(const Arguments& a, const sim::Server& server, const sim::RunningMeter& meter) {
    // The server is asked for its address and port because a.tcp may say port 0, and the port
    // really taken is then known only to the server.
    if (!a.tcp.empty()) std::printf("tcp %s:%u\n", server.TcpAddress().c_str(), unsigned(server.TcpPort()));
    if (!a.usbBus.empty()) std::printf("usb %s\n", server.UsbPath().c_str());
    if (meter.pty) std::printf("meter %s\n", meter.pty->PortPath().c_str());
    // stdout is block-buffered when it goes to a pipe, and main next sits in sigwait, so without
    // the flush a program waiting for these lines would see nothing.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Arguments a;
    if (auto exitCode = ParseArguments(argc, argv, &a)) return *exitCode;
    std::string error;
    sim::Scenario scenario;
    if (!ChooseScenario(a, &scenario, &error)) {
        std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
        return 2;
    }
    std::string settingsPath = a.settingsPath.empty() ? station::SettingsPath() : a.settingsPath;
    std::unique_ptr<station::Settings> settings;
    if (!LoadStationSettings(a, settingsPath, &settings, &error)) {
        std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
        return 2;
    }
    std::unique_ptr<platform::Clock> benchClock;
    sim::ClockCoordinator* coordinator = nullptr;
    // The clock goes in before the device, server and meter are built, so none of them starts out
    // on a different one. benchClock is declared ahead of them and is therefore destroyed after
    // them.
    if (auto exitCode = InstallBenchClock(settings.get(), settingsPath, scenario, &benchClock, &coordinator))
        return *exitCode;

    // Signals are taken by sigwait below; every thread started from here on blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // sigwait needs its signals blocked. Left unblocked, SIGTERM or SIGINT would take its default
    // action and end the process before the Stop calls below.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (sim::CheckCalibrationSections(scenario.features, &error) != 0) {
        std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
        return 2;
    }
    // The settings are handed over here, so the local pointer is null from this point on;
    // InstallBenchClock had to read them first.
    auto device = sim::Device::Build(scenario, std::move(settings), nullptr, &error);
    if (!device) {
        std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
        return 2;
    }
    sim::Server server(*device);
    if (auto exitCode = ListenOnEndpoints(&a, &server)) return *exitCode;
    server.Start();
    sim::RunningMeter meter;
    // The order of the two calls matters: WireMeterLeads is given *meter.bench and runs only after
    // StartBenchMeter has returned 0.
    if (!a.meterPty.empty() &&
        (sim::StartBenchMeter(a.meterPty, scenario.features, &device->Clock(), &meter, &error) != 0 ||
         sim::WireMeterLeads(*meter.bench, *device, &error) != 0)) {
        std::fprintf(stderr, "corvane-sim: %s\n", error.c_str());
        if (meter.pty) meter.pty->Stop();
        server.Stop();
        return 1;
    }
    PrintEndpoints(a, server, meter);

    int signal = 0;
    sigwait(&signals, &signal);
    if (meter.pty) meter.pty->Stop();
    server.Stop();
    // The shared clock goes last, after the terminal and the server have been stopped.
    if (coordinator) coordinator->Stop();
    return 0;
}
