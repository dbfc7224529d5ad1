// A results disk that fills: before a run (a station fault, no test run, its record kept) and
// while a test runs (the run stops as a station fault before the next test, and its record is
// kept somewhere). The disk is a small tmpfs of the test's own when it may mount one (root),
// and the station's file-size limit (RLIMIT_FSIZE), which fails its writes the same way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test/host/station_process.h"
#include "test/support/temp_folder.h"

namespace {

using station_test::FilesIn;
using station_test::kFake;
using station_test::kGatedFlags;
using station_test::ReadJson;
using station_test::RunStation;
using station_test::Station;
using station_test::Statuses;

enum class Disk { Tmpfs, FileSizeLimit };

// The results folder on a disk the test fills.
class SmallDisk {
public:
    SmallDisk(Disk kind, const std::string& where) : kind_(kind), where_(where) {
        std::filesystem::create_directories(where);
        if (kind == Disk::Tmpfs) {
            mounted_ = mount("station-test", where.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
            why_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) umount2(where_.c_str(), MNT_DETACH);
    }
    bool Ready(std::string* why) const {
        *why = why_;
        return kind_ != Disk::Tmpfs || mounted_;
    }
    std::string Results() const { return where_ + "/results"; }

    // Leaves about room bytes free on the tmpfs; 0: none at all.
    void Fill(size_t room) {
        int fd = open((where_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (true) {
            struct statvfs vfs {};
            ASSERT_EQ(fstatvfs(fd, &vfs), 0);
            if (static_cast<size_t>(vfs.f_bavail) * vfs.f_frsize <= room) break;
            if (write(fd, block.data(), block.size()) <= 0) break;  // full
        }
        close(fd);
    }
    void Free() { std::filesystem::remove(where_ + "/filler"); }

private:
    Disk kind_;
    std::string where_;
    bool mounted_ = false;
    std::string why_;
};

std::string DiskName(Disk kind) { return kind == Disk::Tmpfs ? "Tmpfs" : "FileSizeLimit"; }

class FullDisk : public ::testing::TestWithParam<Disk> {
protected:
    void SetUp() override {
        disk_ = std::make_unique<SmallDisk>(GetParam(), temp_.Path() + "/disk");
        std::string why;
        // As root (CI) both kinds run; elsewhere the file-size limit stands in, and says so.
        if (!disk_->Ready(&why)) GTEST_SKIP() << "no tmpfs of the test's own (" << why << "): FileSizeLimit covers it";
        std::filesystem::create_directories(disk_->Results());
    }
    support::TempFolder temp_{"station-full-disk"};
    std::unique_ptr<SmallDisk> disk_;
};

TEST_P(FullDisk, BeforeTheRunIsAStationFaultAndNoTestRuns) {
    const std::string folder = temp_.Path();
    std::vector<std::string> wrapper;
    // Room for a station fault's short record, not for a run's.
    if (GetParam() == Disk::Tmpfs) disk_->Fill(24 * 1024);
    else wrapper = {"/usr/bin/prlimit", "--fsize=32768", "--"};
    Station station(folder,
                    {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake, "--results", disk_->Results()}, {},
                    wrapper);
    station.CloseInput();
    EXPECT_EQ(station.Wait(), 3) << station.Output();
    const std::string& said = station.Output();
    EXPECT_NE(said.find("has no room for a run's record"), std::string::npos) << said;
    EXPECT_NE(said.find("no test was run"), std::string::npos) << said;
    EXPECT_EQ(said.find("Inspect"), std::string::npos) << "a test ran: " << said;
    auto records = FilesIn(disk_->Results(), ".json");
    ASSERT_EQ(records.size(), 1u) << said;
    auto record = ReadJson(records[0]);
    EXPECT_EQ(record["status"], "station-fault");
    ASSERT_EQ(record["checks"].size(), 1u);
    EXPECT_NE(record["checks"][0]["checked"].get<std::string>().find("no room for 64 KiB"), std::string::npos);
    EXPECT_EQ(Statuses(record), (std::vector<std::string>{"not-run", "not-run", "not-run"}));
    EXPECT_EQ(record["serialNumber"], 0u);
}

TEST_P(FullDisk, DuringATestStopsTheRunBeforeTheNextOneAndKeepsItsRecord) {
    const std::string folder = temp_.Path(), results = disk_->Results();
    // The gate test then prints 8 KiB: its journal line needs room the disk no longer has.
    Station station(folder, {"run", "--suite", "2", "--flags", kGatedFlags, "--module", kFake, "--results", results},
                    {"FAKE_GATE_PRINTS=8192"});
    ASSERT_TRUE(station.WaitFor("waiting for the gate")) << station.Output();
    if (GetParam() == Disk::Tmpfs) {
        disk_->Fill(0);
    } else {
        auto journals = FilesIn(results, ".journal");
        ASSERT_EQ(journals.size(), 1u);
        rlim_t size = std::filesystem::file_size(journals[0]);
        struct rlimit limit {
            size, size
        };
        ASSERT_EQ(prlimit(station.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
    }
    station.Send("gate opened\n");
    EXPECT_EQ(station.Wait(), 3) << station.Output();
    const std::string& said = station.Output();
    EXPECT_NE(said.find("station fault: the run was stopped after Gate"), std::string::npos) << said;
    EXPECT_NE(said.find("could not be made durable"), std::string::npos) << said;
    // The unit got no MAC: the test after the gate did not run.
    EXPECT_EQ(said.find("MAC Written"), std::string::npos) << said;
    disk_->Free();

    // Where the record went: the folder's note kept room for it on the full tmpfs; a file-size
    // limit takes every file alike, so standard error has it whole, and the journal what was
    // made durable.
    nlohmann::json kept;
    if (GetParam() == Disk::Tmpfs) {
        EXPECT_NE(said.find("results: " + results + "/.journal-failed"), std::string::npos) << said;
        EXPECT_TRUE(FilesIn(results, ".journal").empty());
    } else {
        const std::string lead = "station: the run's record, which no file could take:\n";
        size_t at = said.find(lead);
        ASSERT_NE(at, std::string::npos) << said;
        std::string line = said.substr(at + lead.size());
        kept = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
        ASSERT_TRUE(kept.is_object()) << line;
        EXPECT_EQ(FilesIn(results, ".journal").size(), 1u);
    }

    // The next run with room writes what was kept as the run's one record.
    auto [code, next] =
        RunStation(folder, {"run", "--suite", "2", "--flags", "FullSet", "--module", kFake, "--results", results});
    EXPECT_EQ(code, 1) << next;
    nlohmann::json record;
    for (const auto& path : FilesIn(results, ".json")) {
        auto r = ReadJson(path);
        if (r["runFlags"] == "0x80") {
            EXPECT_TRUE(record.is_null()) << "two records of the run: " << next;
            record = r;
        }
    }
    ASSERT_TRUE(record.is_object()) << next;
    EXPECT_EQ(record["serialNumber"], 470010002u);
    EXPECT_TRUE(record["mac"].is_null());
    if (GetParam() == Disk::Tmpfs) {
        EXPECT_NE(next.find("whose journal failed, kept in"), std::string::npos) << next;
        EXPECT_EQ(record["status"], "station-fault");
        EXPECT_EQ(Statuses(record), (std::vector<std::string>{"Passed", "Passed", "Passed", "not-run", "not-run"}));
        ASSERT_EQ(record["checks"].size(), 1u);
        EXPECT_NE(record["checks"][0]["checked"].get<std::string>().find("No space left on device"), std::string::npos);
        EXPECT_NE(record["reason"].get<std::string>().find("journal could not be made durable"), std::string::npos);
    } else {
        EXPECT_EQ(kept["status"], "station-fault");
        EXPECT_NE(kept["checks"][0]["checked"].get<std::string>().find("File too large"), std::string::npos);
        EXPECT_EQ(Statuses(kept), (std::vector<std::string>{"Passed", "Passed", "Passed", "not-run", "not-run"}));
        EXPECT_EQ(kept["runId"], record["runId"]);
        // The journal, cut back to its last durable line, names the gate test as the one that ran.
        EXPECT_EQ(record["status"], "incomplete");
        EXPECT_EQ(Statuses(record),
                  (std::vector<std::string>{"Passed", "Passed", "interrupted", "not-run", "not-run"}));
        EXPECT_NE(next.find("recorded as incomplete"), std::string::npos) << next;
    }
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDisk, ::testing::Values(Disk::Tmpfs, Disk::FileSizeLimit),
                         [](const auto& disk) { return DiskName(disk.param); });

}  // namespace
