// testserver: the reference test server. Hands out serial numbers and MAC addresses to the
// stations listed in its stations file and keeps the reports they send.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sys/stat.h>

#include "platform/clock.h"
#include "testserver/report_print.h"
#include "testserver/server.h"

namespace {

// The signal handler takes no argument of ours, so it finds the server here. Null except around
// Run, when the handler does nothing.
testserver::Server* running = nullptr;

void OnSignal(int) {
    if (running) running->Stop();
}

void Log(const std::string& text) {
    std::fprintf(stderr, "testserver: %s\n", text.c_str());
}

// Splits at the last colon, so an address may hold colons itself: "[::1]:5001" gives "[::1]" and
// 5001. An empty address or port is refused, and *options changes only on success.
bool ParseListen(const std::string& text, testserver::ServerOptions* options) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string port = text.substr(colon + 1);
    // At most five digits and nothing else keeps std::stoul from throwing or skipping signs and
    // blanks; 70000 gets this far and falls to the range check below.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long value = std::stoul(port);
    if (value > 65535) return false;
    options->address = text.substr(0, colon);
    options->port = static_cast<uint16_t>(value);
    return true;
}

// An empty text leaves that end of *pool as the caller set it, so one end can be given alone. The
// limits are checked on the resulting pair: a first serial above the default last one is refused
// even when no last was given.
bool ParsePool(const std::string& first, const std::string& last, uint64_t floor, uint64_t ceiling,
               testserver::Pool* pool, const char* what) {
    if (!first.empty() && !testserver::ParseSerial(first, &pool->first)) {
        Log(std::string("not a number: ") + first);
        return false;
    }
    if (!last.empty() && !testserver::ParseSerial(last, &pool->last)) {
        Log(std::string("not a number: ") + last);
        return false;
    }
    if (pool->first < floor || pool->last > ceiling || pool->first > pool->last) {
        char text[160];
        std::snprintf(text, sizeof text, "the %s pool must lie within 0x%llX..0x%llX", what,
                      static_cast<unsigned long long>(floor), static_cast<unsigned long long>(ceiling));
        Log(text);
        return false;
    }
    return true;
}

}  // namespace

// Parses the options, then either prints reports and leaves or runs the server until it stops.
// Options that cannot be used end with 2, failures of files, database or listening with 1;
// otherwise the result of Run is the exit code.
int main(int argc, char** argv) {
    CLI::App app{"testserver: serial numbers, MAC addresses and reports for the test stations"};
    std::string db, listen = "127.0.0.1:5001", stationsPath;
    std::string serialFirst, serialLast, macFirst, macLast;
    testserver::ServerOptions options;
    app.set_version_flag("--version", "testserver " STATION_VERSION);
    app.add_option("--db", db, "database file (created when missing)");
    app.add_option("--listen", listen, "ADDR:PORT to listen on (port 0: any free port)")->capture_default_str();
    app.add_option("--stations", stationsPath, "stations file: NAME PASSWORD [LABEL] a line");
    app.add_option("--serial-first", serialFirst, "first serial number to hand out (default 470010002)");
    app.add_option("--serial-last", serialLast, "last serial number to hand out (default 480010000)");
    app.add_option("--mac-first", macFirst, "first MAC address to hand out (default 0x902E87002001)");
    app.add_option("--mac-last", macLast, "last MAC address to hand out (default 0x902E87FFFFFF)");
    app.add_option("--max-connections", options.maxConnections, "connections served at once")->capture_default_str();
    app.add_option("--identify-seconds", options.identifySeconds,
                   "close a connection that has not identified by then (0: never)")
        ->capture_default_str();
    app.add_option("--idle-seconds", options.idleSeconds, "close an identified station silent this long (0: never)")
        ->capture_default_str();

    CLI::App* report = app.add_subcommand("report", "print what the reports of a unit hold");
    std::string reportDb, reportSerial;
    report->add_option("--db", reportDb, "database file")->required();
    report->add_option("--serial", reportSerial, "serial number, decimal or 0x hexadecimal (default: all)");

    CLI11_PARSE(app, argc, argv);

    std::string error;
    if (report->parsed()) {
        uint64_t serial = 0;
        if (!reportSerial.empty() && !testserver::ParseSerial(reportSerial, &serial)) {
            Log("not a serial number: " + reportSerial);
            return 2;
        }
        // A missing file is reported here, before Open, because a database file is otherwise
        // created when missing and a mistyped path would look like an empty database.
        struct stat st{};
        if (stat(reportDb.c_str(), &st) != 0) {
            Log(reportDb + ": no such database");
            return 1;
        }
        auto store = testserver::Store::Open(reportDb, &error);
        // A null serial means the reports of all units.
        if (!store || !testserver::PrintReports(store.get(), reportSerial.empty() ? nullptr : &serial, std::cout, &error)) {
            Log(error);
            return 1;
        }
        return 0;
    }

    // Checked by hand rather than with required(), which CLI11 would also enforce when only the
    // report subcommand is used.
    if (db.empty() || stationsPath.empty()) {
        Log("--db and --stations are required");
        return 2;
    }
    testserver::Pools pools;
    if (!ParseListen(listen, &options)) {
        Log("--listen takes ADDR:PORT: " + listen);
        return 2;
    }
    // The pools start with their default ranges, and ParsePool has already logged the reason when
    // it returns false.
    if (!ParsePool(serialFirst, serialLast, testserver::kSerialFloor, testserver::kSerialCeiling, &pools.serial, "serial") ||
        !ParsePool(macFirst, macLast, testserver::kMacFloor, testserver::kMacCeiling, &pools.mac, "MAC"))
        return 2;

    testserver::Stations stations;
    if (!testserver::Stations::Load(stationsPath, &stations, &error)) {
        Log(error);
        return 1;
    }
    struct stat st{};
    // Any permission bit for group or others brings the warning: 0640 does, 0600 does not. It is
    // only a warning, and the start goes on.
    if (stat(stationsPath.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        Log(stationsPath + " holds passwords and can be read by others; chmod 600 it");

    auto store = testserver::Store::Open(db, &error);
    if (!store) {
        Log(error);
        return 1;
    }
    // The context points at store and stations, so both must outlive the server. They are declared
    // before it and are therefore destroyed after it.
    testserver::ProtocolContext context{store.get(), &stations, pools, Log, [] { return platform::WallSeconds(); }};
    auto server = testserver::Server::Open(options, context, &error);
    if (!server) {
        Log(error);
        return 1;
    }
    // Set before the handlers are installed, so a signal that reaches them finds the server.
    running = server.get();
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Without this, writing to a connection the peer has closed would end the whole process;
    // ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // The port is asked of the server because with port 0 the system picks it. The flush matters
    // when stdout is a pipe or file: the line would otherwise sit in the buffer while Run blocks.
    std::printf("listening on %s:%u\n", options.address.c_str(), static_cast<unsigned>(server->Port()));
    std::fflush(stdout);
    int rc = server->Run();
    // Cleared before the server is destroyed on return, so a late signal does not reach a dead
    // object.
    running = nullptr;
    Log("stopped");
    return rc;
}
