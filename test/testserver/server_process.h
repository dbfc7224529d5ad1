// Starts the built testserver as a child process on an ephemeral loopback port and talks
// to it as a station would.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test/server/loopback.h"
#include "test/support/temp_folder.h"

namespace testserver_process {

inline const std::string kProgram = std::string(STATION_BIN_DIR) + "/testserver";
inline const char* kPassword = "A1B2C3D4";
inline const char* kIdLine = "ID ZORedoD4 0.65 CVTJ:00001702 PW:A1B2C3D4\r\n";

// A folder of the test's own with a stations file in it.
struct Workdir {
    support::TempFolder temp{"testserver"};
    std::filesystem::path path = temp.Path();
    Workdir() {
        std::ofstream(path / "stations")
            << "# name password label\nZORedoD4 0xA1B2C3D4 line-1\nZORedoD4 00000007 line-2\n";
        std::filesystem::permissions(path / "stations",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::string Db() const { return (path / "db").string(); }
    std::string Stations() const { return (path / "stations").string(); }
};

// Starts a program with its stdout (and stderr, unless quiet) on the read end *out.
inline pid_t Spawn(const std::vector<std::string>& args, bool quietErrors, int* out) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        if (quietErrors) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        } else {
            dup2(pipeFds[1], 2);
        }
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    *out = pipeFds[0];
    return pid;
}

// Runs a program, returns its exit status and what it wrote to stdout and stderr.
inline int RunProgram(const std::vector<std::string>& args, std::string* output) {
    int out[1];
    pid_t pid = Spawn(args, false, out);
    if (pid < 0) return -1;
    output->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServerProcess {
public:
    // Starts the server on the workdir's database; extra arguments go after the usual ones.
    // prefix: a program (its absolute path first) that runs the server, as `ip netns exec` does.
    explicit ServerProcess(const Workdir& dir, std::vector<std::string> extra = {},
                           std::vector<std::string> prefix = {}) {
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {kProgram, "--stations", dir.Stations()});
        // The workdir's file and any free loopback port, unless the test names its own.
        for (const auto& [option, value] :
             {std::pair<std::string, std::string>{"--db", dir.Db()}, {"--listen", "127.0.0.1:0"}})
            if (std::find(extra.begin(), extra.end(), option) == extra.end()) args.insert(args.end(), {option, value});
        args.insert(args.end(), extra.begin(), extra.end());
        int out[1];
        pid_ = Spawn(args, true, out);
        if (pid_ < 0) return;
        // The server names its port on its first line, its dashboard's URL on the second.
        const bool http = std::find(extra.begin(), extra.end(), "--http") != extra.end();
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (std::count(line.begin(), line.end(), '\n') < (http ? 2 : 1) && poll(&p, 1, 10000) == 1) {
            char c;
            if (read(out[0], &c, 1) != 1) break;
            line.push_back(c);
        }
        close(out[0]);
        size_t colon = line.find(':', line.find(' ', line.find(' ') + 1));
        if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
            port_ = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
        size_t url = line.find("\ndashboard http://");
        colon = url == std::string::npos ? url : line.find(':', url + 18);
        if (colon != std::string::npos) httpPort_ = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
    }
    ~ServerProcess() { Kill(SIGTERM); }
    uint16_t Port() const { return port_; }
    // The dashboard's port, when started with --http.
    uint16_t HttpPort() const { return httpPort_; }
    bool Running() const { return pid_ > 0 && port_ != 0; }
    // Ends the server (SIGKILL: as a crash would) and waits for it.
    void Kill(int signal) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t httpPort_ = 0;
};

// A station's side of one connection, line by line.
class Station {
public:
    explicit Station(uint16_t port) : fd_(loopback::ConnectTo(port)) {}
    // A server at an IPv4 address of a network namespace the test made; a reply not come
    // within timeoutMs reads as the server gone ("").
    Station(const std::string& address, uint16_t port, int timeoutMs) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        if (inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) return;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        int one = 1;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    ~Station() {
        if (fd_ >= 0) ::close(fd_);
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;
    bool Connected() const { return fd_ >= 0; }
    bool Send(const std::string& bytes) {
        return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One reply line without its CR LF; "" when the server closed.
    std::string Reply() {
        std::string line;
        for (;;) {
            size_t end = buffered_.find("\r\n");
            if (end != std::string::npos) {
                line = buffered_.substr(0, end);
                buffered_.erase(0, end + 2);
                return line;
            }
            char buffer[512];
            ssize_t n = fd_ >= 0 ? ::recv(fd_, buffer, sizeof buffer, 0) : -1;
            if (n <= 0) return "";
            buffered_.append(buffer, static_cast<size_t>(n));
        }
    }
    std::string Ask(const std::string& line) {
        if (!Send(line + "\r\n")) return "";
        return Reply();
    }
    bool Identify() { return Ask(std::string(kIdLine, std::string(kIdLine).size() - 2)) == "200"; }
    // The value of a "200 0x..." reply; 0 for any other reply.
    static uint64_t Value(const std::string& reply) {
        if (reply.rfind("200 0x", 0) != 0) return 0;
        return std::strtoull(reply.c_str() + 6, nullptr, 16);
    }

private:
    int fd_ = -1;
    std::string buffered_;
};

}  // namespace testserver_process
