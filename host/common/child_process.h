// A program the host starts and stops: the bench emulator and the test server of a demo.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // stops the program
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts program with arguments; its stdout comes back through a pipe, its stderr goes to
    // logPath (appended). False with a message when it cannot be started. The program gets
    // SIGTERM when the thread that started it ends (PR_SET_PDEATHSIG): start children from
    // the main thread.
    bool Start(const std::string& program, const std::vector<std::string>& arguments, const std::string& logPath,
               std::string* error);
    // The same with the pipe on descriptor pipeFd of the program (3: beside its stdin, stdout
    // and stderr, which then both go to logPath).
    bool StartPiped(const std::string& program, const std::vector<std::string>& arguments, const std::string& logPath,
                    int pipeFd, std::string* error);
    // Where the programs started next run and what they find in their environment beyond this
    // process's own: a fixture's folder and device bus.
    void SetLaunch(std::string dir, std::map<std::string, std::string> environment) {
        dir_ = std::move(dir);
        environment_ = std::move(environment);
    }
    // Whether the programs started next begin with SIGINT and SIGTERM blocked: one sent before
    // the program takes them waits for it instead of ending it outright (a station run takes
    // them as its run begins, and ends the run with a record).
    void HoldStopSignals(bool hold) { holdStopSignals_ = hold; }
    // The next line the program printed, waiting at most `timeout`; nullopt on time-out or exit.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // Reads lines until one starts with prefix; returns the rest of that line.
    std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds timeout,
                                       std::string* seen = nullptr);
    // SIGTERM, then SIGKILL after a grace period; returns the exit status or -1.
    int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // Sends a signal to the running program; false when there is none.
    bool Signal(int signal);
    // Waits for the program to end and returns its wait status (waitpid's), or -1 when none runs.
    int Wait();
    // Whether the pipe is still open (the program has not closed its end).
    bool PipeOpen() const { return out_ >= 0; }
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

private:
    void Forget();  // the program was reaped: no pid, no pipe

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string dir_;
    std::map<std::string, std::string> environment_;
    bool holdStopSignals_ = false;
};

}  // namespace host
