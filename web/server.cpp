/*
 * Puts token access, browser sessions, static assets and live event streams on top of an HTTP
 * library whose connections ConnectionLoop handles. A worker passes each request through
 * Engine::Serve into the library's routing, where Guard decides before any route handler runs.
 * Guard relies on Admitted, which takes a session cookie or a bearer token; bearer tokens and the
 * sign-in form share CheckToken, and so one throttle per address. Routes and streams have to be
 * registered before Start, because the workers read those lists without a lock. Stop ends the
 * streams first, then the threads.
 */
#include "web/server.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/text.h"

// The stylesheet and script every page shares (web/assets/), under /web/.
extern const web::AssetTable kWebAssets;

namespace web {

namespace {

// How long a stream waits for an event before it writes a comment: a closed browser is noticed
// on the next write.
constexpr std::chrono::seconds kStreamHeartbeat{5};

// The certificate setting alone decides this, even when its context failed to load; Start refuses
// to run in that case, so the https URL and the Secure cookie match what is really served.
bool IsTls(const ServerOptions& options) { return !options.tlsCertificate.empty(); }

// Allows the characters the Bearer scheme can carry, so one token works both in an Authorization
// header and in the form. An empty token passes; callers deal with that case themselves.
bool TokenCharactersSafe(const std::string& token) {
    // The loop variable is unsigned because isalnum is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (unsigned char c : token) {
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' || c == '='))
            return false;
    }
    return true;
}

std::string TokenCharactersText(const AccessNames& names) {
    return names.TokenHeld() + " may hold letters, digits and - _ . ~ + / = only";
}

// Rounds as the Retry-After header does, so text and header agree: 1500 ms reads as 2 s.
std::string SlowedText(int64_t waitMs) {
    return "Too many wrong tokens from this address: try again in " + std::to_string(RetryAfterSeconds(waitMs)) + " s.";
}

// Title and message are escaped here, so callers pass plain text. The inline style block needs the
// looser content policy that LoginRoutes sets with this page.
std::string LoginPage(const std::string& title, const std::string& message) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           platform::MarkupEscape(title) +
           ": sign in</title><style>"
           "body{font:18px system-ui,sans-serif;margin:0;display:flex;justify-content:center;"
           "align-items:center;min-height:100vh;background:#eef1f4}"
           "form{background:#fff;padding:2em;border-radius:8px;box-shadow:0 1px 4px #0003;max-width:90vw}"
           "input{font:inherit;padding:.4em;width:16em;max-width:100%;box-sizing:border-box}"
           "button{font:inherit;padding:.4em 1.2em;margin-top:1em}.error{color:#b00020}</style></head><body>"
           "<form method=\"post\" action=\"/login\"><h1>" +
           platform::MarkupEscape(title) + "</h1>" +
           (message.empty() ? "" : "<p class=\"error\">" + platform::MarkupEscape(message) + "</p>") +
           "<label>Access token<br><input type=\"password\" name=\"token\" autocomplete=\"current-password\" "
           "autofocus></label><br><button type=\"submit\">Sign in</button></form></body></html>";
}

}  // namespace

// The JSON library quotes the message, but its dump throws on invalid UTF-8, so the message must
// be valid UTF-8.
void JsonError(Response& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
}

// The packaged library's routing and request handling, given one request at a time on a
// connection the loop accepted and read the head of.
class WebServer::Engine : public httplib::Server {
public:
    // False when the connection is to close.
    bool Serve(httplib::Stream& stream, bool closeConnection) {
        // The library can report success and still want the connection closed, so both results
        // count.
        bool closed = false;
        bool ok = process_request(stream, closeConnection, closed, nullptr);
        return ok && !closed;
    }
    // The library takes a missing listening socket for a server that stops, and ends the answers
    // it streams; the connection loop holds the real one.
    void SetServing(bool on) { svr_sock_ = on ? 0 : INVALID_SOCKET; }
};

WebServer::WebServer(ServerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &realClock_),
      tokenAsked_(!options_.token.empty()),
      sessions_(options_.sessionHours * 3600),
      guessing_(options_.guessing) {
    server_ = std::make_unique<Engine>();
    // A failed load leaves tls_ null here; Start reports it, as a constructor has no error text to
    // return.
    if (IsTls(options_)) tls_ = ServerTlsContext(options_.tlsCertificate, options_.tlsKey);
    server_->set_payload_max_length(options_.maxBody);
    // Runs ahead of the routing, so routes added after this constructor are guarded as well.
    server_->set_pre_routing_handler([this](const Request& q, Response& r) { return Guard(q, r); });
    server_->set_post_routing_handler([](const Request& q, Response& r) {
        r.set_header("X-Content-Type-Options", "nosniff");
        // Pages of this server may frame each other (a station's fixture columns), no other site.
        r.set_header("X-Frame-Options", "SAMEORIGIN");
        // Links to other sites carry no address of this one; this server's own pages keep theirs,
        // so the browser names their origin when they post a form (no-referrer made it "null").
        r.set_header("Referrer-Policy", "same-origin");
        // A handler that set its own policy keeps it; the sign-in page depends on this for its
        // inline style.
        if (!r.has_header("Content-Security-Policy"))
            r.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'self'");
        if (q.path.find("/api/") != std::string::npos) r.set_header("Cache-Control", "no-store");
    });
    server_->set_exception_handler(
        [](const Request&, Response& r, std::exception_ptr) { JsonError(r, 500, "internal error"); });
    LoginRoutes();
    Assets(kWebAssets);
    // The browser's tab icon, which it asks for on every page, the sign-in form's included.
    for (size_t k = 0; k < kWebAssets.count; ++k) {
        const Asset& a = kWebAssets.assets[k];
        if (std::string(a.path) != "/web/icon.svg") continue;
        // The lambda copies the Asset but not the bytes it points to, so the table's data must
        // outlive the server.
        server_->Get("/favicon.ico", [a](const Request&, Response& r) {
            r.set_header("Cache-Control", "max-age=86400");
            r.set_content(reinterpret_cast<const char*>(a.data), a.size, a.contentType);
        });
    }
}

// The threads must be gone before the TLS context they were started with is released.
WebServer::~WebServer() {
    Stop();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
}

// Handled means the refusal is already written into r and no route runs; Unhandled lets the
// routing go on. The exempt paths are those needed without a session: signing in, signing out with
// an expired cookie, and the tab icon. Paths with their own credentials skip Admitted only.
httplib::Server::HandlerResponse WebServer::Guard(const Request& q, Response& r) {
    using Result = httplib::Server::HandlerResponse;
    if (!tokenAsked_) {
        // Without a token only this computer may use the server, and only by a loopback name:
        // a foreign page that rebinds its own name to 127.0.0.1 is turned away here.
        if (!IsLoopbackHost(HostName(q.get_header_value("Host")))) {
            JsonError(r, 403, "this server answers on its loopback address only");
            return Result::Handled;
        }
    } else if (q.path != "/login" && q.path != "/logout" && q.path != "/favicon.ico" && !OwnCredentials(q) &&
               !Admitted(q, r)) {
        return Result::Handled;
    }
    // Applies with or without a token and to the exempt paths too, since a browser may attach
    // cookies to a form that another site's page submits.
    if (q.method != "GET" && q.method != "HEAD" &&
        !SameOrigin(q.get_header_value("Origin"), q.get_header_value("Sec-Fetch-Site"), q.get_header_value("Host"),
                    IsTls(options_))) {
        JsonError(r, 403, "requests from another site's pages are refused");
        return Result::Handled;
    }
    return Result::Unhandled;
}

// The cookie is checked first, so a signed-in browser is not held up when someone else behind the
// same address is being slowed. On false, r already holds the whole answer.
bool WebServer::Admitted(const Request& q, Response& r) {
    if (sessions_.Valid(CookieValue(q.get_header_value("Cookie"), kSessionCookie), Now())) return true;
    std::string bearer = BearerToken(q.get_header_value("Authorization"));
    if (!bearer.empty()) {
        int64_t wait = 0;
        switch (CheckToken(q.remote_addr, bearer, r, &wait)) {
            case Verdict::Right: return true;
            case Verdict::Slowed:
                // CheckToken has already set status 429 and Retry-After; only the body is added
                // here.
                r.set_content(nlohmann::json{{"error", SlowedText(wait)}, {"retryAfterMs", wait}}.dump(),
                              "application/json");
                return false;
            case Verdict::Wrong: break;
        }
    }
    // API clients and non-GET requests get a plain 401 they can act on; only a page load is sent
    // to the form. A HEAD request therefore gets 401 as well.
    if (q.path.rfind("/api/", 0) == 0 || q.method != "GET") {
        r.set_header("WWW-Authenticate", "Bearer");
        JsonError(r, 401, "a valid access token is needed");
    } else {
        r.set_redirect("/login", 303);
    }
    return false;
}

// While a wait runs the given token is not compared at all, so even the right one is answered
// Slowed. With the default policy five wrong tokens return Wrong; the sixth starts a 1000 ms wait
// and is itself answered 429 with Retry-After 1.
WebServer::Verdict WebServer::CheckToken(const std::string& address, const std::string& given, Response& r,
                                         int64_t* waitMs) {
    // Read once, so the wait check and the new wait count from the same moment.
    double now = Now();
    *waitMs = guessing_.WaitMs(address, now);
    if (*waitMs == 0) {
        if (SecretsEqual(given, Token())) {
            guessing_.Right(address);
            return Verdict::Right;
        }
        *waitMs = guessing_.Wrong(address, now);
        if (*waitMs == 0) return Verdict::Wrong;
    }
    r.status = 429;
    r.set_header("Retry-After", std::to_string(RetryAfterSeconds(*waitMs)));
    return Verdict::Slowed;
}

// Returns a copy made under the lock, because SetToken may replace the string while a worker
// compares it.
std::string WebServer::Token() {
    std::lock_guard lock(tokenMutex_);
    return options_.token;
}

// Replaces a token but cannot switch token access on or off, as tokenAsked_ is fixed at
// construction. The checks run on a copy of the settings, so a refused token leaves the current
// one and its sessions untouched.
bool WebServer::SetToken(const std::string& token, std::string* error) {
    std::lock_guard lock(tokenMutex_);
    AccessSettings changed = options_;
    changed.token = token;
    *error = !tokenAsked_ || token.empty() ? "a token is set at the start, and kept"
                                           : ListenPolicyError(changed, options_.names);
    if (error->empty() && !TokenCharactersSafe(token)) *error = TokenCharactersText(options_.names);
    if (!error->empty()) return false;
    options_.token = token;
    // Sessions begun with the old token end with it, so every browser has to sign in again.
    sessions_.EndAll();
    return true;
}

void WebServer::LoginRoutes() {
    auto page = [this](Response& r, int status, const std::string& message) {
        r.status = status;
        r.set_header("Content-Security-Policy", "default-src 'self'; style-src 'unsafe-inline'");
        r.set_content(LoginPage(options_.title, message), "text/html; charset=utf-8");
    };
    server_->Get("/login", [this, page](const Request&, Response& r) {
        if (!tokenAsked_) return r.set_redirect("/", 303);
        page(r, 200, "");
    });
    // Registered on server_ directly, because the Post wrapper would also add a 405 answer for
    // GET, and this path has a real GET page.
    server_->Post("/login", [this, page](const Request& q, Response& r) {
        if (!tokenAsked_) return r.set_redirect("/", 303);
        std::string given = q.has_param("token") ? q.get_param_value("token") : "";
        if (given.empty()) return page(r, 401, "Enter the access token.");
        int64_t wait = 0;
        // Must be read before CheckToken: Begin compares against it, so a token replaced between
        // the check and the new session yields an empty id instead of a session earned with the
        // old token.
        uint64_t round = sessions_.Round();
        switch (CheckToken(q.remote_addr, given, r, &wait)) {
            case Verdict::Wrong: return page(r, 401, "That token is not right.");
            case Verdict::Slowed: return page(r, 429, SlowedText(wait));
            case Verdict::Right: break;
        }
        std::string id = sessions_.Begin(Now(), round);
        if (id.empty()) return page(r, 503, "The token changed, or no session could be made: sign in again.");
        r.set_header("Set-Cookie", SessionCookie(id, static_cast<int64_t>(sessions_.LifetimeSeconds())));
        r.set_redirect("/", 303);
    });
    Post("/logout", [this](const Request& q, Response& r) {
        sessions_.End(CookieValue(q.get_header_value("Cookie"), kSessionCookie));
        // An empty value with Max-Age 0 makes the browser drop the cookie, even if the session had
        // already ended.
        r.set_header("Set-Cookie", SessionCookie("", 0));
        r.set_redirect(tokenAsked_ ? "/login" : "/", 303);
    });
    // Whether this browser is signed in (its pages then offer to sign out).
    server_->Get("/api/session", [this](const Request& q, Response& r) {
        // Looks at the cookie only: a client admitted by a bearer token gets false, as it has no
        // session to sign out of.
        bool signedIn = sessions_.Valid(CookieValue(q.get_header_value("Cookie"), kSessionCookie), Now());
        r.set_content(nlohmann::json{{"signedIn", signedIn}}.dump(), "application/json");
    });
}

// HttpOnly keeps the id from page scripts, and Strict keeps it off requests that other sites
// start. Secure is added only under TLS, since browsers would not send such a cookie back over
// plain HTTP.
std::string WebServer::SessionCookie(const std::string& id, int64_t maxAgeSeconds) const {
    std::string cookie = std::string(kSessionCookie) + "=" + id + "; Path=/; Max-Age=" + std::to_string(maxAgeSeconds) +
                         "; HttpOnly; SameSite=Strict";
    if (IsTls(options_)) cookie += "; Secure";
    return cookie;
}

void WebServer::Get(const std::string& path, Handler handler) { server_->Get(path, std::move(handler)); }

void WebServer::Post(const std::string& path, Handler handler) {
    server_->Post(path, std::move(handler));
    // Without this a GET would fall through to a 404. The library takes the first matching route,
    // so a GET handler added later for the same path is never reached.
    server_->Get(path, [](const Request&, Response& r) {
        r.set_header("Allow", "POST");
        JsonError(r, 405, "use POST");
    });
}

void WebServer::PostWithOwnCredentials(const std::string& path, Handler handler) {
    // OwnCredentials compares whole strings, so the path must be literal; a route pattern would
    // never match there and would still ask for the server's token.
    ownCredentials_.push_back(path);
    Post(path, std::move(handler));
}

bool WebServer::OwnCredentials(const Request& q) const {
    return q.method == "POST" &&
           std::find(ownCredentials_.begin(), ownCredentials_.end(), q.path) != ownCredentials_.end();
}

void WebServer::Delete(const std::string& path, Handler handler) { server_->Delete(path, std::move(handler)); }

void WebServer::Assets(const AssetTable& table) {
    for (size_t k = 0; k < table.count; ++k) {
        const Asset& a = table.assets[k];
        auto serve = [a](const Request&, Response& r) {
            r.set_content(reinterpret_cast<const char*>(a.data), a.size, a.contentType);
        };
        server_->Get(a.path, serve);
        if (std::string(a.path) == "/index.html") server_->Get("/", serve);
    }
}

// Returns false when the directory does not exist, so the caller learns of it at setup and not
// through 404s later.
bool WebServer::Mount(const std::string& prefix, const std::string& dir) {
    if (!std::filesystem::is_directory(dir)) return false;
    return server_->set_mount_point(prefix, dir);
}

// An open stream keeps one worker busy for as long as it lasts, because its provider blocks in
// Next; maxStreams has to leave workers free for other requests. The EventStream is not owned and
// must live until Stop returns.
void WebServer::Stream(const std::string& path, EventStream* stream) {
    streams_.push_back(stream);
    server_->Get(path, [this, stream](const Request& q, Response& r) {
        // fetch_add gives the count before this request: with maxStreams 2 the third request sees
        // 2, gives its place back and is refused. An accepted one returns its place in the release
        // callback below.
        if (openStreams_.fetch_add(1) >= options_.maxStreams) {
            openStreams_.fetch_sub(1);
            JsonError(r, 503, "too many live views are open on this server; close one and reload");
            return;
        }
        // 0, also what strtoull yields for an unreadable header, means everything since the last
        // Reset: if that began at id 10, Next moves 0 up to 9 and event 10 comes first.
        uint64_t after = 0;
        if (q.has_header("Last-Event-ID"))
            after = std::strtoull(q.get_header_value("Last-Event-ID").c_str(), nullptr, 10);
        // The provider is called repeatedly after this handler has returned, so its position lives
        // on the heap, shared by any copies of the lambda.
        auto cursor = std::make_shared<uint64_t>(after);
        auto first = std::make_shared<bool>(true);
        r.set_header("Cache-Control", "no-store");
        // Asks a reverse proxy that knows this header to pass events on at once instead of
        // collecting them.
        r.set_header("X-Accel-Buffering", "no");
        r.set_chunked_content_provider(
            "text/event-stream",
            [stream, cursor, first](size_t, httplib::DataSink& sink) {
                // The first call writes without waiting for an event, so the browser sees the
                // stream open at once; the line also sets its reconnect delay to 1000 ms.
                if (*first) {
                    *first = false;
                    const std::string hello = "retry: 1000\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                std::vector<Event> events;
                // False means the stream was closed, not that the wait ran out; a timeout returns
                // true with no events and leads to the heartbeat below.
                if (!stream->Next(*cursor, kStreamHeartbeat, &events)) {
                    sink.done();
                    return false;
                }
                std::string text;
                // The cursor moves before the write is known to succeed. If it fails the stream
                // ends, and a reconnecting browser names the last id it received.
                for (const Event& e : events) {
                    text += SseText(e);
                    *cursor = e.id;
                }
                // A line starting with a colon is an SSE comment, which browsers ignore.
                if (text.empty()) text = ": still here\n\n";
                return sink.write(text.data(), text.size());
            },
            [this](bool) { openStreams_.fetch_sub(1); });
    });
}

// Settings are checked before a socket is opened, and a failed Listen drops the loop again, so
// after false nothing is running and error says why.
bool WebServer::Start(std::string* error) {
    std::string policy = ListenPolicyError(options_, options_.names);
    if (!policy.empty()) {
        *error = policy;
        return false;
    }
    if (!options_.token.empty() && !TokenCharactersSafe(options_.token)) {
        *error = TokenCharactersText(options_.names);
        return false;
    }
    if (IsTls(options_) && tls_ == nullptr) {
        *error = "cannot load the TLS certificate or key named in " + options_.names.TlsNamedIn();
        return false;
    }
    ConnectionLimits limits = options_.connections;
    // The threads option overrides any worker count given in the connection limits.
    limits.workers = options_.threads;
    connections_ = std::make_unique<ConnectionLoop>(limits, [this](ConnectionStream& stream, bool closeConnection) {
        return server_->Serve(stream, closeConnection);
    });
    port_ = connections_->Listen(options_.host, options_.port, error);
    if (port_ <= 0) {
        connections_.reset();
        return false;
    }
    // Comes before the threads start, or the library would take the server for a stopping one and
    // cut off the first streamed answers.
    server_->SetServing(true);
    connections_->Start(tls_);
    return true;
}

// Closing the streams first wakes workers blocked in Next; otherwise waiting for the threads could
// take up to a heartbeat. A repeated call finds no loop and no streams and does nothing.
void WebServer::Stop() {
    for (EventStream* s : streams_) s->Close();
    if (connections_) {
        server_->SetServing(false);  // answers being streamed end
        connections_->Stop();
        connections_.reset();
    }
    // Their owners may free the streams once the server has stopped; a second Stop must not
    // reach them.
    streams_.clear();
}

std::string WebServer::Url() const {
    std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    return std::string(IsTls(options_) ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/";
}

}  // namespace web
