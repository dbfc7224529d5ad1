#include "src/server/server_link.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/net.h"
#include "src/console/text_output.h"

namespace {

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Decimal conversion with leading blanks and a sign; stops at the first non-digit.
uint64_t DecimalAt(const char* text, size_t length, size_t p) {
    while (p < length && (text[p] == ' ' || text[p] == '\t')) ++p;
    bool negative = false;
    if (p < length && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
    uint64_t value = 0;
    while (p < length && text[p] >= '0' && text[p] <= '9') value = value * 10 + static_cast<uint64_t>(text[p++] - '0');
    return negative ? ~value + 1 : value;
}

uint64_t HexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint64_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint64_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint64_t>(c - 'a' + 10);
    return 0;  // still shifts the value: the server's replies carry only digits
}

bool IsX(const char* text, size_t length, size_t p) { return p < length && (text[p] == 'x' || text[p] == 'X'); }

// Marks the link unconnected; the socket is closed so a failed run leaves no descriptor behind.
void Disconnect(TestServerLink* link) {
    platform::CloseSocket(link->socket);
    link->socket = -1;
    link->pendingLf = false;
}

}  // namespace

void CloseServerLink(TestServerLink* link) {
    if (link) Disconnect(link);
}

void ParseReply(const char* text, size_t length, ServerReply* reply) {
    std::memset(reply->slots, 0, sizeof reply->slots);
    length = strnlen(text, length);
    size_t p = 0;
    int k = 0;
    while (p < length && k < 10) {
        if (IsLineEnd(text[p])) break;
        if (IsX(text, length, p + 1)) {
            p += 2;
            ++k;
            continue;
        }
        if (k == 0) {
            reply->slots[0] = DecimalAt(text, length, p);
            p += 3;
        } else {
            while (p < length && (text[p] == ' ' || text[p] == '\t')) ++p;
            if (IsX(text, length, p + 1)) p += 2;
            uint64_t value = 0;
            // A value ends at a blank or either line-end byte, so a bare-LF reply reads right.
            while (p < length && text[p] != ' ' && !IsLineEnd(text[p])) value = value * 16 + HexDigit(text[p++]);
            reply->slots[k] = value;
        }
        ++k;
    }
}

int32_t ReadReply(TestServerLink* link, ServerReply* reply) {
    std::memset(reply->slots, 0, sizeof reply->slots);
    if (link == nullptr || link->socket == -1) return kLinkNoConnection;
    char text[kReplyBound + 1];
    size_t length = 0;
    bool ended = false;
    // Past the bound the line is still read to its end, into scratch, so its tail cannot
    // pass for the next request's reply; the line itself then reads as no reply at all.
    bool overlong = false;
    char scratch[512];
    // The whole reply shares one deadline, so a server that trickles bytes cannot stretch it.
    const platform::NetDeadline deadline = platform::NetDeadlineIn(link->timeoutMs);
    // A reply may arrive in several segments: gather it up to its line end, so no value is
    // parsed from half a line.
    while (!ended) {
        overlong = overlong || length == kReplyBound;
        char* into = overlong ? scratch : text + length;
        size_t room = overlong ? sizeof scratch : kReplyBound - length;
        int64_t n = platform::ReceiveSome(link->socket, into, room, deadline);
        if (n <= 0) {
            // Closed or failed, possibly in the middle of a line: nothing of it is used.
            int32_t code = n == 0 ? 0 : platform::LastNetError();
            Disconnect(link);
            return code;
        }
        size_t got = static_cast<size_t>(n);
        if (link->pendingLf) {
            link->pendingLf = false;
            if (into[0] == '\n') {
                std::memmove(into, into + 1, --got);
                if (got == 0) continue;
            }
        }
        for (size_t i = 0; i < got && !ended; ++i) {
            if (IsLineEnd(into[i])) {
                ended = true;
                link->pendingLf = into[i] == '\r' && i + 1 == got;
            }
        }
        if (!overlong) length += got;
    }
    if (overlong) return 0;  // the slots stay zero: the request fails as a malformed reply
    text[length] = '\0';
    ParseReply(text, length, reply);
    return 0;
}

int32_t ReplyResult(const ServerReply& reply) {
    int32_t code = reply.Code();
    if (code == 200) return 0;
    if (code == 0) return kLinkNoStatus;
    return code;
}

void SendLine(TestServerLink* link, const char* text, size_t length) {
    if (link == nullptr || link->socket == -1) return;
    platform::SendAll(link->socket, text, length, platform::NetDeadlineIn(link->timeoutMs));
}

int32_t Request(TestServerLink* link, const char* line, ServerReply* reply) {
    SendLine(link, line, std::strlen(line));
    ReadReply(link, reply);
    return ReplyResult(*reply);
}

int32_t RequestMac(TestServerLink* link, uint64_t* mac) {
    ServerReply reply;
    int32_t result = Request(link, "mac\r\n", &reply);
    if (result == 0) *mac = reply.slots[1];
    return result;
}

int32_t RequestSerial(TestServerLink* link, uint64_t* serial) {
    ServerReply reply;
    int32_t result = Request(link, "serial\r\n", &reply);
    if (result == 0) *serial = reply.slots[1];
    return result;
}

int32_t OpenServerLink(TestServerLink* link, const ServerAddress& server, const char* name, double version,
                       uint32_t clientId, uint32_t password) {
    link->timeoutMs = server.timeoutMs > 0 ? server.timeoutMs : kDefaultServerTimeoutMs;
    uint32_t address = 0;
    if (platform::ResolveIPv4(server.host, &address, platform::NetDeadlineIn(link->timeoutMs)) != 0) {
        Print("DNS issue.");
        return kLinkDnsFailed;
    }
    link->socket = platform::OpenTcpSocket();
    link->pendingLf = false;
    if (link->socket < 0) {
        link->socket = -1;
        return platform::LastNetError();
    }
    if (platform::ConnectTcp(link->socket, address, server.port, platform::NetDeadlineIn(link->timeoutMs)) != 0) {
        // A server that never takes the connection is told apart from one that refuses it.
        return platform::LastNetError() == ETIMEDOUT ? ETIMEDOUT : kLinkNoConnection;
    }

    char line[500];
    char piece[64];
    CopyBounded(line, "ID ");
    AppendBounded(line, name);
    AppendBounded(line, " ");
    Format64(piece, "%.02f", version);
    AppendBounded(line, piece);
    AppendBounded(line, " CVTJ:");
    Format64(piece, "%08X", clientId);
    AppendBounded(line, piece);
    AppendBounded(line, " PW:");
    Format64(piece, "%08X\r\n", password);
    AppendBounded(line, piece);
    SendLine(link, line, std::strlen(line));
    // The password leaves no copy behind in memory once sent.
    explicit_bzero(piece, sizeof piece);
    explicit_bzero(line, sizeof line);

    ServerReply reply;
    int32_t code = ReadReply(link, &reply);
    if (code != 0) {
        Disconnect(link);
        return code;
    }
    return ReplyResult(reply);
}
