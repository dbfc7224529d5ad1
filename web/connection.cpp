/*
 * Carries bytes between a non-blocking socket, plain or TLS, and the HTTP library. Handshake,
 * ReadHead, ReadSome and WriteSome go as far as they can without blocking and name the direction
 * to wait for; Read and Write repeat such steps, with poll between them, until a deadline.
 * ReadHead gathers bytes in ahead_, and Read hands these out, counted by taken_, before it turns
 * to the socket. Nothing here locks, so one thread at a time may use a Connection.
 */
#include "web/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace web {

namespace {

// The text form of a socket address and its port.
void AddressText(const sockaddr_storage& at, std::string* ip, int* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (at.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&at);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        *port = ntohs(v4->sin_port);
    } else if (at.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&at);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        *port = ntohs(v6->sin6_port);
    } else {
        *port = 0;
    }
    *ip = text;
}

// A head ends at its blank line, CRLF or bare LF.
bool HeadEnds(const std::string& bytes) {
    // The first pattern also finds CRLF CRLF, being its last three bytes.
    return bytes.find("\n\r\n") != std::string::npos || bytes.find("\n\n") != std::string::npos;
}

}  // namespace

SSL_CTX* ServerTlsContext(const std::string& certificate, const std::string& key) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(
        context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        // OpenSSL queues errors per thread; a leftover could make a later SSL_get_error blame a
        // healthy connection.
        ERR_clear_error();
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

Connection::Connection(int fd, const std::string& address, SSL_CTX* tls) : fd_(fd), address_(address) {
    if (tls != nullptr) {
        // If this fails, handshaken stays false without a session, and Handshake answers Closed
        // instead of going on in plain HTTP.
        ssl_ = SSL_new(tls);
        if (ssl_ != nullptr) {
            SSL_set_fd(ssl_, fd_);
            SSL_set_accept_state(ssl_);
            // With partial writes SSL_write may report less than the whole buffer, which Write
            // adds up in sent.
            SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        }
    } else {
        handshaken = true;
    }
}

Connection::~Connection() {
    if (ssl_ != nullptr) {
        // One try at a clean close (never after a failed read or write: the session is broken);
        // a peer that does not read it loses nothing.
        if (handshaken && !broken_) SSL_shutdown(ssl_);
        // SSL_set_fd leaves the descriptor with its caller, so it is closed separately below.
        SSL_free(ssl_);
    }
    ::close(fd_);
}

ssize_t Connection::ReadSome(char* data, size_t size, Progress* want) {
    *want = Progress::WantRead;
    if (ssl_ == nullptr) {
        ssize_t n = ::recv(fd_, data, size, 0);
        if (n > 0) return n;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        // A 0 from recv is the peer's end of stream; it becomes -1 because 0 here means nothing
        // yet.
        return -1;
    }
    // SSL_read takes an int, hence the cap of 1 MiB a call.
    int n = SSL_read(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n > 0) return n;
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ: return 0;
        // A TLS read may have protocol bytes to send first; waiting for input then could last
        // until the deadline.
        case SSL_ERROR_WANT_WRITE: *want = Progress::WantWrite; return 0;
        case SSL_ERROR_ZERO_RETURN: return -1;  // the peer closed its side cleanly
        default: return Broken();
    }
}

ssize_t Connection::WriteSome(const char* data, size_t size, Progress* want) {
    *want = Progress::WantWrite;
    if (ssl_ == nullptr) {
        // The flag covers plain sockets only; for TLS the calling thread must have SIGPIPE
        // blocked.
        ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        return -1;
    }
    int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n > 0) return n;
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_WRITE: return 0;
        case SSL_ERROR_WANT_READ: *want = Progress::WantRead; return 0;
        default: return Broken();
    }
}

ssize_t Connection::Broken() {
    broken_ = true;
    ERR_clear_error();
    return -1;
}

Connection::Progress Connection::Handshake() {
    if (handshaken) return Progress::Done;
    if (ssl_ == nullptr) return Progress::Closed;
    int n = SSL_do_handshake(ssl_);
    if (n == 1) {
        handshaken = true;
        return Progress::Done;
    }
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ: return Progress::WantRead;
        case SSL_ERROR_WANT_WRITE: return Progress::WantWrite;
        default: Broken(); return Progress::Closed;
    }
}

Connection::Progress Connection::ReadHead() {
    // Drops what the last request consumed. The rest may be a pipelined request, which the check
    // below finds without reading.
    if (taken_ > 0) {
        ahead_.erase(0, taken_);
        taken_ = 0;
    }
    for (;;) {
        if (HeadEnds(ahead_)) return Progress::Done;
        // With 16000 bytes buffered the next read asks for at most 384, so ahead_ stops at 16384;
        // a head that has not ended by then is refused.
        if (ahead_.size() >= kHeadBound) return Progress::Closed;
        char chunk[4096];
        Progress want = Progress::WantRead;
        ssize_t n = ReadSome(chunk, std::min(sizeof chunk, kHeadBound - ahead_.size()), &want);
        if (n < 0) return Progress::Closed;
        if (n == 0) return want;
        ahead_.append(chunk, static_cast<size_t>(n));
    }
}

// SSL_pending counts bytes OpenSSL has already taken off the socket, which poll and epoll cannot
// announce.
bool Connection::HasBuffered() const { return ahead_.size() > taken_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

bool Connection::Begun() const { return HasBuffered() || (ssl_ != nullptr && !handshaken && !SSL_in_before(ssl_)); }

bool Connection::Wait(short events, SteadyTime deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, events, 0};
        // The cast rounds down, so one is added: 2.7 ms left polls for 3 instead of waking early
        // for another round. Waits beyond 60000 ms go round the loop again.
        int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
        // A hangup or socket error counts as ready too; the next read or write reports it.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool Connection::WaitReadable(SteadyTime deadline) { return HasBuffered() || Wait(POLLIN, deadline); }

bool Connection::WaitWritable(SteadyTime deadline) { return Wait(POLLOUT, deadline); }

ssize_t Connection::Read(char* data, size_t size, SteadyTime deadline) {
    // Buffered bytes go out without a look at the deadline, even if fewer than asked: with 30
    // buffered and 25 taken, a call for 10 gets 5.
    if (ahead_.size() > taken_) {
        size_t n = std::min(size, ahead_.size() - taken_);
        std::memcpy(data, ahead_.data() + taken_, n);
        taken_ += n;
        if (taken_ == ahead_.size()) {
            ahead_.clear();
            taken_ = 0;
        }
        return static_cast<ssize_t>(n);
    }
    for (;;) {
        Progress want = Progress::WantRead;
        ssize_t n = ReadSome(data, size, &want);
        if (n != 0) return n;
        if (!Wait(want == Progress::WantWrite ? POLLOUT : POLLIN, deadline)) return -1;
    }
}

// Success means the full size was written. A -1 may come after part has gone out, so the caller
// cannot simply send the same data again.
ssize_t Connection::Write(const char* data, size_t size, SteadyTime deadline) {
    size_t sent = 0;
    while (sent < size) {
        Progress want = Progress::WantWrite;
        ssize_t n = WriteSome(data + sent, size - sent, &want);
        if (n < 0) return -1;
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (!Wait(want == Progress::WantRead ? POLLIN : POLLOUT, deadline)) return -1;
    }
    return static_cast<ssize_t>(sent);
}

bool ConnectionStream::is_readable() const { return connection_->WaitReadable(readDeadline_); }

bool ConnectionStream::is_writable() const {
    return connection_->WaitWritable(std::chrono::steady_clock::now() + writeLimit_);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) { return connection_->Read(ptr, size, readDeadline_); }

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    return connection_->Write(ptr, size, std::chrono::steady_clock::now() + writeLimit_);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage at{};
    socklen_t size = sizeof at;
    // The unspecified family makes AddressText give an empty address and port 0.
    if (::getpeername(connection_->Fd(), reinterpret_cast<sockaddr*>(&at), &size) != 0) at.ss_family = AF_UNSPEC;
    AddressText(at, &ip, &port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage at{};
    socklen_t size = sizeof at;
    if (::getsockname(connection_->Fd(), reinterpret_cast<sockaddr*>(&at), &size) != 0) at.ss_family = AF_UNSPEC;
    AddressText(at, &ip, &port);
}

}  // namespace web
