// `station serve` as an operator starts it: settings from the fixture's station.toml, refusal
// to start where its rules are not met, and an end on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "test/host/station_process.h"

namespace {

using station_test::Station;

// The stream is a temporary, so the file is written and closed when this statement ends, before a
// station is started on the folder.
void WriteSettings(const std::string& folder, const std::string& text) {
    std::ofstream(folder + "/station.toml") << text;
}

// Each case pairs settings and arguments with a fragment of the expected refusal. RunStation
// returns the exit code and output together, so a station that kept serving would never give a
// result to check.
TEST(ServeCommand, RefusesToStartWhereItsRulesAreNotMet) {
    struct Case {
        const char* settings;
        std::vector<std::string> arguments;
        const char* says;
    } cases[] = {
        {"[panel]\nlisten = \"0.0.0.0:0\"\n", {"serve"}, "needs [panel] token, tls_certificate and tls_key"},
        {"", {"serve", "--listen", "10.1.2.3:0"}, "needs [panel] token"},
        {"[panel]\nlisten = \"0.0.0.0:0\"\ntoken = \"0123456789abcdef0123\"\n", {"serve"}, "tls"},
        {"[panel]\ntls_certificate = \"/no/such.pem\"\ntls_key = \"/no/such.key\"\n",
         {"serve", "--listen", "127.0.0.1:0"},
         "cannot load the TLS certificate"},
        {"[[preset]]\nname = \"x\"\nsuite = 9\nflags = 1\n",
         {"serve", "--listen", "127.0.0.1:0"},
         "suite must be 2 or 3"},
        {"", {"serve", "--listen", "nowhere"}, "--listen must be ADDRESS:PORT"},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps one case's station.toml from reaching the next.
        support::TempFolder temp("serve-refused");
        const std::string& folder = temp.Path();
        WriteSettings(folder, c.settings);
        auto [code, output] = station_test::RunStation(folder, c.arguments);
        EXPECT_EQ(code, 2) << c.settings << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        // The third case is the one with this token in its settings: its refusal has to speak of
        // tls without quoting the token.
        EXPECT_EQ(output.find("0123456789abcdef0123"), std::string::npos) << "the token is never shown";
    }
}

TEST(ServeCommand, ServesTheFixturesPresetsUntilSigterm) {
    support::TempFolder temp("serve-presets");
    const std::string& folder = temp.Path();
    WriteSettings(folder, "[[preset]]\nname = \"Line A\"\nsuite = 2\nflags = \"FullSet,JigAttached\"\n");
    // Port 0 lets the system choose a free port, so the port in use has to be read back from the
    // output.
    Station serve(folder, {"serve", "--listen", "127.0.0.1:0"});
    // The address line ends in "/" and a line end. Waiting for both means that the port's digits
    // are complete before they are parsed.
    ASSERT_TRUE(serve.WaitFor("/\n")) << serve.Output();
    std::string url = serve.Output().substr(serve.Output().find("panel: http://127.0.0.1:") + 7);
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    httplib::Client c("127.0.0.1", port);
    auto presets = c.Get("/api/presets");
    ASSERT_TRUE(presets);
    auto list = nlohmann::json::parse(presets->body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Line A");
    // The settings name the flags; the API gives them combined, as hex text and not as a JSON
    // number.
    EXPECT_EQ(list[0]["flags"], "0x60000");
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("/panel.js"), std::string::npos);
    // rfind with position 0 can match at the very start alone, so a result of 0 means that the
    // header begins with this policy.
    EXPECT_EQ(page->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
    // The packaged chart library, for the pages that draw charts.
    auto chart = c.Get("/js/chart.js/chart.min.js");
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->status, 200);
    EXPECT_GT(chart->body.size(), 10000u);
    EXPECT_EQ(c.Get("/js/chart.js/../../../etc/passwd")->status, 404);
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
    std::filesystem::remove_all(folder);
}

// SIGHUP with no run: the same process runs itself again and serves the same fixture.
TEST(ServeCommand, ReloadsItselfOnSighup) {
    support::TempFolder temp("serve-reload");
    const std::string& folder = temp.Path();
    WriteSettings(folder, "[[preset]]\nname = \"Line A\"\nsuite = 2\nflags = \"FullSet\"\n");
    Station serve(folder, {"serve", "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(serve.WaitFor("/\n")) << serve.Output();
    // Sent after the address line has been seen, when the process is already serving.
    serve.Signal(SIGHUP);
    // Its address line again, after the reload's.
    ASSERT_TRUE(serve.WaitForCount("panel: http://127.0.0.1:", 2)) << serve.Output();
    // The address prefix can arrive before its port digits, so the wait goes on to a second line
    // end after a slash.
    ASSERT_TRUE(serve.WaitForCount("/\n", 2)) << serve.Output();
    const std::string& out = serve.Output();
    ASSERT_NE(out.find("panel: reloading "), std::string::npos) << out;
    // rfind picks the latest address. With port 0 the reloaded process may listen on another port
    // than before.
    std::string again = out.substr(out.rfind("panel: http://127.0.0.1:") + 7);
    // Stops one character short of the line end, which drops the closing slash too.
    again = again.substr(0, again.find('\n') - 1);
    int port = std::stoi(again.substr(again.rfind(':') + 1));
    httplib::Client c("127.0.0.1", port);
    auto presets = c.Get("/api/presets");
    ASSERT_TRUE(presets) << serve.Output();
    EXPECT_EQ(nlohmann::json::parse(presets->body)[0]["name"], "Line A");
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0) << "the same process, run again, ends as serve does";
}

}  // namespace
