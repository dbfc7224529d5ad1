// Who has signed in to a web server: a random id per sign-in, kept with its expiry. The cookie
// carries the id, never the access token; the table keeps only a digest of each id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace web {

class Sessions {
public:
    // Each session lasts `lifetimeSeconds` from its sign-in.
    explicit Sessions(double lifetimeSeconds) : lifetime_(lifetimeSeconds) {}

    // A new session at `now` (epoch seconds); its id, 64 hexadecimal digits from the system's
    // random source. Empty if that fails, or if every session was ended since `round` (the
    // Round() read before the sign-in's token was checked).
    std::string Begin(double now, uint64_t round);
    uint64_t Round();
    // True while the session of `id` has not expired nor been ended.
    bool Valid(const std::string& id, double now);
    void End(const std::string& id);
    void EndAll();
    double LifetimeSeconds() const { return lifetime_; }
    size_t Count();

    // Sessions kept at most; a sign-in beyond it ends the session nearest its expiry.
    static constexpr size_t kMaxSessions = 4096;

private:
    const double lifetime_;
    std::mutex mutex_;
    uint64_t round_ = 0;                              // how often every session was ended
    std::unordered_map<std::string, double> expiry_;  // by the id's digest
};

}  // namespace web
