// Starts the corvane-sim program as a child and reads the endpoints it prints.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace simtest {

class SimProcess {
public:
    // args after the program name; waits (bounded, 10 s) until every expected endpoint line came.
    bool Start(const std::vector<std::string>& args, int endpoints) {
        int out[2];
        if (pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::string program = std::string(STATION_BIN_DIR) + "/corvane-sim";
            std::vector<char*> argv{program.data()};
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        std::string text;
        while (int(lines_.size()) < endpoints) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            char buffer[256];
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            text.append(buffer, size_t(n));
            for (size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
                lines_.push_back(text.substr(0, nl));
            }
        }
        return true;
    }
    // The value of the line "<kind> VALUE".
    std::string Endpoint(const std::string& kind) const {
        for (const auto& l : lines_) {
            if (l.rfind(kind + " ", 0) == 0) return l.substr(kind.size() + 1);
        }
        return "";
    }
    uint16_t TcpPort() const {
        std::string e = Endpoint("tcp");
        auto colon = e.rfind(':');
        return colon == std::string::npos ? 0 : uint16_t(std::stoi(e.substr(colon + 1)));
    }
    // A signal (SIGTERM unless told), then the exit status (-1 when it did not end by itself).
    int Stop(int signal = SIGTERM) {
        if (pid_ <= 0) return -1;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::vector<std::string> lines_;
};

}  // namespace simtest
