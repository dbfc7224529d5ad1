/*
 * Makes a connection with libpq's non-blocking calls, racing one attempt per member. Init splits
 * the location into members and must succeed first; Start opens a round of attempts, and Connect
 * polls them until one is made or its time is up. Attempts stay in flight between calls to
 * Connect, so a slow one can finish in a later call. A new round starts only when no attempt is
 * left, and failures_ collects the reasons of the current round.
 */
#include "testserver/postgres_connect.h"

#include <poll.h>

#include <algorithm>

namespace testserver {

namespace {

// Empty parts are kept, so "h1,,h3" gives three parts and the positions in the host, address and
// port lists still match. An empty list gives none.
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> parts;
    if (list.empty()) return parts;
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        parts.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return parts;
        from = comma + 1;
    }
}

}  // namespace

// Blanks at the start are dropped, a run becomes one space and the end is trimmed: "a\n\tb\n"
// becomes "a b". Null gives an empty text.
std::string OneLine(const char* message) {
    std::string text;
    for (const char* c = message ? message : ""; *c; ++c) {
        bool blank = *c == '\n' || *c == '\t' || *c == ' ';
        if (blank && (text.empty() || text.back() == ' ')) continue;
        text.push_back(blank ? ' ' : *c);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool PostgresConnector::Init(const std::string& location, std::vector<std::pair<std::string, std::string>> options,
                             std::string* error) {
    location_ = location;
    options_ = std::move(options);
    char* message = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(location.c_str(), &message);
    if (!parsed) {
        *error = OneLine(message ? message : "cannot read the location");
        PQfreemem(message);
        return false;
    }
    std::vector<std::string> hosts, addresses, ports;
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
        if (!o->val) continue;
        std::string key = o->keyword;
        if (key == "host") hosts = Split(o->val);
        if (key == "hostaddr") addresses = Split(o->val);
        if (key == "port") ports = Split(o->val);
    }
    PQconninfoFree(parsed);
    // Either list may be given alone, so the longer one sets the number of members.
    size_t count = std::max(hosts.size(), addresses.size());
    members_.clear();
    if (count <= 1) {
        members_.emplace_back();  // one server: the location as it is
        return true;
    }
    for (size_t i = 0; i < count; ++i) {
        std::vector<std::pair<std::string, std::string>> member;
        if (i < hosts.size()) member.emplace_back("host", hosts[i]);
        if (i < addresses.size()) member.emplace_back("hostaddr", addresses[i]);
        // A single port serves every member; with several, each member takes the one at its own
        // position.
        if (ports.size() == 1) member.emplace_back("port", ports[0]);
        if (ports.size() > 1 && i < ports.size()) member.emplace_back("port", ports[i]);
        members_.push_back(std::move(member));
    }
    return true;
}

void PostgresConnector::Start() {
    // Noted even if every attempt fails at once, because Connect paces the next round by it.
    lastRound_ = Clock::now();
    failures_.clear();
    for (const auto& member : members_) {
        // The options, the location over them, the member's own host over that.
        std::vector<const char*> keys, values;
        for (const auto& [key, value] : options_) {
            keys.push_back(key.c_str());
            values.push_back(value.c_str());
        }
        keys.push_back("dbname");
        // With the last argument of PQconnectStartParams at 1, libpq expands a whole location
        // given as dbname. Later keys override earlier ones, so the order options, location,
        // member decides which wins.
        values.push_back(location_.c_str());
        for (const auto& [key, value] : member) {
            keys.push_back(key.c_str());
            values.push_back(value.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 1);
        if (!conn || PQstatus(conn) == CONNECTION_BAD) {
            failures_ += (failures_.empty() ? "" : "; ") + OneLine(conn ? PQerrorMessage(conn) : "out of memory");
            // libpq hands back an object even for a failed start, and it must be finished too.
            if (conn) PQfinish(conn);
            continue;
        }
        // libpq wants a new attempt treated as if it had last asked for writing, so the first poll
        // waits for POLLOUT.
        attempts_.push_back(Attempt{conn, lastRound_, PGRES_POLLING_WRITING});
    }
}

PGconn* PostgresConnector::Connect(Clock::time_point until, bool now, std::string* error) {
    if (attempts_.empty()) {
        // Without this pause, calls while the database is away would start rounds back to back.
        // Within 250 ms of the last round the caller gets that round's reasons again, unless now
        // is set.
        if (!now && Clock::now() - lastRound_ < kRetryEvery) {
            *error = failures_.empty() ? "no member took the connection" : failures_;
            return nullptr;
        }
        Start();
    }
    while (!attempts_.empty()) {
        Clock::time_point at = Clock::now();
        std::vector<pollfd> fds;
        // Timed-out attempts are removed before their descriptor is added, so fds and attempts_
        // match one to one when poll is called.
        for (size_t i = 0; i < attempts_.size();) {
            Attempt& a = attempts_[i];
            if (at - a.started >= attemptLimit_) {
                const char* host = PQhost(a.conn);
                failures_ += (failures_.empty() ? "" : "; ") + std::string(host ? host : "?") + ": no answer";
                PQfinish(a.conn);
                attempts_.erase(attempts_.begin() + static_cast<long>(i));
                continue;
            }
            short events = a.polled == PGRES_POLLING_READING ? POLLIN : POLLOUT;
            // The socket is asked for on each pass, since libpq may change it while connecting,
            // for instance when it moves on to another address.
            fds.push_back(pollfd{PQsocket(a.conn), events, 0});
            ++i;
        }
        if (attempts_.empty()) break;
        // Past `until` the attempts are only moved on by what has come already.
        auto wait = std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(until - at).count());
        // The wait is capped at the attempt limit, so a distant `until` does not keep the loop
        // from coming back to drop members that never answer.
        if (poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(wait, attemptLimit_.count()))) < 0) break;
        // f moves with each descriptor, i only past attempts that stay. When the second of three
        // fails, the third moves to index 1 while f goes on to 2, its own descriptor.
        for (size_t i = 0, f = 0; i < attempts_.size(); ++f) {
            Attempt& a = attempts_[i];
            if (fds[f].revents == 0) {
                ++i;
                continue;
            }
            a.polled = PQconnectPoll(a.conn);
            if (a.polled == PGRES_POLLING_OK) {
                PGconn* made = a.conn;
                // Taken out of the list before Drop, which finishes all attempts still in it and
                // would close the winner as well.
                attempts_.erase(attempts_.begin() + static_cast<long>(i));
                Drop();
                return made;
            }
            if (a.polled == PGRES_POLLING_FAILED) {
                failures_ += (failures_.empty() ? "" : "; ") + OneLine(PQerrorMessage(a.conn));
                PQfinish(a.conn);
                attempts_.erase(attempts_.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
        // Leaves the remaining attempts open for the next call. With `until` already past, the
        // loop has still made one pass, so an answer that had arrived was used.
        if (wait == 0 || Clock::now() >= until) break;
    }
    *error = !attempts_.empty()  ? "no member answered in time"
             : failures_.empty() ? "no member took the connection"
                                 : failures_;
    return nullptr;
}

// Also run by the destructor and after a win, so no losing attempt keeps its connection open.
void PostgresConnector::Drop() {
    for (Attempt& a : attempts_) PQfinish(a.conn);
    attempts_.clear();
}

}  // namespace testserver
