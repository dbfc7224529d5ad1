// One browser connection of the web layer: its socket (and TLS session), the bytes read ahead of
// the HTTP library, and the stream the library reads a request from and writes its answer to.
// The socket is non-blocking; the connection loop waits on it between requests without a thread.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <string>

namespace web {

using SteadyTime = std::chrono::steady_clock::time_point;

class Connection {
public:
    // Takes the accepted socket; tls: the server's context, or null for plain HTTP.
    Connection(int fd, const std::string& address, SSL_CTX* tls);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // What a step of non-blocking work came to.
    enum class Progress { Done, WantRead, WantWrite, Closed };

    // Completes the TLS handshake (Done at once for plain HTTP), as far as the peer's bytes allow.
    Progress Handshake();
    // Reads what has come, until a whole request head (up to its blank line) is buffered: Done.
    // A head longer than kHeadBound is Closed.
    Progress ReadHead();
    // A buffered request head, or TLS bytes already decrypted, wait to be read.
    bool HasBuffered() const;
    // A byte of the next request (or of the TLS handshake) has come.
    bool Begun() const;

    // Blocking-with-deadline reads and writes for the HTTP library's stream; -1 on failure or
    // when the deadline passed.
    ssize_t Read(char* data, size_t size, SteadyTime deadline);
    ssize_t Write(const char* data, size_t size, SteadyTime deadline);
    bool WaitReadable(SteadyTime deadline);
    bool WaitWritable(SteadyTime deadline);

    int Fd() const { return fd_; }
    const std::string& Address() const { return address_; }

    // The loop's bookkeeping: whether it waits in the loop, since when, and how many requests
    // it served.
    bool handshaken = false;
    bool inLoop = false;
    bool heading = false;  // a byte of the next request has come
    SteadyTime since{};    // when it began to wait (idle) or its first byte came (heading)
    size_t served = 0;
    std::list<Connection*>::iterator waiting;      // in the loop's list of waiting connections
    std::list<Connection*>::iterator waitingHere;  // in its address's list

private:
    // One non-blocking read into data: the count, 0 when nothing is there yet (want says
    // which way), -1 when the peer closed or the read failed.
    ssize_t ReadSome(char* data, size_t size, Progress* want);
    ssize_t WriteSome(const char* data, size_t size, Progress* want);
    bool Wait(short events, SteadyTime deadline);
    // Marks the TLS session failed (no goodbye on close); -1.
    ssize_t Broken();

    int fd_;
    std::string address_;
    SSL* ssl_ = nullptr;
    bool broken_ = false;
    std::string ahead_;  // read, not yet taken by the library
    size_t taken_ = 0;
};

// A TLS context for serving with this certificate chain and key (PEM files), or null when
// they cannot be loaded or do not belong together.
SSL_CTX* ServerTlsContext(const std::string& certificate, const std::string& key);

// The longest request head the loop buffers before it closes the connection.
constexpr size_t kHeadBound = 16 * 1024;

// The HTTP library's view of a connection while a worker serves one request on it. Reads share
// one deadline for the whole request, so a peer that trickles its body cannot hold the worker;
// each write has its own.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection* connection, SteadyTime readDeadline, std::chrono::milliseconds writeLimit)
        : connection_(connection), readDeadline_(readDeadline), writeLimit_(writeLimit) {}

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return connection_->Fd(); }

private:
    Connection* connection_;
    SteadyTime readDeadline_;
    std::chrono::milliseconds writeLimit_;
};

}  // namespace web
