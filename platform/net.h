// TCP client sockets behind one small seam, so the module opens no socket on its own.
// Calls block; failures return -1 and leave the reason in LastNetError().
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The first IPv4 address of a host name or dotted address, in network byte order.
// Returns 0, or the resolver's non-zero code.
int32_t ResolveIPv4(const char* host, uint32_t* address);

// A new TCP stream socket, or -1.
int32_t OpenTcpSocket();
// Connects to address (network order) and port; 0 or -1.
int32_t ConnectTcp(int32_t socket, uint32_t address, uint16_t port);
// Sends all of data (never raises SIGPIPE); returns the bytes sent or -1.
int64_t SendAll(int32_t socket, const void* data, size_t length);
// One receive of at most capacity bytes: the count, 0 when the peer closed, or -1.
int64_t ReceiveSome(int32_t socket, void* data, size_t capacity);
void CloseSocket(int32_t socket);

// The last failure's error number; 0 after a receive that found the connection closed.
int32_t LastNetError();

}  // namespace platform
