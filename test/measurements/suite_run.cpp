/*
 * Runs one suite of the module inside the calling process and gathers what it puts out.
 * RunSuiteInProcess builds a device from the scenario, plugs it in twice through logging ports
 * that share one frame list, and calls the slots' functions in turn on one context. Meanwhile
 * LineServer collects bytes on its own thread, and Collector files measurements under the test
 * being run. Clock, console, serial opener, working folder and sink are process-wide and hold
 * pointers to locals here, so runs must not overlap and each hook is taken out before its target
 * dies.
 */
#include "test/measurements/suite_run.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "cvm/cvm.h"
#include "cvm/cvm_inprocess.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial.h"
#include "sim/meter/bench_meter.h"
#include "sim/meter/meter_leads.h"
#include "sim/unit/device.h"
#include "sim/wire/in_process.h"
#include "src/settings/settings.h"
#include "src/suite/suites.h"
#include "test/support/temp_folder.h"

namespace measuretest {

namespace {

// The test server's stand-in: takes one station at a time, keeps every byte it gets and
// answers each line with a success that also carries the serial 470018210.
class LineServer {
public:
    // Binds to port 0, so the system picks a free port, which getsockname reads back. If a socket
    // call fails, port_ stays 0 and no thread starts.
    LineServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // The shutdowns end the accept4 and read that Serve may be blocked in. The listener is closed
    // only after the join, so its number cannot be reused while the thread still uses it.
    ~LineServer() {
        ::shutdown(listener_, SHUT_RDWR);
        int station = station_.load();
        if (station >= 0) ::shutdown(station, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    int Port() const { return port_; }
    // Returns a copy under the lock, since Serve may still be appending.
    std::string Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void Serve() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            station_.store(fd);
            char buffer[4096];
            for (;;) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                // Zero is the station's orderly close and a negative count an error; either way
                // the server goes back to accepting.
                if (n <= 0) break;
                int lines = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.append(buffer, static_cast<size_t>(n));
                }
                // Counts line ends in this read, not lines begun: a line split over two reads is
                // answered once, when its '\n' arrives.
                for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
                // 0x1C03E8A2 is the serial in hex: 0x1C000000 is 469762048, and 0x3E8A2 adds
                // 256162.
                static const std::string kReply = "200 0x1C03E8A2\r\n";
                for (int k = 0; k < lines; ++k) {
                    if (::write(fd, kReply.data(), kReply.size()) != static_cast<ssize_t>(kReply.size())) break;
                }
            }
            // Cleared before the close, so a later load in the destructor does not find the number
            // of a closed descriptor.
            station_.store(-1);
            ::close(fd);
        }
    }
    int listener_ = -1;
    std::atomic<int> station_{-1};  // the connection being served
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
};

// A port of the unit that logs each request before the unit serves it.
struct LoggedPort {
    sim::InProcessPort* port;
    std::vector<std::vector<uint8_t>>* frames;
    std::mutex* mutex;
    // Static to fit the library's callback; user is the LoggedPort given at plug-in. The lock
    // covers the append only, not the exchange itself.
    static int32_t Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
        auto* self = static_cast<LoggedPort*>(user);
        {
            std::lock_guard<std::mutex> lock(*self->mutex);
            self->frames->emplace_back(request, request + length);
        }
        return self->port->Exchange(request, length, reply, capacity);
    }
};

// Points at the record of the running test without owning it. Between tests it is null, and a
// measurement that arrives then is dropped.
struct Collector {
    host::TestRecord* test = nullptr;
    static void Take(void* user, const char* name, double value, double low, double high, const char* unit,
                     int32_t outcome) {
        auto* self = static_cast<Collector*>(user);
        if (self->test) self->test->measurements.push_back({name, value, low, high, unit, outcome});
    }
};

}  // namespace

// When the scenario does not parse or the device cannot be built, no test runs and tests stays
// empty; the process-wide state is put back all the same.
SuiteRunResult RunSuiteInProcess(const SuiteRunOptions& options) {
    SuiteRunResult result;
    platform::VirtualClock clock;
    platform::CapturedConsole console;
    platform::InstallClock(&clock);
    platform::InstallConsole(&console);
    support::TempFolder folder("suite-run");
    std::filesystem::create_directories(folder.Path("usb"));
    // Started before the demo folder is written, because the settings there need its port.
    LineServer server;
    host::DemoFolderOptions demo;
    demo.dir = folder.Path();
    demo.meterPort = "bench";
    demo.serverPort = server.Port();
    host::WriteDemoFolder(demo, options.secrets, &result.error);
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.Path());
    ::setenv("CVM_USB_BUS", folder.Path("usb").c_str(), 1);
    ::setenv("STATION_SETTINGS", folder.Path("station.toml").c_str(), 1);
    station::ResetProcessSettings();

    auto settings = std::make_unique<station::Settings>();
    station::Settings::LoadFile("station.toml", settings.get(), &result.error);
    sim::Scenario scenario;
    std::unique_ptr<sim::Device> device;
    if (sim::ParseScenario(options.scenario, "scenario", &scenario, &result.error) == 0)
        device = sim::Device::Build(scenario, std::move(settings), &clock, &result.error);
    if (device) {
        std::mutex framesMutex;
        sim::InProcessPort usb(*device), ethernet(*device);
        LoggedPort loggedUsb{&usb, &result.frames, &framesMutex},
            loggedEthernet{&ethernet, &result.frames, &framesMutex};
        CVM_PlugInProcess(CVM_ctUSB, device->BusName().c_str(), &LoggedPort::Exchange, &loggedUsb);
        CVM_PlugInProcess(CVM_ctTCP, "127.0.0.2", &LoggedPort::Exchange, &loggedEthernet);
        auto meter = std::make_shared<sim::BenchMeter>();
        meter->SetSource(sim::MeterLeads(*device));
        // The opener ignores the port name, so any serial port opened is the bench meter. Its
        // captured shared pointer keeps the meter alive while installed.
        platform::InstallSerialOpener([meter](const std::string&, std::unique_ptr<platform::SerialPort>* out) {
            *out = meter->OpenPort();
            return 0;
        });

        auto context = std::make_unique<TestContext>();
        context->runFlags = options.runFlags;
        context->reportIndex = NoReportIndex;
        TestSlot slots[MaxTestSlots]{};
        const char* version = nullptr;
        Collector collector;
        if (options.sink) SetMeasurementSink(&Collector::Take, &collector);
        (options.suite == 3 ? GetTestListM5 : GetTestListM4)(context.get(), slots, &version);
        std::vector<std::string> lines;
        // resultLines keeps c_str() pointers into these strings. Growth would move the strings and
        // leave the pointers dangling, so room for every slot is reserved first.
        lines.reserve(MaxTestSlots);
        for (int32_t k = 0; k < context->testCount; ++k) {
            host::TestRecord record;
            record.index = k;
            record.name = slots[k].name;
            // The context is shared by all tests, so the last one's status and text are wiped; a
            // test that sets neither counts as passed.
            context->status = Passed;
            context->resultText[0] = '\0';
            collector.test = &record;
            record.returned = slots[k].function(context.get());
            collector.test = nullptr;
            record.status = context->status;
            record.resultText = context->resultText;
            slots[k].status = context->status;
            lines.push_back(host::ResultLine(record));
            context->resultLines[k] = lines.back().c_str();
            // Keeps the list null-terminated: after test 0, entry 0 is its line and entry 1 is
            // null.
            context->resultLines[k + 1] = nullptr;
            result.tests.push_back(record);
            // A return of 1 ends the run once the record is kept; a failed status alone does not.
            if (record.returned == 1) break;
        }
        // The sink holds the address of collector, which dies with this block.
        SetMeasurementSink(nullptr, nullptr);
        // Handles are closed while the device is still plugged in; zero and below are not open
        // handles.
        for (int32_t handle : context->devices)
            if (handle > 0) CVM_Close(handle);
        CVM_UnplugInProcess(CVM_ctUSB, device->BusName().c_str());
        CVM_UnplugInProcess(CVM_ctTCP, "127.0.0.2");
        platform::InstallSerialOpener({});
    }
    result.console = console.Output();
    result.serverBytes = server.Received();
    station::ResetProcessSettings();
    platform::InstallConsole(nullptr);
    platform::InstallClock(nullptr);
    std::filesystem::current_path(previous);
    return result;
}

}  // namespace measuretest
