// The floor of the test server's load benchmark: a minimal line server that answers the lines
// a station sends with the replies the test server gives, from memory, with no database. One
// thread, epoll, one receive per ready connection, replies sent at once.
//
//   line_floor_server            prints "listening on 127.0.0.1:PORT", serves until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

// Runs a level-triggered epoll loop over a nonblocking listener and its clients. Received bytes
// collect in the Connection kept under the client's descriptor, Answer turns each complete line
// into a reply, and the replies to one receive leave in one send. The serial and MAC counters are
// plain globals: the single thread needs no lock for them, and they start over with each launch.
struct Connection {
    std::string input;
};

uint64_t nextSerial = 470010002;
uint64_t nextMac = 0x902E87002001;

std::string Answer(std::string_view line) {
    // The caller splits at '\n', so a line ended by "\r\n" still carries its '\r' here; left on,
    // "serial\r" would match nothing below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    char reply[64];
    if (line == "serial") {
        // The reply carries the value before the increment: the first serial, 470010002, goes out
        // as "200 0x1C03C892".
        std::snprintf(reply, sizeof reply, "200 0x%08llX\r\n", static_cast<unsigned long long>(nextSerial++));
        return reply;
    }
    if (line == "mac") {
        std::snprintf(reply, sizeof reply, "200 0x%012llX\r\n", static_cast<unsigned long long>(nextMac++));
        return reply;
    }
    return "200\r\n";  // identification and reports
}

}  // namespace

int main() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // The address has port 0, so the kernel picks a free one; getsockname then writes it back into
    // `at` for the line printed below. The chain stops at the first failure, which leaves errno
    // for perror.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), size) != 0 || listen(listener, 1024) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        std::perror("line_floor_server: listen");
        return 1;
    }
    int poller = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{EPOLLIN, {.fd = listener}};
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    std::printf("listening on 127.0.0.1:%u\n", unsigned(ntohs(at.sin_port)));
    // Stdout is buffered in blocks when it is a pipe; without the flush a parent waiting for the
    // port would not see the line.
    std::fflush(stdout);

    std::unordered_map<int, Connection> connections;
    epoll_event ready[256];
    char buffer[16384];
    for (;;) {
        int n = epoll_wait(poller, ready, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = ready[i].data.fd;
            if (fd == listener) {
                int client;
                // Takes every pending client; the nonblocking listener ends the loop with -1
                // instead of stalling the other connections.
                while ((client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                    int one = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event e{EPOLLIN, {.fd = client}};
                    epoll_ctl(poller, EPOLL_CTL_ADD, client, &e);
                    connections[client];
                }
                continue;
            }
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            // Zero means the peer closed, negative an error. The entry must go with the
            // descriptor: the kernel reuses the number, and a new client would inherit the old
            // partial line.
            if (got <= 0) {
                close(fd);
                connections.erase(fd);
                continue;
            }
            Connection& c = connections[fd];
            c.input.append(buffer, static_cast<size_t>(got));
            std::string out;
            size_t start = 0;
            // With "serial\r\nma" buffered, Answer gets "serial\r", start becomes 8, and the erase
            // below leaves "ma" to be completed by a later receive.
            for (size_t end; (end = c.input.find('\n', start)) != std::string::npos; start = end + 1)
                out += Answer(std::string_view(c.input).substr(start, end - start));
            c.input.erase(0, start);
            if (!out.empty()) (void)!send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
    }
}
