// Single-register reads per second to the emulated unit, as the noise test makes them (512 to
// 1,632 per run): over TCP on loopback and over the USB bus socket.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cvm/cvm.h"
#include "sim/unit/device.h"
#include "sim/unit/scenario.h"
#include "sim/wire/server.h"

namespace {

// Serves one emulated unit from inside the benchmark process, over loopback TCP and a USB bus
// folder, and times register reads through the same client calls for both. The constructor
// publishes the port and the folder in environment variables, so the unit has to exist before a
// connection is opened. Unit() builds it on first use and both benchmarks share it until the
// process exits. ReadLoop opens one handle and keeps it for all its reads, so connecting is not
// timed.
struct ServedUnit {
    ServedUnit() {
        char pattern[] = "/tmp/register-reads-XXXXXX";
        // mkdtemp fills in the X's in place, hence the writable array; the string keeps a copy
        // after the array is gone.
        bus = mkdtemp(pattern);
        std::string error;
        device = sim::Device::Build(sim::DefaultScenario(sim::Model::M4, false), sim::FlashKeys{}, nullptr, &error);
        server = std::make_unique<sim::Server>(*device);
        // Port 0 asks for any free port; TcpPort() supplies the actual one for the environment
        // below.
        server->ListenTcp("127.0.0.1", 0, &error);
        server->JoinUsbBus(bus, &error);
        server->Start();
        setenv("CVM_TCP_PORT", std::to_string(server->TcpPort()).c_str(), 1);
        setenv("CVM_USB_BUS", bus.c_str(), 1);
    }
    ~ServedUnit() {
        // The server stops before its bus folder is removed. The members are then destroyed in
        // reverse order, so the server goes before the device it was built on.
        server->Stop();
        std::error_code ignored;
        std::filesystem::remove_all(bus, ignored);
    }
    std::string bus;
    std::unique_ptr<sim::Device> device;
    std::unique_ptr<sim::Server> server;
};

ServedUnit& Unit() {
    static ServedUnit unit;
    return unit;
}

void ReadLoop(benchmark::State& state, const char* connection, const std::string& identifier) {
    // The TCP benchmark doesn't touch the unit itself, so this call makes sure it is being served.
    Unit();
    int32_t handle = 0;
    if (CVM_OpenS("CVM_dtM4", connection, identifier.c_str(), &handle) != 0) {
        state.SkipWithError("could not open the emulated unit");
        return;
    }
    double value = 0;
    for (auto _ : state) {
        if (CVM_eReadAddress(handle, 50030, CVM_UINT32, &value) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    // One item per read, which makes the reported items per second the read rate.
    state.SetItemsProcessed(state.iterations());
    CVM_Close(handle);
}

void BM_ReadOverTcp(benchmark::State& state) { ReadLoop(state, "CVM_ctTCP", "127.0.0.1"); }
void BM_ReadOverUsbSocket(benchmark::State& state) { ReadLoop(state, "CVM_ctUSB", Unit().device->BusName()); }

// Real time, because the calling thread mostly waits for replies; a rate based on its CPU time
// would come out too high.
BENCHMARK(BM_ReadOverTcp)->UseRealTime();
BENCHMARK(BM_ReadOverUsbSocket)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
