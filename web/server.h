// The station's web server, for the operator panel and the test server's dashboard alike: the
// packaged HTTP library's routing on the connections of connection_loop.h (idle ones hold no
// thread; a fixed pool serves the requests), the access rules of access.h in front of every
// route (with a token: a session from the sign-in form, or the token itself as a bearer for
// scripts; wrong tokens slowed), the pages' shared stylesheet and script (/web/page.css,
// /web/page.js), the program's own assets, packaged scripts, and live event streams.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "web/access.h"
#include "web/assets.h"
#include "web/connection_loop.h"
#include "web/event_stream.h"
#include "web/guessing.h"
#include "web/sessions.h"

namespace web {

using Request = httplib::Request;
using Response = httplib::Response;
using Handler = std::function<void(const Request&, Response&)>;

struct ServerOptions : AccessSettings {
    // Every live-event client holds a thread while it watches; the rest serve requests. A
    // stream beyond maxStreams is refused (503) so pages and the API never wait for a thread.
    size_t threads = 16;
    size_t maxStreams = 12;
    std::string title = "Station";     // the login page's heading
    GuessPolicy guessing;              // how wrong tokens are slowed
    platform::Clock* clock = nullptr;  // the time of sessions and waits; nullptr: real time
    AccessNames names;                 // how the messages name the access settings
    // Caps and time limits of the connections (its worker count is `threads`).
    ConnectionLimits connections;
    // The longest request body taken; a longer one is answered 413.
    size_t maxBody = 64 * 1024;
};

// The cookie that holds a signed-in browser's session id.
constexpr const char* kSessionCookie = "station_session";

// The packaged chart library, served under /js/chart.js/ when installed.
constexpr const char* kChartJsDir = "/usr/share/javascript/chart.js";

class WebServer {
public:
    explicit WebServer(ServerOptions options);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Routes are added before Start.
    void Get(const std::string& path, Handler handler);
    // A route that changes something: POST only (GET answers 405) and same-origin only.
    void Post(const std::string& path, Handler handler);
    // A POST route whose handler checks the caller's own credentials (a station's, say): exempt
    // from the token and the sign-in, never from the listener's rules (TLS beyond loopback, a
    // loopback name without a token) nor from the same-origin rule.
    void PostWithOwnCredentials(const std::string& path, Handler handler);
    // A route that removes something: same-origin only, as Post (whose GET answers 405).
    void Delete(const std::string& path, Handler handler);
    void Assets(const AssetTable& table);
    // Serves files of a folder under a URL prefix; false when the folder is missing.
    bool Mount(const std::string& prefix, const std::string& dir);
    // Server-sent events of a stream; a reader resumes after its Last-Event-ID.
    void Stream(const std::string& path, EventStream* stream);

    // Checks the access rules, loads TLS, binds and serves on its own thread. False with a message.
    bool Start(std::string* error);
    // Ends the streams it serves, then the server; waits for its threads.
    void Stop();
    int Port() const { return port_; }
    std::string Url() const;  // http(s)://host:port/
    // Open connections, waiting or being served.
    size_t OpenConnections() const { return connections_ ? connections_->OpenConnections() : 0; }
    // Replaces the access token and ends every session signed in with the old one. False with a
    // message for a token the server could not have started with (none at all included).
    bool SetToken(const std::string& token, std::string* error);
    size_t SessionCount() { return sessions_.Count(); }

private:
    enum class Verdict { Right, Wrong, Slowed };
    httplib::Server::HandlerResponse Guard(const Request& request, Response& response);
    // Whether the browser's session or the bearer token lets the request in; else answers it.
    bool Admitted(const Request& request, Response& response);
    // A POST to a route that checks its own credentials.
    bool OwnCredentials(const Request& request) const;
    // A token given from an address: right, wrong, or refused unchecked while the address
    // waits (a 429 with its Retry-After set; *waitMs the wait).
    Verdict CheckToken(const std::string& address, const std::string& given, Response& response, int64_t* waitMs);
    void LoginRoutes();
    std::string SessionCookie(const std::string& id, int64_t maxAgeSeconds) const;
    std::string Token();
    double Now() { return clock_->Now(); }

    class Engine;

    ServerOptions options_;
    platform::RealClock realClock_;
    platform::Clock* clock_;
    const bool tokenAsked_;  // a server started with a token keeps one
    std::mutex tokenMutex_;  // options_.token
    web::Sessions sessions_;
    GuessThrottle guessing_;
    std::unique_ptr<Engine> server_;
    SSL_CTX* tls_ = nullptr;
    std::unique_ptr<ConnectionLoop> connections_;
    int port_ = 0;
    std::atomic<size_t> openStreams_{0};
    std::vector<EventStream*> streams_;
    std::vector<std::string> ownCredentials_;  // paths of PostWithOwnCredentials
};

// A JSON error body {"error": message} with a status.
void JsonError(Response& response, int status, const std::string& message);

}  // namespace web
