// `station` as its own process for the host's tests: a working folder, a pipe to its stdin
// (the fake module's gate test reads a line from it) and its output read as it comes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/temp_folder.h"

namespace station_test {

const std::string kBin = STATION_BIN_DIR;
const std::string kFake = kBin + "/libfake_module.so";
// The fake module's gated list: Untouched, Inspect, Gate (waits for a stdin line), Ethernet
// MAC, After the gate.
constexpr const char* kGatedFlags = "CalibrationRun";

class Station {
public:
    // Starts `station arguments...` in folder; stderr goes with stdout. A wrapper (a program
    // by its full path and its arguments, e.g. strace's) starts the station instead.
    Station(const std::string& folder, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment = {}, const std::vector<std::string>& wrapper = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(folder.c_str()) != 0) _exit(126);
            // The station as an operator starts it: signals at their defaults, none blocked.
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            // A bus folder of the test's own unless it names one: runs of parallel tests must
            // not meet on the default bus.
            std::string noBus = "CVM_USB_BUS=" + folder + "/no-bus";
            putenv(const_cast<char*>(noBus.c_str()));
            for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
            std::string station = kBin + "/station";
            std::vector<char*> argv;
            for (const std::string& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
            argv.push_back(const_cast<char*>(wrapper.empty() ? "station" : station.c_str()));
            std::string program = wrapper.empty() ? station : wrapper[0];
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Station() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (stdin_ >= 0) close(stdin_);
        if (stdout_ >= 0) close(stdout_);
    }

    pid_t Pid() const { return pid_; }
    const std::string& Output() const { return output_; }

    // Reads output until it holds text; false when the program ends first or time runs out.
    bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(text) == std::string::npos) {
            if (!ReadSome(deadline)) return output_.find(text) != std::string::npos;
        }
        return true;
    }
    // Reads output until it holds text count times.
    bool WaitForCount(const std::string& text, size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto seen = [&] {
            size_t n = 0;
            for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size()))
                ++n;
            return n >= count;
        };
        while (!seen()) {
            if (!ReadSome(deadline)) return seen();
        }
        return true;
    }
    void Send(const std::string& line) {
        if (write(stdin_, line.data(), line.size()) < 0) {}
    }
    void CloseInput() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    void Signal(int signal) { kill(pid_, signal); }
    // Reads all output and returns the exit code (-signal when killed).
    int Wait() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadSome(deadline)) {}
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

private:
    bool ReadSome(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdout_ < 0) return false;
        pollfd p{stdout_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        ssize_t n = read(stdout_, chunk, sizeof chunk);
        if (n <= 0) return false;
        output_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    std::string output_;
};

// Runs station to its end in folder; stdin gets `input`.
inline std::pair<int, std::string> RunStation(const std::string& folder, const std::vector<std::string>& arguments,
                                              const std::string& input = "") {
    Station s(folder, arguments);
    s.Send(input);
    s.CloseInput();
    int code = s.Wait();
    return {code, s.Output()};
}

inline std::vector<std::filesystem::path> FilesIn(const std::string& dir, const std::string& extension) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == extension) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The status of each test of a record, in order.
inline std::vector<std::string> Statuses(const nlohmann::json& record) {
    std::vector<std::string> statuses;
    for (const auto& t : record["tests"]) statuses.push_back(t["status"]);
    return statuses;
}

inline nlohmann::json ReadJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace station_test
