// The link to the factory's test server: one TCP connection per run, one-line requests and
// one-line replies with a three-digit status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/module/test_module.h"

// Result codes of the link operations besides a server status or a socket error number.
constexpr int32_t kLinkNotVersion22 = 1;
constexpr int32_t kLinkNotStarted = 2;
constexpr int32_t kLinkNoConnection = 3;
constexpr int32_t kLinkNoStatus = 10;
constexpr int32_t kLinkDnsFailed = -9999;

constexpr uint16_t kDefaultServerPort = 5001;
constexpr size_t kReplyBound = 499;  // bytes one reply may take
// How long a look-up, a connect, a send or a whole reply may take, in real milliseconds.
constexpr int32_t kDefaultServerTimeoutMs = 10000;

struct TestServerLink {
    int32_t socket = -1;  // -1: no connection
    int32_t timeoutMs = kDefaultServerTimeoutMs;
    // The last reply ended in a CR that was the last byte received; its LF may come first
    // in the next receive and belongs to that reply.
    bool pendingLf = false;
};

// Slot 0: the status (low 32 bits meaningful); slots 1..9: the hexadecimal values in order.
struct ServerReply {
    uint64_t slots[10];
    int32_t Code() const { return static_cast<int32_t>(static_cast<uint32_t>(slots[0])); }
};

struct ServerAddress {
    const char* host;
    uint16_t port;
    int32_t timeoutMs = kDefaultServerTimeoutMs;  // kept by the link for its later requests
};

// Looks the server up, connects, sends the identification line and reads the reply.
// 0, kLinkDnsFailed (after printing "DNS issue."; also a look-up that timed out),
// kLinkNoConnection, ETIMEDOUT for a connect that timed out, a socket error number, a ReadReply
// failure, or the reply mapped by ReplyResult.
int32_t OpenServerLink(TestServerLink* link, const ServerAddress& server, const char* name, double version,
                       uint32_t clientId, uint32_t password);

// Closes a link that is done with (the run's own link stays open for the whole run, until the
// next connect). Null, or a link already closed, is left alone.
void CloseServerLink(TestServerLink* link);

// Receives one reply line and parses it. A line longer than kReplyBound bytes is read to its
// end and dropped: its slots stay zero, so the request reads as a reply without a status.
// 0, kLinkNoConnection when there is no connection, or the socket's error number when the
// receive failed, the peer closed before a line end, or no line end came within the link's
// time (ETIMEDOUT); the link is unconnected from then on.
int32_t ReadReply(TestServerLink* link, ServerReply* reply);

// Parses the bytes of one reply into reply (all slots zeroed first).
void ParseReply(const char* text, size_t length, ServerReply* reply);

// Status 200 -> 0, status 0 -> kLinkNoStatus, any other status -> that status.
int32_t ReplyResult(const ServerReply& reply);

// Sends text as it is; the result is not examined by the callers (a closed link drops it).
void SendLine(TestServerLink* link, const char* text, size_t length);

// Sends a request line, reads the reply and maps it.
int32_t Request(TestServerLink* link, const char* line, ServerReply* reply);
// "mac\r\n": on success *mac is the reply's first value.
int32_t RequestMac(TestServerLink* link, uint64_t* mac);
// "serial\r\n": on success *serial is the reply's first value.
int32_t RequestSerial(TestServerLink* link, uint64_t* serial);
