// An emulated bench in a working folder of its own: the test server, the bench emulator with
// its meter on a pseudo-terminal, the station files, and runs of the module on it. The demo
// and the end-to-end tests use it.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "host/common/child_process.h"
#include "host/demo/demo_folder.h"
#include "host/run/runner.h"

namespace host {

class EmulatedBench {
public:
    struct Options {
        std::string dir;                  // empty: a new folder under /tmp
        double timeScale = kVirtualTime;  // bench seconds per real second, or virtual time
        std::string binDir;               // where corvane-sim and testserver are; the module is ModuleFor it
        bool serialFile = false;          // also write a fixed serial and MAC file
        int serialBlock = 0;              // the test server hands out serials and MACs from this block on
                                          // (benches of one station: units that never share a serial)
        std::string database;             // the test server's --db; empty: server.db in the folder
        // Another bench whose test server (and station password and keys) this one uses instead
        // of starting its own: fixtures of one station that report to one server.
        const EmulatedBench* serverOf = nullptr;
        // True: the bench sets this process's CVM_USB_BUS, STATION_SETTINGS and CVM_TCP_PORT and
        // enters its folder, for runs of the module inside this process. False: one bench among
        // several, whose runs are child processes started with RunEnvironment in Dir.
        bool processWide = true;
        bool http = false;  // the test server's HTTP listener too (dashboard, fleet uploads)
        // The station files' [fleet] url is the test server's HTTP listener: every record of
        // the bench's runs also goes to the server (needs http here or on serverOf).
        bool upload = false;
    };

    EmulatedBench() = default;
    ~EmulatedBench() { Stop(); }
    EmulatedBench(const EmulatedBench&) = delete;
    EmulatedBench& operator=(const EmulatedBench&) = delete;

    // Makes the folder, starts the test server, writes the station files and enters the folder.
    // Sets the process's CVM_USB_BUS, STATION_SETTINGS and the shared clock origin.
    bool Start(const Options& options, std::string* error);
    // (Re)starts the emulator with a unit described by a scenario (JSON text): the next unit on
    // the jig. The emulator ends with the thread that calls this (child_process.h).
    bool StartUnit(const std::string& scenario, std::string* error);
    // Takes the unit off the jig: its emulator ends.
    void StopUnit() { unit_.Stop(); }
    // One run of the module on the unit; the exit code of `station run`.
    int Run(int32_t suite, uint32_t runFlags, bool liveProgress, RunOutcome* outcome, std::string* recordPath);
    void Stop();

    const std::string& Dir() const { return dir_; }
    // The commands that run the station by hand against this bench, for a shell.
    std::string HandRunRecipe(int32_t suite, uint32_t runFlags) const;
    // Runs when a second signal ends a run at once, before the process exits.
    std::function<void()> onAbort;
    const std::string& BinDir() const { return binDir_; }
    // The port of the unit's Ethernet side on 127.0.0.2 (CVM_TCP_PORT of its runs); 0 before a unit.
    int TcpPort() const { return tcpPort_; }
    // What a `station run` on this bench finds in its environment: the bus, the settings, the
    // unit's Ethernet port.
    std::map<std::string, std::string> RunEnvironment() const;
    // The test server's HTTP listener (http://127.0.0.1:PORT) with Options::http; else empty.
    const std::string& HttpUrl() const { return httpUrl_; }

private:
    bool StartServer(const Options& options, std::string* error);
    bool MakeFolder(const Options& options, std::string* error);

    std::string dir_;
    std::string binDir_;
    std::string database_;
    double timeScale_ = 1.0;
    DemoSecrets secrets_;
    ChildProcess server_;
    ChildProcess unit_;
    int serverPort_ = 0;
    bool processWide_ = true;
    int tcpPort_ = 0;
    int unitCount_ = 0;
    std::string httpUrl_;
};

}  // namespace host
