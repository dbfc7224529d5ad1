/*
 * Judges a server's listen settings and takes apart the request headers that show who is asking.
 * ListenPolicyError looks at settings and leans on IsLoopbackHost; the others work on single
 * header values and keep nothing between calls. The header parsers report absent or malformed
 * input through what they return, often an empty string, and have no separate error.
 */
#include "web/access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cctype>

namespace web {

bool IsLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    in_addr address{};
    std::string text(host);
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

std::string ListenPolicyError(const AccessSettings& s, const AccessNames& names) {
    if (s.tlsCertificate.empty() != s.tlsKey.empty())
        return names.section + names.certificate + " and " + names.key + " go together: give both or neither";
    // The negated comparison refuses NaN as well.
    if (!(s.sessionHours > 0) || s.sessionHours > kLongestSessionHours)
        return names.section + names.sessionHours + " must be above 0 and at most " +
               std::to_string(static_cast<int>(kLongestSessionHours));
    if (IsLoopbackHost(s.host)) return {};
    // The certificate stands for the pair here, since one without the other was turned away above.
    if (s.token.empty() || s.tlsCertificate.empty())
        return names.listener + " on " + s.host + " beyond this computer needs " + names.section + names.token + ", " +
               names.certificate + " and " + names.key + names.where;
    if (s.token.size() < 16) return names.TokenHeld() + " is too short: use at least 16 characters";
    return {};
}

bool SecretsEqual(std::string_view given, std::string_view expected) {
    unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
    // Both digests have 32 bytes, so the comparison below gets equal lengths and does not stop at
    // the first difference.
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a);
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
    return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

namespace {
std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}
}  // namespace

std::string BearerToken(std::string_view authorization) {
    authorization = Trim(authorization);
    constexpr std::string_view bearer = "Bearer ";
    // The scheme must match in its exact case. A bare "Bearer " was trimmed to 6 characters and
    // fails the size test.
    if (authorization.size() > bearer.size() && authorization.substr(0, bearer.size()) == bearer)
        return std::string(Trim(authorization.substr(bearer.size())));
    return {};
}

std::string CookieValue(std::string_view cookieHeader, std::string_view name) {
    while (!cookieHeader.empty()) {
        size_t end = cookieHeader.find(';');
        std::string_view pair = Trim(cookieHeader.substr(0, end));
        cookieHeader = end == std::string_view::npos ? std::string_view{} : cookieHeader.substr(end + 1);
        size_t eq = pair.find('=');
        // Only the first '=' splits: in "a=1; b=x=y" the cookie b is "x=y". The first pair of that
        // name wins.
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return {};
}

std::string HostName(std::string_view hostHeader) {
    hostHeader = Trim(hostHeader);
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        size_t close = hostHeader.find(']');
        // In "[::1]:80" the bracket closes at 4, so 3 characters are taken from position 1.
        return std::string(hostHeader.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(hostHeader.substr(0, hostHeader.find(':')));
}

bool SameOrigin(std::string_view origin, std::string_view secFetchSite, std::string_view hostHeader, bool tls) {
    if (secFetchSite == "cross-site" || secFetchSite == "same-site") return false;
    if (origin.empty()) return true;  // not sent by a browser's page: no cross-site request to fear
    if (origin == "null") return secFetchSite == "same-origin";
    std::string own = std::string(tls ? "https://" : "http://") + std::string(Trim(hostHeader));
    return origin == own;
}

}  // namespace web
