// Connections to a PostgreSQL database, made without blocking the server's loop. A location
// naming several hosts (a replicated database: "postgresql://h1,h2,h3/db?target_session_attrs=
// read-write") is tried on all of them at once; the first that takes the connection wins (with
// read-write asked for: the primary, whichever member that is now).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testserver {

// A message of libpq's on one line (its line ends and runs of blanks one space).
std::string OneLine(const char* message);

class PostgresConnector {
public:
    using Clock = std::chrono::steady_clock;
    // An attempt at one member that has not got through by then is given up (a member cut off
    // from the network answers nothing at all).
    static constexpr std::chrono::milliseconds kAttemptLimit{3000};
    // New attempts start at most this often while the database is away.
    static constexpr std::chrono::milliseconds kRetryEvery{250};

    ~PostgresConnector() { Drop(); }
    // location as libpq reads it; options go under it (it overrides them).
    bool Init(const std::string& location, std::vector<std::pair<std::string, std::string>> options,
              std::string* error);
    // Drives the attempts in flight, starting new ones when none is (at most every kRetryEvery,
    // unless now), until one is made or `until`. The connection made (the caller's to finish),
    // or nullptr with *error saying why none is yet; the attempts go on at the next call.
    PGconn* Connect(Clock::time_point until, bool now, std::string* error);
    // Gives up every attempt in flight.
    void Drop();
    // How long an attempt may go unanswered before it is given up: kAttemptLimit, unless the
    // caller can wait longer for a slow server (opening the store, before any request waits).
    void SetAttemptLimit(std::chrono::milliseconds limit) { attemptLimit_ = limit; }

private:
    struct Attempt {
        PGconn* conn;
        Clock::time_point started;
        PostgresPollingStatusType polled;
    };
    void Start();
    std::string location_;
    std::vector<std::pair<std::string, std::string>> options_;
    // One set of overrides per member (host, hostaddr, port); a single empty one: the location as it is.
    std::vector<std::vector<std::pair<std::string, std::string>>> members_;
    std::vector<Attempt> attempts_;
    std::string failures_;  // why the attempts of the round failed
    Clock::time_point lastRound_;
    std::chrono::milliseconds attemptLimit_ = kAttemptLimit;
};

}  // namespace testserver
