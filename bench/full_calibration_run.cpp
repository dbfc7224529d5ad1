// A whole suite-2 calibration run (every test but the server's) against the in-process
// emulated bench in virtual time: the station's own CPU time against the bench time the run
// would take on a real bench.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "cvm/cvm.h"
#include "host/demo/demo_folder.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "sim/meter/bench_meter.h"
#include "sim/meter/meter_leads.h"
#include "sim/unit/device.h"
#include "sim/wire/in_process.h"
#include "src/settings/settings.h"
#include "src/suite/suites.h"

namespace {

// Drives the station's test list directly in this process and measures it with two clocks: this
// function reads the CPU time of the whole process, all threads included, while the virtual
// clock's Slept() supplies the bench time. The clock, console, folder and environment are set up
// once, before the loop; the device, its ports, the meter and the test context are new in each
// iteration. What is installed globally points at locals of the benchmark function, so it is taken
// out again before that function returns.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void FullCalibrationRun(benchmark::State& state) {
    platform::VirtualClock clock;
    platform::CapturedConsole console;
    platform::InstallClock(&clock);
    platform::InstallConsole(&console);
    // The process id keeps two benchmark processes from sharing a folder.
    auto folder = std::filesystem::temp_directory_path() / ("full-run-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "usb");
    host::DemoFolderOptions options;
    options.dir = folder.string();
    options.meterPort = "bench";
    std::string error;
    host::WriteDemoFolder(options, host::NewSecrets(), &error);
    // The loop loads "station.toml" by its relative name, so the working directory has to be this
    // folder.
    std::filesystem::current_path(folder);
    ::setenv("CVM_USB_BUS", (folder / "usb").c_str(), 1);
    ::setenv("STATION_SETTINGS", (folder / "station.toml").c_str(), 1);
    station::ResetProcessSettings();

    // Assigned afresh in each iteration, so the counters at the end describe the last completed
    // run, not a sum or mean.
    double benchSeconds = 0, cpuSeconds = 0;
    int passed = 0, ran = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto settings = std::make_unique<station::Settings>();
        station::Settings::LoadFile("station.toml", settings.get(), &error);
        auto device =
            sim::Device::Build(sim::DefaultScenario(sim::Model::M4, true), std::move(settings), &clock, &error);
        if (!device) {
            state.SkipWithError(error.c_str());
            break;
        }
        sim::InProcessPort usb(*device), ethernet(*device);
        usb.Plug(CVM_ctUSB, device->BusName());
        ethernet.Plug(CVM_ctTCP, "127.0.0.2");
        auto meter = std::make_shared<sim::BenchMeter>();
        meter->SetSource(sim::MeterLeads(*device));
        // The lambda holds its own reference to the meter, which therefore lives at least as long
        // as the installed opener.
        platform::InstallSerialOpener([meter](const std::string&, std::unique_ptr<platform::SerialPort>* out) {
            *out = meter->OpenPort();
            return 0;
        });
        auto context = std::make_unique<TestContext>();
        context->runFlags = FullSet | JigAttached | CalibrationRun;
        TestSlot slots[MaxTestSlots];
        const char* version = nullptr;
        state.ResumeTiming();

        // Both baselines are read after the setup, and the differences are taken because neither
        // clock starts from zero at each iteration.
        double sleptBefore = clock.Slept(), cpuBefore = CpuSeconds();
        GetTestListM4(context.get(), slots, &version);
        passed = ran = 0;
        for (int32_t k = 0; k < context->testCount; ++k) {
            // A test that leaves the status alone counts as passed; resetting it also keeps one
            // test's failure from being counted against the next.
            context->status = Passed;
            context->resultText[0] = '\0';
            int32_t stop = slots[k].function(context.get());
            ++ran;
            passed += context->status == Passed;
            // A return of 1 ends the run early, after that test has been counted, so tests_run can
            // be lower than testCount.
            if (stop == 1) break;
        }
        cpuSeconds = CpuSeconds() - cpuBefore;
        benchSeconds = clock.Slept() - sleptBefore;

        state.PauseTiming();
        // Handles are closed while the ports are still plugged in; entries of zero or below are
        // skipped.
        for (int32_t handle : context->devices)
            if (handle > 0) CVM_Close(handle);
        usb.Unplug();
        ethernet.Unplug();
        platform::InstallSerialOpener({});
        console.Clear();
        state.ResumeTiming();
    }
    state.counters["tests_run"] = ran;
    state.counters["tests_passed"] = passed;
    state.counters["bench_s"] = benchSeconds;
    state.counters["cpu_s"] = cpuSeconds;
    // For example, 2 s of CPU over 400 s of bench time gives 0.5. The guard covers a run that
    // never slept or never started.
    state.counters["cpu_share_pct"] = benchSeconds > 0 ? 100.0 * cpuSeconds / benchSeconds : 0;

    station::ResetProcessSettings();
    // Console and clock are locals, so the global pointers are cleared before they are destroyed.
    // The working directory then moves out of the folder before it is deleted.
    platform::InstallConsole(nullptr);
    platform::InstallClock(nullptr);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
}
BENCHMARK(FullCalibrationRun)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
