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

// Handles one line (without its line end); returns the reply without its CR LF.
std::string HandleLine(std::string_view line, Session* session, const ProtocolContext& context);

// The reply to a line longer than kMaxLineBytes.
constexpr const char* kReplyTooLong = "400";

// Parses "KIND 0xSERIAL {ITEM;ITEM...}" into report (kind, serial, items). False when the
// line does not have that shape.
bool ParseReport(std::string_view line, Report* report);

}  // namespace testserver
