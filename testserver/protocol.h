// One line of the station protocol in, one reply line out. Knows nothing of sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "testserver/pools.h"
#include "testserver/stations.h"
#include "testserver/store.h"

namespace testserver {

// Longest line a station may send, line end included.
constexpr size_t kMaxLineBytes = 16000;

// What one connection has told the server so far.
struct Session {
    std::string peer;  // "address:port"
    const Station* station = nullptr;
    bool close = false;  // close once the reply is out
};

using Log = std::function<void(const std::string&)>;

struct ProtocolContext {
    Store* store;
    const Stations* stations;
    Pools pools;
    Log log;
    std::function<int64_t()> now;  // seconds since the epoch
};

// What a line got. Its text (ReplyText) is written once the round it belongs to is stored: a
// reply that stored something stands only if its round's commit does.
struct Reply {
    int code = 200;         // 200, 400, 401, 500 or 503
    bool hasValue = false;  // a value handed out: "200 0x..."
    uint64_t value = 0;
    bool stored = false;  // it wrote to the store
};

// Handles one line (without its line end). Outside a batch the store's own commit has
// happened when it returns.
Reply HandleLine(std::string_view line, Session* session, const ProtocolContext& context);

// The reply of a request whose round's commit failed: nothing of it is on disk.
Reply Unstored(const Reply& reply);

// The reply line without its CR LF.
std::string ReplyText(const Reply& reply);

// The reply to a line longer than kMaxLineBytes.
constexpr Reply kReplyTooLong{400};

// Parses "KIND 0xSERIAL {ITEM;ITEM...}" into report (kind, serial, items). False when the
// line does not have that shape.
bool ParseReport(std::string_view line, Report* report);

}  // namespace testserver
