// A whole M4 calibration and accuracy test against the in-process emulated bench, in virtual
// time: what it costs the station's CPU.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cvm/cvm.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "sim/meter/bench_meter.h"
#include "sim/meter/meter_leads.h"
#include "sim/physics/jig.h"
#include "sim/unit/device.h"
#include "sim/wire/in_process.h"
#include "src/calibration/accuracy.h"
#include "src/calibration/m4_calibration.h"
#include "src/settings/settings.h"

namespace {

// Setup and teardown stay outside the timed loop, so the time is that of Calibrate and
// TestAInAccuracy. The benchmark's argument picks the unit: 0 builds the plain M4, 1 the pro one,
// and context.isPro has to agree with it.
void CalibrateAndCheck(benchmark::State& state) {
    const bool pro = state.range(0) != 0;
    platform::VirtualClock clock;
    platform::CapturedConsole console;
    platform::InstallClock(&clock);
    platform::InstallConsole(&console);
    // The process id in the name keeps two benchmarks running at once out of each other's folder.
    auto folder = std::filesystem::temp_directory_path() / ("cal-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "usb");
    ::setenv("CVM_USB_BUS", (folder / "usb").c_str(), 1);
    std::ofstream(folder / "station.toml") << "[meter]\nport = \"bench\"\n[flash_keys]\ncalibration = 7\n";
    ::setenv("STATION_SETTINGS", (folder / "station.toml").c_str(), 1);
    // Has to follow the setting of STATION_SETTINGS, so that what is read from here on comes from
    // the file just written.
    station::ResetProcessSettings();

    sim::FlashKeys keys;
    // The same number as `calibration` in station.toml above: the station's key and the device's
    // are to match.
    keys.Set(sim::FlashKeyName::Calibration, 7);
    std::string error;
    auto device = sim::Device::Build(sim::DefaultScenario(sim::Model::M4, pro), keys, &clock, &error);
    sim::InProcessPort port(*device);
    port.Plug(CVM_ctUSB, device->BusName());
    auto meter = std::make_shared<sim::BenchMeter>();
    meter->SetSource(sim::MeterLeads(*device));
    // The lambda holds the meter by shared_ptr, so the meter lives as long as the installed opener
    // does.
    platform::InstallSerialOpener([meter](const std::string&, std::unique_ptr<platform::SerialPort>* out) {
        *out = meter->OpenPort();
        return 0;
    });
    TestContext context{};
    CVM_Open(CVM_dtM4, CVM_ctUSB, CVM_idANY, &context.devices[0]);
    context.isPro = pro ? 1 : 0;
    context.runFlags = JigAttached | CalibrationRun | FullSet;
    for (int i = 0; i < 6; ++i) context.jigValues[i] = sim::kDefaultJigValues[i];

    double benchSeconds = 0;
    for (auto _ : state) {
        double before = clock.Slept();
        int32_t calibrated = Calibrate(&context);
        int32_t checked = TestAInAccuracy(&context);
        if (calibrated != 0 || checked != 0 || context.status != Passed) state.SkipWithError(context.resultText);
        // Overwritten in each iteration, so bench_s reports the virtual seconds of the last one,
        // not a sum.
        benchSeconds = clock.Slept() - before;
        console.Clear();
    }
    state.counters["bench_s"] = benchSeconds;

    // The clock and console are locals of this function, so their installed pointers are cleared
    // before it returns; the device is closed while its port is still plugged in.
    CVM_Close(context.devices[0]);
    port.Unplug();
    platform::InstallSerialOpener({});
    station::ResetProcessSettings();
    platform::InstallConsole(nullptr);
    platform::InstallClock(nullptr);
    std::filesystem::remove_all(folder);
}
BENCHMARK(CalibrateAndCheck)->Arg(0)->Arg(1)->ArgName("pro")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
