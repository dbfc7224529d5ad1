// The web layer: access rules, live event streams, and a server with its token, TLS, origin
// checks and fixed thread pool.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "test/support/connection_flood.h"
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

TEST(Access, TokenFromBearerOrCookie) {
    EXPECT_EQ(web::TokenFromRequest("Bearer t0k", ""), "t0k");
    EXPECT_EQ(web::TokenFromRequest("", "a=1; station_token=xyz; b=2"), "xyz");
    EXPECT_EQ(web::TokenFromRequest("", "station_tokenx=1; a=station_token=2"), "");
    EXPECT_EQ(web::TokenFromRequest("Basic abc", ""), "");
}

TEST(Access, SameOriginOnly) {
    EXPECT_TRUE(web::SameOrigin("http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080", false));
    EXPECT_TRUE(web::SameOrigin("", "", "127.0.0.1:8080", false));
    EXPECT_FALSE(web::SameOrigin("http://evil.example", "", "127.0.0.1:8080", false));
    EXPECT_FALSE(web::SameOrigin("http://127.0.0.1:8081", "", "127.0.0.1:8080", false));
    EXPECT_FALSE(web::SameOrigin("http://127.0.0.1:8080", "", "127.0.0.1:8080", true));
    EXPECT_FALSE(web::SameOrigin("", "cross-site", "127.0.0.1:8080", false));
    EXPECT_FALSE(web::SameOrigin("null", "", "127.0.0.1:8080", false));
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

// A self-signed certificate for 127.0.0.1, for the TLS test only.
void WriteCertificate(const std::string& certPath, const std::string& keyPath) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* c = std::fopen(certPath.c_str(), "w");
    PEM_write_X509(c, cert);
    std::fclose(c);
    FILE* k = std::fopen(keyPath.c_str(), "w");
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
}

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

TEST_F(Server, TokenFromBearerOrLoginCookie) {
    web::ServerOptions o;
    o.token = "right-token-0123456789";
    Serve(o);
    auto c = Client();
    EXPECT_EQ(c.Get("/api/hello")->status, 401);
    EXPECT_EQ(c.Get("/api/hello", {{"Authorization", "Bearer wrong-token-0123456789"}})->status, 401);
    EXPECT_EQ(c.Get("/api/hello", {{"Authorization", "Bearer right-token-0123456789"}})->status, 200);
    // A page without the token goes to the login form.
    auto page = c.Get("/");
    EXPECT_EQ(page->status, 303);
    EXPECT_EQ(page->get_header_value("Location"), "/login");
    EXPECT_EQ(c.Post("/login", "token=wrong", "application/x-www-form-urlencoded")->status, 401);
    auto login = c.Post("/login", "token=right-token-0123456789", "application/x-www-form-urlencoded");
    EXPECT_EQ(login->status, 303);
    std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    std::string pair = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(c.Get("/api/hello", {{"Cookie", pair}})->status, 200);
    EXPECT_EQ(c.Post("/api/change", {{"Cookie", pair}}, "", "application/json")->status, 200);
    EXPECT_EQ(changes_, 1);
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
    // Without the token they are behind the login like every page.
    EXPECT_EQ(c.Get("/web/page.js")->status, 303);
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
    auto login = c.Post("/login", "token=right-token-0123456789", "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    EXPECT_NE(login->get_header_value("Set-Cookie").find("Secure"), std::string::npos);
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
