#include "host/common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace host {

namespace {
constexpr std::chrono::seconds kKillWait{5};
}  // namespace

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& logPath, std::string* error) {
    return StartPiped(program, arguments, logPath, STDOUT_FILENO, error);
}

bool ChildProcess::StartPiped(const std::string& program, const std::vector<std::string>& arguments,
                              const std::string& logPath, int pipeFd, std::string* error) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        *error = "cannot open " + logPath + ": " + std::strerror(errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The environment is made before the fork: the child of a threaded process only execs.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (!environment_.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [name, value] : environment_) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + std::strerror(errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        close(log);
        return false;
    }
    if (pid == 0) {
        // The program ends with the station, even when the station is killed outright.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        // The program takes SIGINT and SIGTERM as it would from a shell, whatever the station
        // blocks or ignores for itself; held, they wait until it takes them.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t mask;
        sigemptyset(&mask);
        if (holdStopSignals_) {
            sigaddset(&mask, SIGINT);
            sigaddset(&mask, SIGTERM);
        }
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        signal(SIGPIPE, SIG_DFL);
        // Out of the way of the descriptors being set, first.
        int writeEnd = fcntl(pipeFds[1], F_DUPFD, 16);
        int logFd = fcntl(log, F_DUPFD, 16);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        dup2(pipeFd == STDOUT_FILENO ? writeEnd : logFd, STDOUT_FILENO);
        dup2(logFd, STDERR_FILENO);
        if (pipeFd != STDOUT_FILENO) dup2(writeEnd, pipeFd);
        // Nothing else of this process reaches the program: not a listening socket, not a browser's
        // connection, whether or not its owner marked it close-on-exec.
        close_range(static_cast<unsigned>(std::max(pipeFd, STDERR_FILENO) + 1), ~0U, 0);
        if (!dir_.empty() && chdir(dir_.c_str()) != 0) _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    close(log);
    pid_ = pid;
    out_ = pipeFds[0];
    return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (out_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            close(out_);
            out_ = -1;
            continue;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::optional<std::string> ChildProcess::WaitFor(const std::string& prefix, std::chrono::milliseconds timeout,
                                                 std::string* seen) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = ReadLine(left);
        if (!line) return std::nullopt;
        if (seen) *seen += *line + "\n";
        if (line->compare(0, prefix.size(), prefix) == 0) return line->substr(prefix.size());
    }
}

bool ChildProcess::Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

int ChildProcess::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    Forget();
    return status;
}

void ChildProcess::Forget() {
    pid_ = -1;
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + grace;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd none{};
        poll(&none, 0, 10);  // a short real pause while the program shuts down
    }
    if (done == 0) {
        kill(pid_, SIGKILL);
        // A program stuck in the kernel (a hung device) may not die at once even so: it is
        // given up on after a while rather than waited for without end.
        auto killDeadline = std::chrono::steady_clock::now() + kKillWait;
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < killDeadline) {
            pollfd none{};
            poll(&none, 0, 10);
        }
        if (done <= 0) status = -1;
    }
    Forget();
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace host
