// Who may reach a web server of the station and how a request proves it: loopback by default,
// a token over TLS for any other address, changes by POST from the server's own pages only.
#pragma once

#include <string>
#include <string_view>

namespace web {

struct AccessSettings {
    std::string host = "127.0.0.1";  // listen address
    int port = 0;                    // 0: any free port
    std::string token;               // empty: no token asked
    std::string tlsCertificate;      // PEM files; both or neither
    std::string tlsKey;
    double sessionHours = 12;  // a sign-in lasts this long
};

// How the program that serves names its access settings, so that the rules below speak in its
// words (the panel's station.toml keys, the dashboard's options).
struct AccessNames {
    std::string section;          // put before the first name of a sentence: "[panel] "
    std::string token = "token";  // the setting that gives the token
    std::string certificate = "TLS certificate";
    std::string key = "TLS key";
    std::string sessionHours = "session hours";
    std::string where;                   // after a list of all three: " in station.toml"
    std::string listener = "listening";  // "listening on HOST", "the dashboard on HOST"
    std::string tokenHeld;               // the token itself in a sentence; empty: section + token
    std::string tlsNamedIn;              // where a TLS pair is named; empty: the certificate and key
    std::string TokenHeld() const { return tokenHeld.empty() ? section + token : tokenHeld; }
    std::string TlsNamedIn() const { return tlsNamedIn.empty() ? section + certificate + " and " + key : tlsNamedIn; }
};

// A sign-in lasts a year at most.
constexpr double kLongestSessionHours = 8760;

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

// Empty when the settings may be served; else why not. Any address beyond loopback needs a
// token and TLS: a token must not cross the factory network in clear text.
std::string ListenPolicyError(const AccessSettings& settings, const AccessNames& names = {});

// Compares two secrets in time that depends on neither (both are hashed first, so not even
// the length leaks).
bool SecretsEqual(std::string_view given, std::string_view expected);

// The token of an "Authorization: Bearer T" header; empty for any other.
std::string BearerToken(std::string_view authorization);

// The value of the cookie `name` in a Cookie header; empty when it has none.
std::string CookieValue(std::string_view cookieHeader, std::string_view name);

// The host part of a Host header ("127.0.0.1:8080" -> "127.0.0.1", "[::1]:80" -> "::1").
std::string HostName(std::string_view hostHeader);

// Whether a request that changes something comes from this server's own pages: its Origin (when
// the browser sends one) must be scheme://Host, and a cross-site fetch is refused. "Origin: null"
// (a form posted from a page whose referrer is withheld) passes only with Sec-Fetch-Site:
// same-origin, the browser's own word that the page is this server's.
bool SameOrigin(std::string_view origin, std::string_view secFetchSite, std::string_view hostHeader, bool tls);

}  // namespace web
