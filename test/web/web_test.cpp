// The web layer: access rules, live event streams, and a server with its token, TLS, origin
// checks and fixed thread pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.h"
#include "src/module/run_status.h"
#include "test/support/connection_flood.h"
#include "test/support/self_signed.h"
#include "test/support/temp_folder.h"
#include "test/web/sse_reader.h"
#include "web/server.h"

namespace {

TEST(Access, LoopbackHosts) {
    struct Case {
        const char* host;
        bool loopback;
    } cases[] = {{"127.0.0.1", true}, {"127.8.9.10", true},      {"localhost", true},      {"::1", true},
                 {"[::1]", true},     {"0.0.0.0", false},        {"10.0.0.7", false},      {"128.0.0.1", false},
                 {"", false},         {"127.0.0.1.evil", false}, {"localhost.evil", false}};
    for (const Case& c : cases) EXPECT_EQ(web::IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(Access, ListenBeyondLoopbackNeedsTokenAndTls) {
    web::AccessSettings s;
    s.host = "0.0.0.0";
    EXPECT_NE(web::ListenPolicyError(s), "");
    s.token = "0123456789abcdef0123";
    EXPECT_NE(web::ListenPolicyError(s), "") << "a token in clear text";
    s.tlsCertificate = "cert.pem";
    EXPECT_NE(web::ListenPolicyError(s), "") << "a certificate without its key";
    s.tlsKey = "key.pem";
    EXPECT_EQ(web::ListenPolicyError(s), "");
    s.token = "short";
    EXPECT_NE(web::ListenPolicyError(s), "");
    web::AccessSettings local;
    EXPECT_EQ(web::ListenPolicyError(local), "");
}

TEST(Access, SecretsCompareWhole) {
    EXPECT_TRUE(web::SecretsEqual("abc", "abc"));
    EXPECT_FALSE(web::SecretsEqual("abc", "abd"));
    EXPECT_FALSE(web::SecretsEqual("ab", "abc"));
    EXPECT_FALSE(web::SecretsEqual("", "abc"));
    EXPECT_FALSE(web::SecretsEqual("abcd", "abc"));
}

TEST(Access, BearerTokenAndCookieValue) {
    EXPECT_EQ(web::BearerToken("Bearer t0k"), "t0k");
    EXPECT_EQ(web::BearerToken("Basic abc"), "");
    EXPECT_EQ(web::BearerToken("Bearer "), "");
    EXPECT_EQ(web::CookieValue("a=1; station_session=xyz; b=2", "station_session"), "xyz");
    EXPECT_EQ(web::CookieValue("station_sessionx=1; a=station_session=2", "station_session"), "");
}

TEST(Access, SameOriginOnly) {
    EXPECT_TRUE(web::SameOrigin("http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080", false));
    EXPECT_TRUE(web::SameOrigin("", "", "127.0.0.1:8080", false));
    EXPECT_FALSE(web::SameOrigin("http://evil.example", "", "127.0.0.1:8080", false));
    EXPECT_FALSE(web::SameOrigin("http://127.0.0.1:8081", "", "127.0.0.1:8080", false));
    EXPECT_FALSE(web::SameOrigin("http://127.0.0.1:8080", "", "127.0.0.1:8080", true));
    EXPECT_FALSE(web::SameOrigin("", "cross-site", "127.0.0.1:8080", false));
    // A form posted from a page whose referrer is withheld: "null", and only the browser's
    // same-origin word lets it through.
    EXPECT_FALSE(web::SameOrigin("null", "", "127.0.0.1:8080", false));
    EXPECT_TRUE(web::SameOrigin("null", "same-origin", "127.0.0.1:8080", true));
    EXPECT_FALSE(web::SameOrigin("null", "none", "127.0.0.1:8080", true));
    EXPECT_FALSE(web::SameOrigin("null", "cross-site", "127.0.0.1:8080", true));
    EXPECT_FALSE(web::SameOrigin("null", "same-site", "127.0.0.1:8080", true));
}

TEST(Sessions, BeginValidEndAndExpire) {
    web::Sessions s(3600);
    std::string a = s.Begin(1000, s.Round());
    std::string b = s.Begin(1000, s.Round());
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(s.Valid(a, 4599.9));
    EXPECT_FALSE(s.Valid(a, 4600)) << "expired an hour after the sign-in";
    EXPECT_FALSE(s.Valid(a, 1000)) << "an expired session is gone";
    EXPECT_TRUE(s.Valid(b, 1000));
    s.End(b);
    EXPECT_FALSE(s.Valid(b, 1000));
    EXPECT_FALSE(s.Valid("", 1000));
    EXPECT_FALSE(s.Valid(std::string(64, '0'), 1000));
    // A sign-in whose token was checked before every session ended gets none.
    uint64_t round = s.Round();
    std::string c = s.Begin(1000, round);
    s.EndAll();
    EXPECT_FALSE(s.Valid(c, 1000));
    EXPECT_EQ(s.Begin(1000, round), "");
    EXPECT_NE(s.Begin(1000, s.Round()), "");
}

TEST(Sessions, AFullTableEndsTheSessionNearestItsExpiry) {
    web::Sessions s(100);
    std::string first = s.Begin(0, 0);
    for (size_t k = 1; k < web::Sessions::kMaxSessions; ++k) s.Begin(static_cast<double>(k) * 0.001, 0);
    EXPECT_EQ(s.Count(), web::Sessions::kMaxSessions);
    std::string last = s.Begin(50, 0);
    EXPECT_EQ(s.Count(), web::Sessions::kMaxSessions);
    EXPECT_FALSE(s.Valid(first, 60));
    EXPECT_TRUE(s.Valid(last, 60));
}

TEST(Guessing, WaitsDoubleAfterTheFreeGuessesUpToTheLongest) {
    web::GuessThrottle t({2, std::chrono::milliseconds(1), std::chrono::milliseconds(6)});
    double now = 100;
    std::vector<int64_t> waits;
    for (int k = 0; k < 6; ++k) {
        int64_t wait = t.Wrong("10.0.0.1", now);
        waits.push_back(wait);
        EXPECT_EQ(t.WaitMs("10.0.0.1", now), wait);
        EXPECT_EQ(t.WaitMs("10.0.0.2", now), 0) << "another address is not held";
        now += static_cast<double>(wait) / 1000;
        EXPECT_EQ(t.WaitMs("10.0.0.1", now), 0);
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 1, 2, 4, 6}));
    t.Right("10.0.0.1");
    EXPECT_EQ(t.Wrong("10.0.0.1", now), 0) << "a right token clears the address";
    // An address silent for long starts afresh.
    for (int k = 0; k < 3; ++k) t.Wrong("10.0.0.3", now);
    EXPECT_EQ(t.Wrong("10.0.0.3", now + web::GuessThrottle::kMemorySeconds + 1), 0);
    EXPECT_EQ(web::RetryAfterSeconds(1), 1);
    EXPECT_EQ(web::RetryAfterSeconds(1000), 1);
    EXPECT_EQ(web::RetryAfterSeconds(1001), 2);
}

TEST(EventStream, ReadersGetTheStoryFromItsStartAndThenLive) {
    web::EventStream s;
    s.Publish("old", "{}");
    s.Reset();
    s.Publish("a", "1");
    s.Publish("b", "2");
    std::vector<web::Event> got;
    ASSERT_TRUE(s.Next(0, std::chrono::milliseconds(0), &got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "a");
    EXPECT_EQ(got[1].name, "b");
    got.clear();
    // A reader that saw "a" resumes after it.
    ASSERT_TRUE(s.Next(2, std::chrono::milliseconds(0), &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "2");
    got.clear();
    std::thread later([&] { s.Publish("c", "3"); });
    ASSERT_TRUE(s.Next(3, std::chrono::seconds(10), &got));
    later.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "c");
    // A browser that saw a server before this one restarted comes back with a later id.
    got.clear();
    ASSERT_TRUE(s.Next(99, std::chrono::milliseconds(0), &got));
    EXPECT_EQ(got.size(), 3u);
    s.Close();
    got.clear();
    EXPECT_FALSE(s.Next(4, std::chrono::seconds(10), &got));
    EXPECT_EQ(web::SseText({7, "x", "{\"k\":1}"}), "id: 7\nevent: x\ndata: {\"k\":1}\n\n");
}

using support::WriteCertificate;

class Server : public ::testing::Test {
protected:
    void Serve(web::ServerOptions options) {
        server_ = std::make_unique<web::WebServer>(options);
        server_->Get("/api/hello",
                     [](const web::Request&, web::Response& r) { r.set_content("{}", "application/json"); });
        server_->Post("/api/change", [this](const web::Request&, web::Response& r) {
            ++changes_;
            r.set_content("{}", "application/json");
        });
        server_->Stream("/api/events", &stream_);
        server_->Get("/api/big", [](const web::Request&, web::Response& r) {
            r.set_content(std::string(8 << 20, 'b'), "application/octet-stream");
        });
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }
    void TearDown() override {
        if (server_) server_->Stop();
    }
    httplib::Client Client() {
        httplib::Client c("127.0.0.1", server_->Port());
        c.set_read_timeout(10);
        return c;
    }
    std::unique_ptr<web::WebServer> server_;
    web::EventStream stream_;
    std::atomic<int> changes_{0};
};

// The cookie pair "station_session=ID" of a sign-in's answer; empty when it set none.
std::string SessionPair(const httplib::Result& r) {
    if (!r || !r->has_header("Set-Cookie")) return {};
    std::string cookie = r->get_header_value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
}

constexpr const char* kToken = "right-token-0123456789";
const httplib::Headers kRightBearer{{"Authorization", std::string("Bearer ") + kToken}};

// What a browser sends when its page posts the sign-in form under Referrer-Policy same-origin
// (and, as Chromium does, with "Origin: null" under no-referrer).
httplib::Headers FormHeaders(const std::string& origin, const std::string& site = "same-origin") {
    return {{"Origin", origin}, {"Sec-Fetch-Site", site}, {"Sec-Fetch-Mode", "navigate"}};
}

template <class C>
httplib::Result SignIn(C& c, const std::string& token, const httplib::Headers& headers = {}) {
    return c.Post("/login", headers, "token=" + token, "application/x-www-form-urlencoded");
}

TEST_F(Server, SignInGivesASessionNeverTheTokenAndBearerStillWorks) {
    web::ServerOptions o;
    o.token = kToken;
    Serve(o);
    auto c = Client();
    std::string own = "http://127.0.0.1:" + std::to_string(server_->Port());
    EXPECT_EQ(c.Get("/api/hello")->status, 401);
    EXPECT_EQ(c.Get("/api/hello", {{"Authorization", "Bearer wrong-token-0123456789"}})->status, 401);
    EXPECT_EQ(c.Get("/api/hello", kRightBearer)->status, 200);
    EXPECT_EQ(c.Post("/api/change", kRightBearer, "", "application/json")->status, 200);
    // A page without a session goes to the sign-in form, which says how it was sent.
    auto page = c.Get("/");
    EXPECT_EQ(page->status, 303);
    EXPECT_EQ(page->get_header_value("Location"), "/login");
    auto form = c.Get("/login");
    EXPECT_EQ(form->status, 200);
    EXPECT_EQ(form->get_header_value("Referrer-Policy"), "same-origin");
    EXPECT_EQ(SignIn(c, "wrong")->status, 401);
    EXPECT_EQ(SignIn(c, "")->status, 401);
    // The post of a browser's form: its own origin, or "null" with the browser's same-origin word.
    struct Case {
        httplib::Headers headers;
        int status;
    } cases[] = {
        {FormHeaders(own), 303},
        {FormHeaders("null"), 303},
        {{}, 303},  // a script
        {FormHeaders("https://elsewhere.example"), 403},
        {FormHeaders("https://elsewhere.example", "cross-site"), 403},
        {FormHeaders("null", "cross-site"), 403},
        {FormHeaders("null", "same-site"), 403},
        {{{"Origin", "null"}}, 403},
    };
    std::vector<std::string> sessions;
    for (const Case& k : cases) {
        auto login = SignIn(c, kToken, k.headers);
        ASSERT_TRUE(login);
        EXPECT_EQ(login->status, k.status) << (k.headers.empty() ? "" : k.headers.begin()->second);
        if (k.status != 303) {
            EXPECT_EQ(SessionPair(login), "");
            continue;
        }
        EXPECT_EQ(login->get_header_value("Location"), "/");
        std::string cookie = login->get_header_value("Set-Cookie");
        EXPECT_EQ(cookie.find(kToken), std::string::npos) << cookie;
        EXPECT_EQ(cookie.rfind("station_session=", 0), 0u) << cookie;
        for (const char* attribute : {"; Path=/", "; HttpOnly", "; SameSite=Strict", "; Max-Age=43200"})
            EXPECT_NE(cookie.find(attribute), std::string::npos) << attribute << " in " << cookie;
        EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "no TLS here";
        sessions.push_back(SessionPair(login));
    }
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_NE(sessions[0], sessions[1]);
    EXPECT_EQ(server_->SessionCount(), 3u);
    for (const std::string& pair : sessions) {
        EXPECT_EQ(c.Get("/api/hello", {{"Cookie", pair}})->status, 200);
        EXPECT_EQ(c.Get("/api/session", {{"Cookie", pair}})->body, R"({"signedIn":true})");
    }
    EXPECT_EQ(c.Get("/api/session", kRightBearer)->body, R"({"signedIn":false})");
    EXPECT_EQ(c.Post("/api/change", {{"Cookie", sessions[0]}, {"Origin", own}}, "", "application/json")->status, 200);
    EXPECT_EQ(changes_, 2);
    // The token itself as a cookie is no session.
    EXPECT_EQ(c.Get("/api/hello", {{"Cookie", std::string("station_session=") + kToken}})->status, 401);
}

TEST_F(Server, SessionsEndOnSignOutOnExpiryAndWhenTheTokenChanges) {
    platform::VirtualClock clock;
    web::ServerOptions o;
    o.token = kToken;
    o.sessionHours = 2;
    o.clock = &clock;
    Serve(o);
    auto c = Client();
    std::string a = SessionPair(SignIn(c, kToken));
    std::string b = SessionPair(SignIn(c, kToken));
    ASSERT_NE(a, "");
    auto hello = [&](const std::string& pair) { return c.Get("/api/hello", {{"Cookie", pair}})->status; };
    // Signing out is a change: from this server's pages, by POST.
    EXPECT_EQ(c.Get("/logout", {{"Cookie", a}})->status, 405);
    EXPECT_EQ(c.Post("/logout", {{"Cookie", a}, {"Origin", "https://elsewhere.example"}}, "", "text/plain")->status,
              403);
    EXPECT_EQ(hello(a), 200);
    auto out =
        c.Post("/logout", {{"Cookie", a}, {"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, "", "text/plain");
    EXPECT_EQ(out->status, 303);
    EXPECT_EQ(out->get_header_value("Location"), "/login");
    EXPECT_NE(out->get_header_value("Set-Cookie").find("station_session=; Path=/; Max-Age=0"), std::string::npos);
    EXPECT_EQ(hello(a), 401);
    EXPECT_EQ(hello(b), 200) << "another browser stays signed in";
    clock.Advance(2 * 3600 - 1);
    EXPECT_EQ(hello(b), 200);
    clock.Advance(1);
    EXPECT_EQ(hello(b), 401) << "two hours after the sign-in";
    EXPECT_EQ(c.Get("/", {{"Cookie", b}})->status, 303);
    // A new token ends every session; the old token is wrong from then on.
    std::string d = SessionPair(SignIn(c, kToken));
    std::string e = SessionPair(SignIn(c, kToken));
    EXPECT_EQ(hello(d), 200);
    std::string error;
    EXPECT_FALSE(server_->SetToken("", &error));
    EXPECT_FALSE(server_->SetToken("new token with spaces 0123", &error));
    EXPECT_EQ(hello(d), 200) << "a refused token changes nothing";
    ASSERT_TRUE(server_->SetToken("the-new-token-0123456789", &error)) << error;
    EXPECT_EQ(hello(d), 401);
    EXPECT_EQ(hello(e), 401);
    EXPECT_EQ(server_->SessionCount(), 0u);
    EXPECT_EQ(c.Get("/api/hello", kRightBearer)->status, 401);
    EXPECT_EQ(c.Get("/api/hello", {{"Authorization", "Bearer the-new-token-0123456789"}})->status, 200);
    EXPECT_EQ(SignIn(c, kToken)->status, 401);
    EXPECT_EQ(hello(SessionPair(SignIn(c, "the-new-token-0123456789"))), 200);
}

TEST_F(Server, WrongTokensFromAnAddressWaitTwiceAsLongEachTime) {
    platform::VirtualClock clock;
    web::ServerOptions o;
    o.token = kToken;
    o.clock = &clock;
    Serve(o);
    auto c = Client();
    const httplib::Headers wrong{{"Authorization", "Bearer wrong-token-0123456789"}};
    // Eleven wrong tokens, each sent once the last wait is over: five answered at once, then
    // each further one answered 429 with a wait twice the last.
    std::vector<int> statuses;
    std::vector<std::string> waits;
    for (int k = 0; k < 11; ++k) {
        auto r = k % 2 ? c.Get("/api/hello", wrong) : SignIn(c, "wrong-token-0123456789");
        ASSERT_TRUE(r);
        statuses.push_back(r->status);
        waits.push_back(r->get_header_value("Retry-After"));
        if (r->status == 429) clock.Advance(std::stod(r->get_header_value("Retry-After")));
    }
    EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 429, 429, 429, 429, 429, 429}));
    EXPECT_EQ(waits, (std::vector<std::string>{"", "", "", "", "", "1", "2", "4", "8", "16", "32"}));
    // During a wait no token is even looked at, a right one neither, and the wait stays.
    clock.Advance(-1);
    auto held = c.Get("/api/hello", kRightBearer);
    EXPECT_EQ(held->status, 429);
    EXPECT_EQ(held->get_header_value("Retry-After"), "1");
    EXPECT_NE(held->body.find("try again in 1 s"), std::string::npos) << held->body;
    auto form = SignIn(c, kToken);
    EXPECT_EQ(form->status, 429);
    EXPECT_EQ(SessionPair(form), "");
    EXPECT_NE(form->body.find("Too many wrong tokens"), std::string::npos);
    // A request with no token at all is no guess.
    EXPECT_EQ(c.Get("/api/hello")->status, 401);
    clock.Advance(1);
    EXPECT_EQ(c.Get("/api/hello", kRightBearer)->status, 200);
    // The right token cleared the address: wrong ones are answered at once again.
    EXPECT_EQ(c.Get("/api/hello", wrong)->status, 401);
}

TEST_F(Server, ChangesArePostFromTheOwnOriginOnly) {
    Serve({});
    auto c = Client();
    std::string own = "http://127.0.0.1:" + std::to_string(server_->Port());
    EXPECT_EQ(c.Get("/api/change")->status, 405);
    EXPECT_EQ(c.Post("/api/change", {{"Origin", "http://evil.example"}}, "", "application/json")->status, 403);
    EXPECT_EQ(
        c.Post("/api/change", {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}, "", "application/json")->status,
        403);
    EXPECT_EQ(changes_, 0);
    EXPECT_EQ(c.Post("/api/change", {{"Origin", own}}, "", "application/json")->status, 200);
    EXPECT_EQ(changes_, 1);
    // A foreign name for this server (a page that rebinds its name to loopback) is turned away.
    EXPECT_EQ(c.Get("/api/hello", {{"Host", "evil.example:80"}})->status, 403);
}

TEST_F(Server, ServesThePagesSharedStyleAndScriptBehindItsToken) {
    web::ServerOptions o;
    o.token = "right-token-0123456789";
    Serve(o);
    auto c = Client();
    httplib::Headers token{{"Authorization", "Bearer right-token-0123456789"}};
    auto css = c.Get("/web/page.css", token);
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
    EXPECT_NE(css->body.find(".status.station-fault"), std::string::npos);
    auto js = c.Get("/web/page.js", token);
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_NE(js->body.find("const web = {"), std::string::npos);
    EXPECT_EQ(js->body.find('\0'), std::string::npos);
    // The page head they are built into is no asset of its own.
    EXPECT_EQ(c.Get("/web/head.html.in", token)->status, 404);
    // Without the token they are behind the login like every page; the tab icon is not.
    EXPECT_EQ(c.Get("/web/page.js")->status, 303);
    auto icon = c.Get("/favicon.ico");
    EXPECT_EQ(icon->status, 200);
    EXPECT_EQ(icon->get_header_value("Content-Type"), "image/svg+xml");
}

TEST_F(Server, ServesTheWordsOfOutcomesAsTheirHeaderSpellsThem) {
    Serve({});
    auto js = Client().Get("/web/vocabulary.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->status, 200);
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    std::vector<std::string_view> words(std::begin(run_status::kAll), std::end(run_status::kAll));
    words.insert(words.end(), std::begin(run_status::kTestStatuses), std::end(run_status::kTestStatuses));
    words.insert(words.end(), {run_status::kTestNotRun, run_status::kCheckWarning});
    for (std::string_view w : words)
        EXPECT_NE(js->body.find("'" + std::string(w) + "'"), std::string::npos) << w << "\n" << js->body;
    EXPECT_NE(js->body.find("kStationFault: '" + std::string(run_status::kStationFault) + "',"), std::string::npos);
    EXPECT_NE(js->body.find("kAll: Object.freeze(['" + std::string(run_status::kAll[0]) + "', "), std::string::npos);
    EXPECT_NE(js->body.find("kRecordSchema: " + std::to_string(run_status::kRecordSchema) + ","), std::string::npos);
}

TEST_F(Server, RefusesToListenBeyondLoopbackWithoutTokenAndTls) {
    web::ServerOptions o;
    o.host = "0.0.0.0";
    web::WebServer server(o);
    std::string error;
    EXPECT_FALSE(server.Start(&error));
    EXPECT_NE(error.find("token"), std::string::npos) << error;
}

TEST_F(Server, ServesOverTls) {
    support::TempFolder tls("tls");
    const std::string dir = tls.Path();
    WriteCertificate(dir + "/cert.pem", dir + "/key.pem");
    web::ServerOptions o;
    o.tlsCertificate = dir + "/cert.pem";
    o.tlsKey = dir + "/key.pem";
    o.token = "right-token-0123456789";
    Serve(o);
    EXPECT_EQ(server_->Url().rfind("https://127.0.0.1:", 0), 0u);
    httplib::SSLClient c("127.0.0.1", server_->Port());
    c.enable_server_certificate_verification(false);
    auto r = c.Get("/api/hello", {{"Authorization", "Bearer right-token-0123456789"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    auto login = SignIn(c, kToken, FormHeaders("null"));
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303);
    EXPECT_NE(login->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
    auto session = c.Get("/api/hello", httplib::Headers{{"Cookie", SessionPair(login)}});
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 200);
    // Plain HTTP to a TLS port gets nothing.
    EXPECT_FALSE(Client().Get("/api/hello"));
}

TEST_F(Server, OverTlsIdleAndGarbledConnectionsHoldNoThread) {
    support::TempFolder tls("tls");
    const std::string dir = tls.Path();
    WriteCertificate(dir + "/cert.pem", dir + "/key.pem");
    web::ServerOptions o;
    o.tlsCertificate = dir + "/cert.pem";
    o.tlsKey = dir + "/key.pem";
    o.token = "right-token-0123456789";
    o.threads = 2;
    Serve(o);
    const uint16_t port = static_cast<uint16_t>(server_->Port());
    support::ConnectionFlood silent(port, 300, 16);
    support::ConnectionFlood halfHello(port, 20, 20, std::string("\x16\x03\x01\x02\x00\x01", 6));
    support::ConnectionFlood plain(port, 20, 20, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(plain.WaitClosed(20, std::chrono::seconds(10)));  // not a TLS hello: dropped
    httplib::SSLClient c("127.0.0.1", server_->Port());
    c.enable_server_certificate_verification(false);
    c.set_keep_alive(true);
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 3; ++k) {
        auto r = c.Get("/api/hello", {{"Authorization", "Bearer right-token-0123456789"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(silent.CountClosed(), 0u);
    EXPECT_EQ(halfHello.CountClosed(), 0u);
    EXPECT_EQ(server_->OpenConnections(), 300u + 20u + 1u);  // one connection for the three requests
}

TEST_F(Server, AClientLeavingInTheMiddleOfATlsAnswerLeavesTheServerServing) {
    support::TempFolder tls("tls");
    const std::string dir = tls.Path();
    WriteCertificate(dir + "/cert.pem", dir + "/key.pem");
    web::ServerOptions o;
    o.tlsCertificate = dir + "/cert.pem";
    o.tlsKey = dir + "/key.pem";
    o.threads = 1;
    Serve(o);
    for (int k = 0; k < 3; ++k) {
        httplib::SSLClient c("127.0.0.1", server_->Port());
        c.enable_server_certificate_verification(false);
        size_t got = 0;
        // The client hangs up after the first piece of 8 MiB: the server's writes meet a gone peer.
        auto r = c.Get("/api/big", [&](const char*, size_t size) {
            got += size;
            return false;
        });
        EXPECT_FALSE(r);
        EXPECT_GT(got, 0u);
    }
    httplib::SSLClient c("127.0.0.1", server_->Port());
    c.enable_server_certificate_verification(false);
    auto r = c.Get("/api/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Server, MoreWatchersThanStreamsLeaveRequestsServed) {
    web::ServerOptions o;
    o.threads = 6;
    o.maxStreams = 4;
    Serve(o);
    std::vector<std::unique_ptr<SseReader>> readers;
    for (int k = 0; k < 4; ++k)
        readers.push_back(std::make_unique<SseReader>("127.0.0.1", server_->Port(), "/api/events"));
    for (auto& r : readers) ASSERT_TRUE(r->WaitOpen(std::chrono::seconds(10)));
    // A fifth watcher is refused at once, and the API still answers.
    auto c = Client();
    EXPECT_EQ(c.Get("/api/events")->status, 503);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(c.Get("/api/hello")->status, 200);
    stream_.Publish("ping", "{\"n\":1}");
    for (auto& r : readers) EXPECT_TRUE(r->WaitFor("ping", std::chrono::seconds(10)));
    readers.clear();
}

}  // namespace
