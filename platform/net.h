// TCP client sockets behind one small seam, so the module opens no socket on its own.
// Every call that waits on the network ends by its deadline, in real time (a scaled bench clock
// does not stretch or shrink it); failures return -1 (or a resolver code) and leave the reason
// in LastNetError(), ETIMEDOUT when the deadline passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using NetDeadline = std::chrono::steady_clock::time_point;
NetDeadline NetDeadlineIn(int32_t milliseconds);

// The first IPv4 address of a host name or dotted address, in network byte order.
// Returns 0, or the resolver's non-zero code (EAI_AGAIN when the deadline passed).
int32_t ResolveIPv4(const char* host, uint32_t* address, NetDeadline deadline);

// A new TCP stream socket, or -1.
int32_t OpenTcpSocket();
// Connects to address (network order) and port; 0 or -1.
int32_t ConnectTcp(int32_t socket, uint32_t address, uint16_t port, NetDeadline deadline);
// Sends all of data (never raises SIGPIPE); returns the bytes sent or -1.
int64_t SendAll(int32_t socket, const void* data, size_t length, NetDeadline deadline);
// One receive of at most capacity bytes: the count, 0 when the peer closed, or -1.
int64_t ReceiveSome(int32_t socket, void* data, size_t capacity, NetDeadline deadline);
void CloseSocket(int32_t socket);

// Splits "HOST:PORT" (the last colon), "[IPv6]:PORT", or, when defaultHost is given, a bare
// port with that host. The host must not be empty and the port is 1 to 5 digits up to 65535
// (0 included: any free port). False leaves host and port as they were.
bool ParseHostPort(const std::string& text, const char* defaultHost, std::string* host, uint16_t* port);

// The last failure's error number; 0 after a receive that found the connection closed.
int32_t LastNetError();

}  // namespace platform
