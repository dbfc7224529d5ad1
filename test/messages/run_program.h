// A program of the build run to its end in a folder, its output and exit code: for the tests of
// what the programs tell their users.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace messages_test {

const std::string kBin = STATION_BIN_DIR;

struct Ran {
    int code = -1;
    std::string output;  // stdout and stderr together
};

// Runs bin/<program> (or the program at an absolute path) in folder with stdin empty; `{dir}` in an argument or the
// environment becomes the folder. Ends it (and fails) after 30 s.
inline Ran RunProgram(const std::string& folder, const std::string& program, std::vector<std::string> arguments,
                      std::vector<std::string> environment) {
    auto expand = [&folder](std::string& s) {
        for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, folder);
    };
    for (auto& a : arguments) expand(a);
    for (auto& e : environment) expand(e);
    Ran ran;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return ran;
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // A bus of the test's own unless the case names one.
        std::string bus = "CVM_USB_BUS=" + folder + "/bus";
        putenv(bus.data());
        for (auto& e : environment) putenv(e.data());
        std::string path = program[0] == '/' ? program : kBin + "/" + program;
        std::vector<char*> argv{path.data()};
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            ran.output += "\n[ended after 30 s]";
            break;
        }
        char chunk[4096];
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        ran.output.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return ran;
}

}  // namespace messages_test
