/*
 * Keeps sign-ins in one mutex-guarded table of id digests and expiry times; a caller reads the
 * round, checks the token, then begins a session with that round, and later calls hash the id
 * again to find its entry.
 */
#include "web/sessions.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

namespace web {

namespace {
std::string Digest(const std::string& id) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), d);
    return std::string(reinterpret_cast<const char*>(d), sizeof d);
}
}  // namespace

uint64_t Sessions::Round() {
    std::lock_guard lock(mutex_);
    return round_;
}

std::string Sessions::Begin(double now, uint64_t round) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += digits[b >> 4];
        id += digits[b & 15];
    }
    std::lock_guard lock(mutex_);
    // Read under the lock EndAll takes: a sign-in that read round 0 is refused once EndAll has
    // made it 1.
    if (round != round_) return {};
    if (expiry_.size() >= kMaxSessions) {
        // Expired entries stay until looked up, so they go first; a live session is dropped only
        // if none had expired.
        std::erase_if(expiry_, [now](const auto& s) { return s.second <= now; });
        if (expiry_.size() >= kMaxSessions)
            expiry_.erase(std::min_element(expiry_.begin(), expiry_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    expiry_[Digest(id)] = now + lifetime_;
    return id;
}

bool Sessions::Valid(const std::string& id, double now) {
    if (id.empty()) return false;
    std::lock_guard lock(mutex_);
    auto it = expiry_.find(Digest(id));
    if (it == expiry_.end()) return false;
    // Begun at 1000 with lifetime 60, a session is refused from exactly 1060.
    if (now < it->second) return true;
    expiry_.erase(it);
    return false;
}

void Sessions::End(const std::string& id) {
    std::lock_guard lock(mutex_);
    expiry_.erase(Digest(id));
}

void Sessions::EndAll() {
    std::lock_guard lock(mutex_);
    expiry_.clear();
    ++round_;
}

size_t Sessions::Count() {
    std::lock_guard lock(mutex_);
    // Includes expired sessions not yet erased.
    return expiry_.size();
}

}  // namespace web
