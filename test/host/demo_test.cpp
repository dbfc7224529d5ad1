// `station demo` leaves nothing behind: its bench programs end with it, even when it is killed
// outright, and a folder it made goes with it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "test/host/station_process.h"
#include "test/support/temp_folder.h"

namespace {

using station_test::Station;

// Reads the kernel's list of children forked by the process's main thread. The result is empty
// when the process is gone, so callers ask while it still runs.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    pid_t child;
    while (in >> child) children.push_back(child);
    return children;
}

// Running, not a zombie waiting for a reaper.
bool Alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The name in parentheses may itself hold spaces or ')', so the last ')' ends it. In "7 (x) S
    // 1" it is at index 4 and the state letter at 6.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits (a bounded real wait: the programs need their moment to stop) until none is alive.
bool AllEnd(const std::vector<pid_t>& pids, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        bool any = false;
        for (pid_t p : pids) any = any || Alive(p);
        if (!any) return true;
        std::this_thread::yield();
    }
    return false;
}

// Cuts out the text between the lead and the next ", ". With no comma after it, the rest of the
// output is returned; with no lead, an empty string.
std::string BenchFolder(const std::string& output) {
    const std::string lead = "station demo: bench in ";
    size_t at = output.find(lead);
    if (at == std::string::npos) return {};
    size_t end = output.find(", ", at);
    return output.substr(at + lead.size(), end - at - lead.size());
}

TEST(Demo, ItsBenchProgramsEndWhenItIsKilledOutright) {
    support::TempFolder temp("demo-kill");
    const std::string folder = temp.Path();
    Station demo(folder, {"demo", "--dir", folder + "/bench"});
    ASSERT_TRUE(demo.WaitFor("== M4 calibration run")) << demo.Output();
    // Taken before the kill: orphans get a new parent and could no longer be found through the
    // demo's pid.
    std::vector<pid_t> children = ChildrenOf(demo.Pid());
    ASSERT_EQ(children.size(), 2u) << "the test server and the bench emulator";
    demo.Signal(SIGKILL);
    EXPECT_EQ(demo.Wait(), -SIGKILL);
    EXPECT_TRUE(AllEnd(children, std::chrono::seconds(20)));
    std::filesystem::remove_all(folder);
}

TEST(Demo, AnInterruptedDemoRemovesTheFolderItMade) {
    support::TempFolder temp("demo-interrupt");
    const std::string folder = temp.Path();
    Station demo(folder, {"demo"});
    ASSERT_TRUE(demo.WaitFor("== M4 calibration run")) << demo.Output();
    std::string bench = BenchFolder(demo.Output());
    ASSERT_FALSE(bench.empty()) << demo.Output();
    // Proves the parsed path is the real folder; a wrong path would let the check for its removal
    // pass.
    ASSERT_TRUE(std::filesystem::exists(bench + "/station.toml"));
    std::vector<pid_t> children = ChildrenOf(demo.Pid());
    demo.Signal(SIGINT);
    // 130 is 128 + SIGINT (2), an exit code the demo returns itself; death by the signal would
    // show as -2.
    EXPECT_EQ(demo.Wait(), 130) << demo.Output();
    EXPECT_FALSE(std::filesystem::exists(bench)) << demo.Output();
    EXPECT_TRUE(AllEnd(children, std::chrono::seconds(20)));
}

}  // namespace
