// `testserver --http`: the dashboard's options as the program takes and refuses them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test/testserver/server_process.h"

namespace {

using testserver_process::RunProgram;
using testserver_process::Workdir;

TEST(DashboardOptions, RefusedWithTheOptionAtFault) {
    Workdir dir;
    // Status 2 goes with a value that cannot be used by itself ("nowhere", "twelve", a token file
    // that does not exist), status 1 with values that read well but are refused for their range or
    // combination, such as 0 hours or a certificate without its key.
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* says;
    } cases[] = {
        {{"--http", "nowhere"}, 2, "--http takes HOST:PORT"},
        {{"--http", "127.0.0.1:0", "--http-token-file", (dir.path / "missing").string()}, 2, "--http-token-file"},
        {{"--http", "0.0.0.0:0"}, 1, "needs --http-token-file, --http-tls-certificate and --http-tls-key"},
        {{"--http", "127.0.0.1:0", "--http-tls-certificate", "cert.pem"}, 1, "go together"},
        {{"--http", "127.0.0.1:0", "--http-session-hours", "0"}, 1, "--http-session-hours must be above 0"},
        {{"--http", "127.0.0.1:0", "--http-session-hours", "twelve"}, 2, "--http-session-hours"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {
            testserver_process::kProgram, "--db", dir.Db(), "--stations", dir.Stations(), "--listen", "127.0.0.1:0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string output;
        // The label is the first option's value, so each case must hold at least two strings.
        EXPECT_EQ(RunProgram(args, &output), c.status) << c.options[1] << ": " << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        // The refusal has to come before any listener is announced, --listen's included.
        EXPECT_EQ(output.find("listening on"), std::string::npos) << "started although refused: " << output;
    }
}

TEST(DashboardOptions, ATokenFileOthersCanReadIsWarnedAbout) {
    Workdir dir;
    const std::filesystem::path token = dir.path / "token";
    // The temporary stream closes at the end of this statement, so the token is on disk before the
    // program reads it.
    std::ofstream(token) << "a-token-of-twenty-chars-or-more\n";
    namespace fs = std::filesystem;
    struct Case {
        fs::perms mode;
        bool warned;
    } cases[] = {
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, true},
        {fs::perms::owner_read | fs::perms::owner_write, false}};
    for (const Case& c : cases) {
        // This replaces the whole mode, so the second case (0600) keeps none of the read bits the
        // first (0644) gave group and others.
        fs::permissions(token, c.mode);
        // Beyond loopback without TLS: refused right after the token is read, so the program ends.
        std::string output;
        EXPECT_EQ(RunProgram({testserver_process::kProgram, "--db", dir.Db(), "--stations", dir.Stations(), "--listen",
                              "127.0.0.1:0", "--http", "0.0.0.0:0", "--http-token-file", token.string()},
                             &output),
                  1)
            << output;
        // Comparing with c.warned checks both ways: the warning must appear for 0644 and be absent
        // for 0600.
        EXPECT_EQ(output.find("token and can be read by others; chmod 600 it") != std::string::npos, c.warned)
            << output;
    }
}

}  // namespace
