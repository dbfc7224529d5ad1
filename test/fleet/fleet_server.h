// The real test server as the fleet: started on a database of the test's (an SQLite file, or a
// PostgreSQL URL) with its HTTP listener on loopback, stopped, paused, killed and started again
// on the same port; the runs it stored counted in its database.
#pragma once

#include <signal.h>

#include <sys/stat.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/common/child_process.h"
#include "host/fleet/fleet_settings.h"
#include "test/support/temp_folder.h"

namespace fleet_test {

inline const std::string kBin = STATION_BIN_DIR;
constexpr uint32_t kPassword = 0xA1B2C3D4;

// Runs a shell command: its output without the last line end; empty on failure.
inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class FleetServer {
public:
    // db: a file path, or a postgresql:// URL.
    explicit FleetServer(std::string db = {}) : db_(db.empty() ? dir_.Path("fleet.db") : std::move(db)) {
        dir_.Write("stations", "ZORedoD4 0xA1B2C3D4 line-1\n");
        ::chmod(dir_.Path("stations").c_str(), 0600);
    }
    // Starts it; on the port it had before when it ran already.
    bool Start(std::string* error, const std::vector<std::string>& extra = {}) {
        std::string http = "127.0.0.1:" + std::to_string(port_);
        std::vector<std::string> arguments = {"--db",     db_,           "--stations", dir_.Path("stations"),
                                              "--listen", "127.0.0.1:0", "--http",     http};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        if (!process_.Start(kBin + "/testserver", arguments, dir_.Path("testserver.log"), error)) return false;
        auto url = process_.WaitFor("dashboard ", std::chrono::seconds(30));
        if (!url) {
            *error = "the test server did not start: " + dir_.Read("testserver.log");
            return false;
        }
        url_ = *url;
        while (!url_.empty() && url_.back() == '/') url_.pop_back();
        port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
        return true;
    }
    void Stop() { process_.Stop(); }
    // Ends it as a crash does.
    void Kill() {
        process_.Signal(SIGKILL);
        process_.Wait();
    }
    bool Signal(int signal) { return process_.Signal(signal); }
    const std::string& Url() const { return url_; }
    // The settings a station of the stations file uploads with.
    host::FleetSettings Fleet(double timeoutSeconds = 5) const {
        host::FleetSettings fleet;
        fleet.url = url_;
        fleet.timeoutSeconds = timeoutSeconds;
        fleet.stationName = "ZORedoD4";
        fleet.password = kPassword;
        return fleet;
    }
    // What `[fleet]` and `[server] password` say for it in a station.toml.
    std::string SettingsText(double timeoutSeconds = 5) const {
        return "\n[fleet]\nurl = \"" + url_ + "\"\ntimeout_seconds = " + std::to_string(timeoutSeconds) + "\n";
    }
    // One value of SQL on its database.
    std::string Query(const std::string& sql) const {
        if (db_.rfind("postgresql:", 0) == 0) {
            const char* bin = std::getenv("POSTGRES_BIN");
            return Shell(std::string(bin && *bin ? bin : "/usr/lib/postgresql/15/bin") + "/psql -X -q -A -t '" + db_ +
                         "' -c \"" + sql + "\"");
        }
        return Shell("sqlite3 -readonly '" + db_ + "' \"" + sql + "\"");
    }
    int Runs() const { return std::atoi(Query("SELECT count(*) FROM runs").c_str()); }
    const std::string& Log() const {
        log_ = dir_.Read("testserver.log");
        return log_;
    }

private:
    support::TempFolder dir_{"fleet-server"};
    std::string db_;
    host::ChildProcess process_;
    std::string url_;
    int port_ = 0;
    mutable std::string log_;
};

}  // namespace fleet_test
