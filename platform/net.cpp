#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {
thread_local int32_t lastError = 0;

int32_t Fail() {
    lastError = errno;
    return -1;
}

int RemainingMs(NetDeadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // Rounded up, so a wait never ends a millisecond before its deadline.
    return left.count() > 3600000 ? 3600000 : static_cast<int>(left.count()) + 1;
}

// Waits until the socket is ready for events or the deadline passes: 0, or -1 with ETIMEDOUT
// (or the poll's own error) in LastNetError().
int32_t WaitReady(int32_t socket, short events, NetDeadline deadline) {
    for (;;) {
        int wait = RemainingMs(deadline);
        if (wait == 0) {
            lastError = ETIMEDOUT;
            return -1;
        }
        pollfd p{socket, events, 0};
        int ready = ::poll(&p, 1, wait);
        if (ready > 0) return 0;  // an error or hang-up shows in the call that follows
        if (ready < 0 && errno != EINTR) return Fail();
    }
}
}  // namespace

NetDeadline NetDeadlineIn(int32_t milliseconds) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
}

int32_t ResolveIPv4(const char* host, uint32_t* address, NetDeadline deadline) {
    // The resolver runs on the C library's own thread, so a name server that never answers
    // cannot hold the station past the deadline. What it works on stays allocated until it
    // is done: a request the deadline gave up on is left to it, never freed under it.
    auto* name = strdup(host ? host : "");
    auto* hints = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo)));
    auto* request = static_cast<gaicb*>(std::calloc(1, sizeof(gaicb)));
    if (!name || !hints || !request) {
        std::free(name);
        std::free(hints);
        std::free(request);
        return EAI_MEMORY;
    }
    hints->ai_family = AF_INET;
    hints->ai_socktype = SOCK_STREAM;
    request->ar_name = name;
    request->ar_request = hints;
    gaicb* list[1] = {request};
    int code = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (code != 0) {
        std::free(name);
        std::free(hints);
        std::free(request);
        return code;
    }
    for (;;) {
        int wait = RemainingMs(deadline);
        timespec limit{wait / 1000, (wait % 1000) * 1000000L};
        int waited = wait == 0 ? EAI_AGAIN : gai_suspend(list, 1, &limit);
        code = gai_error(request);
        if (code != EAI_INPROGRESS) break;
        if (waited == EAI_AGAIN) {
            int cancelled = gai_cancel(request);
            if (cancelled == EAI_ALLDONE) {
                code = gai_error(request);  // it finished just now after all
                break;
            }
            if (cancelled == EAI_CANCELED) {
                std::free(name);
                std::free(hints);
                std::free(request);
            }
            return EAI_AGAIN;
        }
    }
    addrinfo* found = request->ar_result;
    std::free(name);
    std::free(hints);
    std::free(request);
    if (code != 0) {
        if (found) freeaddrinfo(found);
        return code;
    }
    if (found == nullptr || found->ai_addr == nullptr) {
        if (found) freeaddrinfo(found);
        return EAI_NONAME;
    }
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 0;
}

int32_t OpenTcpSocket() {
    // Non-blocking, so that every wait on it is a poll with a deadline.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail();
    return fd;
}

int32_t ConnectTcp(int32_t socket, uint32_t address, uint16_t port, NetDeadline deadline) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    // Interrupted, the connect goes on in the background like one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return Fail();
    if (WaitReady(socket, POLLOUT, deadline) != 0) return -1;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return Fail();
    if (error != 0) {
        lastError = error;
        return -1;
    }
    return 0;
}

int64_t SendAll(int32_t socket, const void* data, size_t length, NetDeadline deadline) {
    const char* at = static_cast<const char*>(data);
    size_t left = length;
    while (left > 0) {
        ssize_t n = ::send(socket, at, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail();
            // A server that stops reading fills the socket's buffer: wait for room, not for ever.
            if (WaitReady(socket, POLLOUT, deadline) != 0) return -1;
            continue;
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<int64_t>(length);
}

int64_t ReceiveSome(int32_t socket, void* data, size_t capacity, NetDeadline deadline) {
    // Never a blocking receive, whatever mode the socket was made in: each wait is the poll's.
    for (;;) {
        ssize_t n = ::recv(socket, data, capacity, MSG_DONTWAIT);
        if (n >= 0) {
            if (n == 0) lastError = 0;
            return n;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail();
        if (WaitReady(socket, POLLIN, deadline) != 0) return -1;
    }
}

void CloseSocket(int32_t socket) {
    if (socket >= 0) ::close(socket);
}

int32_t LastNetError() { return lastError; }

bool ParseHostPort(const std::string& text, const char* defaultHost, std::string* host, uint16_t* port) {
    std::string h;
    std::string p;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    } else if (defaultHost != nullptr) {
        h = defaultHost;
        p = text;
    } else {
        return false;
    }
    if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long value = std::stoul(p);
    if (value > 65535) return false;
    *host = h;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace platform
