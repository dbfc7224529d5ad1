// A PostgreSQL server of the test's own (postgres_cluster.sh beside this file): started in a
// new folder under /tmp, reached on a Unix socket in it, removed with the object.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test/support/temp_folder.h"

namespace postgres_test {

inline const std::string kScript = std::string(STATION_SOURCE_DIR) + "/test/postgres/postgres_cluster.sh";

// Runs a shell command; its output in *out without the last line end. True on exit status 0.
inline bool Capture(const std::string& command, std::string* out) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    int status = pclose(pipe);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (out) *out = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool Script(const std::string& arguments, std::string* out = nullptr) {
    return Capture("bash '" + kScript + "' " + arguments, out);
}

class Cluster {
public:
    Cluster() {
        if (!Script("start " + Dir(), &url_)) url_.clear();
    }
    ~Cluster() { Script("remove " + Dir()); }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool Running() const { return !url_.empty(); }
    // postgresql://postgres@/postgres?host=DIR
    const std::string& Url() const { return url_; }
    const std::string& Dir() const { return dir_.Path(); }
    // mode "fast" or "immediate" (as a crash: no checkpoint, connections cut).
    bool Stop(const std::string& mode = "fast") { return Script("stop " + Dir() + " " + mode); }
    bool Start() { return Script("restart " + Dir()); }
    // One SQL command through psql; its output unaligned, without headers.
    bool Sql(const std::string& sql, std::string* out = nullptr) const {
        const char* bin = std::getenv("POSTGRES_BIN");
        return Capture(std::string(bin && *bin ? bin : "/usr/lib/postgresql/15/bin") +
                           "/psql -X -q -A -t -v ON_ERROR_STOP=1 '" + url_ + "' -c \"" + sql + "\" 2>&1",
                       out);
    }

private:
    support::TempFolder dir_{"pg"};
    std::string url_;
};

}  // namespace postgres_test
