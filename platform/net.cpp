#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
thread_local int32_t lastError = 0;

int32_t Fail() {
    lastError = errno;
    return -1;
}
}  // namespace

int32_t ResolveIPv4(const char* host, uint32_t* address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int code = getaddrinfo(host, nullptr, &hints, &found);
    if (code != 0) return code;
    if (found == nullptr || found->ai_addr == nullptr) {
        if (found) freeaddrinfo(found);
        return EAI_NONAME;
    }
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 0;
}

int32_t OpenTcpSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail();
    return fd;
}

int32_t ConnectTcp(int32_t socket, uint32_t address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    for (;;) {
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
        if (errno != EINTR) return Fail();
    }
}

int64_t SendAll(int32_t socket, const void* data, size_t length) {
    const char* at = static_cast<const char*>(data);
    size_t left = length;
    while (left > 0) {
        ssize_t n = ::send(socket, at, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail();
        }
        at += n;
        left -= static_cast<size_t>(n);
    }
    return static_cast<int64_t>(length);
}

int64_t ReceiveSome(int32_t socket, void* data, size_t capacity) {
    for (;;) {
        ssize_t n = ::recv(socket, data, capacity, 0);
        if (n >= 0) {
            if (n == 0) lastError = 0;
            return n;
        }
        if (errno != EINTR) return Fail();
    }
}

void CloseSocket(int32_t socket) {
    if (socket >= 0) ::close(socket);
}

int32_t LastNetError() { return lastError; }

}  // namespace platform
