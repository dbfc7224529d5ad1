// One table of tests that both stores pass: the SQLite file and a PostgreSQL database.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/postgres/postgres_cluster.h"
#include "test/testserver/server_process.h"
#include "testserver/migrate.h"
#include "testserver/open_store.h"
#include "testserver/pools.h"
#include "testserver/schema.h"
#include "testserver/store.h"

namespace {

using namespace testserver;

// A place for a store of one kind: a file in the test's folder, or a database server of its own.
class StoreTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (Postgres()) {
            cluster_ = std::make_unique<postgres_test::Cluster>();
            ASSERT_TRUE(cluster_->Running()) << "no PostgreSQL server could be started";
        }
    }
    bool Postgres() const { return std::string(GetParam()) == "postgres"; }
    std::string Location() const { return Postgres() ? cluster_->Url() : dir_.Db(); }
    std::unique_ptr<Store> Open() {
        std::string error;
        auto store = OpenStore(Location(), "", &error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    // Runs SQL on the database behind the store, outside it.
    void Sql(const std::string& sql) {
        if (Postgres()) {
            std::string out;
            ASSERT_TRUE(cluster_->Sql(sql, &out)) << out;
            return;
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.Db().c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }

    testserver_process::Workdir dir_;
    std::unique_ptr<postgres_test::Cluster> cluster_;
};

TEST_P(StoreTest, ValuesCountUpFromThePoolAndNeverComeBack) {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    Pools pools;
    uint64_t value = 0;
    ASSERT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, "line-1", "p", 5, &value), StoreResult::Ok);
    EXPECT_EQ(value, kSerialFloor);
    ASSERT_EQ(store->Allocate(AllocationKind::Mac, pools.mac, "line-1", "p", 5, &value), StoreResult::Ok);
    EXPECT_EQ(value, kMacFloor);
    store = Open();  // the next server goes on where the last stopped, even from a lower pool start
    ASSERT_EQ(store->Allocate(AllocationKind::Serial, Pool{1, kSerialCeiling}, "line-2", "q", 6, &value),
              StoreResult::Ok);
    EXPECT_EQ(value, kSerialFloor + 1);
    ASSERT_EQ(
        store->Allocate(AllocationKind::Serial, Pool{kSerialFloor + 10, kSerialCeiling}, "line-2", "q", 6, &value),
        StoreResult::Ok);
    EXPECT_EQ(value, kSerialFloor + 10);
    EXPECT_EQ(store->Allocate(AllocationKind::Serial, Pool{1, kSerialFloor + 10}, "line-2", "q", 6, &value),
              StoreResult::Exhausted);
    std::vector<Allocation> all;
    std::string error;
    ASSERT_TRUE(store->AllAllocations(&all, &error)) << error;
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].kind, AllocationKind::Serial);
    EXPECT_EQ(all[1].value, kSerialFloor + 1);
    EXPECT_EQ(all[1].station, "line-2");
    EXPECT_EQ(all[1].at, 6);
    EXPECT_EQ(all[3].kind, AllocationKind::Mac);
    ASSERT_TRUE(store->Allocations(AllocationKind::Serial, kSerialFloor, &all, &error));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].peer, "p");
}

TEST_P(StoreTest, ReportsKeepEveryItemAsSent) {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    Report report;
    report.kind = "cal";
    report.serial = 0xFEDCBA9876543210;  // above the signed range: kept bit for bit
    report.station = "line-1";
    report.peer = "127.0.0.1:4000";
    report.at = 1798761600;
    auto item = [](const std::string& text, const std::string& name, double value) {
        return ReportItem{text, !name.empty(), name, value};
    };
    report.items = {item("a:nan", "a", std::nan("")),
                    item("b:-inf", "b", -INFINITY),
                    item("c:0.1", "c", 0.1),
                    item("Meter Name: \"HP\" \\ {x,y} NULL", "", 0),
                    item("", "", 0),
                    item("Grüße ✓", "", 0),
                    item("NULL:1e308", "NULL", 1e308)};
    ASSERT_EQ(store->SaveReport(&report), StoreResult::Ok) << store->LastError();
    Report empty = report;
    empty.kind = "qtest";
    empty.items.clear();
    ASSERT_EQ(store->SaveReport(&empty), StoreResult::Ok) << store->LastError();
    EXPECT_NE(empty.id, report.id);
    std::vector<Report> read;
    std::string error;
    uint64_t serial = report.serial;
    ASSERT_TRUE(store->Reports(&serial, &read, &error)) << error;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].serial, report.serial);
    EXPECT_EQ(read[0].station, "line-1");
    EXPECT_EQ(read[0].peer, "127.0.0.1:4000");
    EXPECT_EQ(read[0].at, 1798761600);
    ASSERT_EQ(read[0].items.size(), report.items.size());
    for (size_t i = 0; i < report.items.size(); ++i) {
        const ReportItem& got = read[0].items[i];
        EXPECT_EQ(got.text, report.items[i].text) << i;
        EXPECT_EQ(got.hasValue, report.items[i].hasValue) << i;
        EXPECT_EQ(got.name, report.items[i].name) << i;
        if (std::isnan(report.items[i].value)) {
            EXPECT_TRUE(std::isnan(got.value)) << i;
        } else if (got.hasValue) {
            EXPECT_EQ(got.value, report.items[i].value) << i;
        }
    }
    EXPECT_EQ(read[1].kind, "qtest");
    EXPECT_TRUE(read[1].items.empty());
    serial = 1;
    ASSERT_TRUE(store->Reports(&serial, &read, &error));
    EXPECT_TRUE(read.empty());
}

TEST_P(StoreTest, ABatchIsSeenByOthersOnlyOnceCommittedAndAnAbortedOneNever) {
    auto store = Open();
    auto other = Open();  // another server's view
    ASSERT_TRUE(store && other);
    Pools pools;
    std::string error;
    std::vector<Allocation> seen;
    uint64_t first = 0, second = 0, third = 0;
    ASSERT_TRUE(store->BeginBatch());
    ASSERT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, "a", "p", 1, &first), StoreResult::Ok);
    ASSERT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, "a", "p", 1, &second), StoreResult::Ok);
    EXPECT_EQ(second, first + 1);
    ASSERT_TRUE(other->Allocations(AllocationKind::Serial, first, &seen, &error)) << error;
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(store->CommitBatch());
    ASSERT_TRUE(other->Allocations(AllocationKind::Serial, second, &seen, &error));
    EXPECT_EQ(seen.size(), 1u);

    ASSERT_TRUE(store->BeginBatch());
    ASSERT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, "a", "p", 1, &third), StoreResult::Ok);
    Report report{0, "test", third, "a", "p", 1, {}};
    ASSERT_EQ(store->SaveReport(&report), StoreResult::Ok);
    store->AbortBatch();
    ASSERT_TRUE(other->AllAllocations(&seen, &error));
    EXPECT_EQ(seen.size(), 2u);
    std::vector<Report> reports;
    ASSERT_TRUE(other->Reports(nullptr, &reports, &error));
    EXPECT_TRUE(reports.empty());
    // The other server goes on above what is handed out; on PostgreSQL, above the block of values
    // the first one holds (the aborted batch's value stays unused).
    uint64_t above = second;
    if (Postgres()) {
        std::string last;
        ASSERT_TRUE(cluster_->Sql("SELECT MAX(last) FROM blocks WHERE kind = 'serial'", &last)) << last;
        above = std::stoull(last);
        EXPECT_GT(above, second);
    }
    ASSERT_EQ(other->Allocate(AllocationKind::Serial, pools.serial, "b", "q", 1, &third), StoreResult::Ok);
    EXPECT_EQ(third, above + 1);
}

// One request of a round fails (the database refuses an item of its report, after taking the
// report itself): it leaves nothing behind, and the others of its round are stored.
TEST_P(StoreTest, ARequestThatFailsTakesOnlyItselfOutOfItsRound) {
    auto store = Open();
    auto other = Open();
    ASSERT_TRUE(store && other);
    if (Postgres())
        Sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS \\$\\$ BEGIN IF NEW.text = 'refused' THEN "
            "RAISE EXCEPTION 'the item is refused'; END IF; RETURN NEW; END \\$\\$; CREATE TRIGGER refuse BEFORE "
            "INSERT ON report_items FOR EACH ROW EXECUTE FUNCTION refuse()");
    else
        Sql("CREATE TRIGGER refuse BEFORE INSERT ON report_items WHEN NEW.text = 'refused' BEGIN SELECT "
            "RAISE(ABORT, 'the item is refused'); END");
    Pools pools;
    uint64_t first = 0, second = 0;
    Report before{0, "test", 1, "a", "p", 1, {ReportItem{"before", false, "", 0}}};
    Report refused{0, "test", 2, "a", "p", 1, {ReportItem{"fine", false, "", 0}, ReportItem{"refused", false, "", 0}}};
    Report after{0, "test", 3, "a", "p", 1, {ReportItem{"after", false, "", 0}}};
    for (int round = 0; round < 2; ++round) {  // the second round after a failure as the first
        ASSERT_TRUE(store->BeginBatch());
        ASSERT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, "a", "p", 1, &first), StoreResult::Ok)
            << store->LastError();
        ASSERT_EQ(store->SaveReport(&before), StoreResult::Ok) << store->LastError();
        EXPECT_EQ(store->SaveReport(&refused), StoreResult::Failed);
        EXPECT_NE(store->LastError().find("the item is refused"), std::string::npos) << store->LastError();
        ASSERT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, "a", "p", 1, &second), StoreResult::Ok)
            << store->LastError();
        EXPECT_EQ(second, first + 1);
        ASSERT_EQ(store->SaveReport(&after), StoreResult::Ok) << store->LastError();
        ASSERT_TRUE(store->CommitBatch()) << store->LastError();
    }
    std::string error;
    std::vector<Report> reports;
    ASSERT_TRUE(other->Reports(nullptr, &reports, &error)) << error;
    ASSERT_EQ(reports.size(), 4u);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].serial, i % 2 == 0 ? 1u : 3u) << i;
        EXPECT_EQ(reports[i].items.size(), 1u) << i;
    }
    std::vector<Allocation> all;
    ASSERT_TRUE(other->AllAllocations(&all, &error)) << error;
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back().value, second);
    EXPECT_EQ(all.front().value, kSerialFloor);
    std::string items;
    if (Postgres()) {
        ASSERT_TRUE(cluster_->Sql("SELECT COUNT(*) FROM report_items", &items)) << items;
        EXPECT_EQ(items, "4");  // none of the refused report's
    }
}

TEST_P(StoreTest, PoolsAreKeptByTheFirstServerAndOthersMustAgree) {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    Pools narrow;
    narrow.serial = Pool{kSerialFloor + 100, kSerialFloor + 200};
    std::string error;
    ASSERT_TRUE(AgreePools(store.get(), PoolsGiven{true, false}, &narrow, &error)) << error;
    Pools defaults;  // a server started without pool options takes the database's
    ASSERT_TRUE(AgreePools(Open().get(), PoolsGiven{}, &defaults, &error)) << error;
    EXPECT_EQ(defaults.serial, narrow.serial);
    EXPECT_EQ(defaults.mac, Pools{}.mac);
    Pools other;
    other.serial = Pool{kSerialFloor, kSerialFloor + 200};
    EXPECT_FALSE(AgreePools(Open().get(), PoolsGiven{true, false}, &other, &error));
    EXPECT_EQ(error,
              "the database keeps the serial pool 0x1C03C8F6..0x1C03C95A, this server was started with "
              "0x1C03C892..0x1C03C95A (--serial-first/--serial-last): every server of a database hands out "
              "from the same pools; start it with the database's pool or without these options");
    Pools same = narrow;
    EXPECT_TRUE(AgreePools(Open().get(), PoolsGiven{true, true}, &same, &error)) << error;
}

TEST_P(StoreTest, ANewerSchemaIsRefused) {
    ASSERT_NE(Open(), nullptr);
    const std::string newer = std::to_string(kSchemaVersion + 1);
    Sql("UPDATE schema_version SET version = " + newer);
    std::string error;
    EXPECT_EQ(OpenStore(Location(), "", &error), nullptr);
    EXPECT_NE(error.find(": the database has schema version " + newer + "; this testserver knows versions up to " +
                         std::to_string(kSchemaVersion) + ": use a newer testserver"),
              std::string::npos)
        << error;
}

TEST_P(StoreTest, ImportedValuesAreHandedOutNeverAgain) {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->Import(Allocation{AllocationKind::Mac, kMacFloor + 7, "line-9", "old", 3}), StoreResult::Ok);
    EXPECT_EQ(store->Import(Allocation{AllocationKind::Mac, kMacFloor + 7, "line-8", "old", 3}), StoreResult::Failed);
    uint64_t value = 0;
    ASSERT_EQ(store->Allocate(AllocationKind::Mac, Pools{}.mac, "line-1", "p", 4, &value), StoreResult::Ok)
        << store->LastError();
    EXPECT_EQ(value, kMacFloor + 8);
}

// After a restore: a raised floor is handed out above, never lowered, adds no allocation, and
// a floor that leaves the pool nothing changes nothing. Another server sees it at once.
TEST_P(StoreTest, AFloorIsHandedOutAboveAndNeverLowered) {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    Pools pools;
    uint64_t value = 0, next = 0;
    ASSERT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, "line-1", "p", 5, &value), StoreResult::Ok);
    ASSERT_EQ(store->Raise(AllocationKind::Serial, pools.serial, kSerialFloor + 40, &next), StoreResult::Ok)
        << store->LastError();
    EXPECT_EQ(next, kSerialFloor + 41);
    // Lower than the floor, lower than a value handed out, or none: the next value stays.
    for (std::optional<uint64_t> above :
         {std::optional<uint64_t>(kSerialFloor + 3), std::optional<uint64_t>(1), std::optional<uint64_t>()}) {
        ASSERT_EQ(store->Raise(AllocationKind::Serial, pools.serial, above, &next), StoreResult::Ok);
        EXPECT_EQ(next, kSerialFloor + 41);
    }
    EXPECT_EQ(store->Raise(AllocationKind::Serial, pools.serial, kSerialCeiling, &next), StoreResult::Exhausted);
    auto other = Open();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->Allocate(AllocationKind::Serial, pools.serial, "line-2", "q", 6, &value), StoreResult::Ok);
    EXPECT_EQ(value, kSerialFloor + 41);
    // The MAC's floor is its own; one value handed out of each kind beside the first serial.
    ASSERT_EQ(store->Raise(AllocationKind::Mac, pools.mac, std::nullopt, &next), StoreResult::Ok);
    EXPECT_EQ(next, kMacFloor);
    ASSERT_EQ(store->Raise(AllocationKind::Mac, pools.mac, kMacFloor + 0x100, &next), StoreResult::Ok);
    ASSERT_EQ(store->Allocate(AllocationKind::Mac, pools.mac, "line-1", "p", 7, &value), StoreResult::Ok);
    EXPECT_EQ(value, kMacFloor + 0x101);
    std::vector<Allocation> all;
    std::string error;
    ASSERT_TRUE(store->AllAllocations(&all, &error)) << error;
    EXPECT_EQ(all.size(), 3u) << "a floor is no allocation";
}

// A run with every field set.
UploadedRun SampleRun(const std::string& runId, const std::string& body) {
    UploadedRun run;
    run.runId = runId;
    run.station = "line-1";
    run.fixture = "Bench \"A\" {1,2}";
    run.operatorName = "Grüße ✓";
    run.unit = 0xFEDCBA9876543210;  // above the signed range: kept bit for bit
    run.serial = 0xFEDCBA9876543210;
    run.mac = "90.2E.87.00.20.01";
    run.step = "calibration";
    run.suite = 2;
    run.status = "failed";
    run.startedAt = 1798761600;
    run.endedAt = 1798761700;
    run.receivedAt = 1798761701;
    run.peer = "127.0.0.1:40000";
    run.record = body;
    run.sha256 = std::string(64, body.empty() ? '0' : 'a');
    run.tests = {{"Calibrate", "Failed", "IS 200uA: 1.2 outside 0.9..1.1", 12.5}, {"Ethernet MAC", "not-run", "", {}}};
    return run;
}

// A database of each earlier version, made by the steps up to it, is upgraded in place when
// opened and keeps what it held.
TEST_P(StoreTest, EachEarlierSchemaIsUpgradedInPlace) {
    for (int before = 1; before < kSchemaVersion; ++before) {
        SCOPED_TRACE("from version " + std::to_string(before));
        if (Postgres()) Sql("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
        else std::filesystem::remove(dir_.Db());
        std::string steps;
        for (int v = 1; v <= before; ++v) steps += SchemaStep(Postgres() ? Dialect::Postgres : Dialect::Sqlite, v);
        Sql(steps + "INSERT INTO allocations (kind, value, station, peer, at) VALUES ('serial', " +
            std::to_string(kSerialFloor + 5) +
            ", 'line-1', 'p', 1); INSERT INTO reports (kind, serial, station, peer, at) VALUES ('test', 1, 'a', 'p', "
            "1);");
        auto store = Open();
        ASSERT_NE(store, nullptr);
        uint64_t value = 0;
        ASSERT_EQ(store->Allocate(AllocationKind::Serial, Pools{}.serial, "line-1", "p", 2, &value), StoreResult::Ok)
            << store->LastError();
        EXPECT_EQ(value, kSerialFloor + 6);
        std::vector<Report> reports;
        std::string error;
        ASSERT_TRUE(store->Reports(nullptr, &reports, &error)) << error;
        EXPECT_EQ(reports.size(), 1u);
        Pools pools;
        EXPECT_TRUE(AgreePools(store.get(), PoolsGiven{}, &pools, &error)) << error;
        // The tables of the runs came with the upgrade.
        RunSaved saved{};
        ASSERT_EQ(store->SaveRun(SampleRun("2b8f7d0e-3c1a-4d5e-9f00-1234567890ab", "{}"), &saved), StoreResult::Ok)
            << store->LastError();
        std::vector<UploadedRun> runs;
        ASSERT_TRUE(store->Runs(&runs, &error)) << error;
        EXPECT_EQ(runs.size(), 1u);
        store.reset();
        Sql("UPDATE schema_version SET version = version + 100 WHERE version = " + std::to_string(kSchemaVersion));
        EXPECT_EQ(OpenStore(Location(), "", &error), nullptr) << "the version was not " << kSchemaVersion;
    }
}

TEST_P(StoreTest, ARunIsKeptOnceWithItsTestsAndARepeatOrAnotherBodyChangesNothing) {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    UploadedRun full =
        SampleRun("0b8f7d0e-3c1a-4d5e-9f00-1234567890ab", "{\"runId\": \"x\", \"text\": \"NULL \\\\ {}\"}");
    UploadedRun bare;
    bare.runId = "1b8f7d0e-3c1a-4d5e-9f00-1234567890ab";
    bare.station = "line-2";
    bare.step = "no-jig";
    bare.status = "incomplete";
    bare.peer = "p";
    bare.sha256 = std::string(64, 'b');
    bare.record = "{}";
    RunSaved saved{};
    ASSERT_EQ(store->SaveRun(full, &saved), StoreResult::Ok) << store->LastError();
    EXPECT_EQ(saved, RunSaved::Stored);
    ASSERT_EQ(store->SaveRun(bare, &saved), StoreResult::Ok) << store->LastError();
    EXPECT_EQ(saved, RunSaved::Stored);
    ASSERT_EQ(store->SaveRun(full, &saved), StoreResult::Ok) << store->LastError();
    EXPECT_EQ(saved, RunSaved::AlreadyHeld);
    UploadedRun other = full;
    other.sha256 = std::string(64, 'c');
    other.record = "{}";
    other.tests.clear();
    ASSERT_EQ(store->SaveRun(other, &saved), StoreResult::Ok) << store->LastError();
    EXPECT_EQ(saved, RunSaved::Conflict);

    std::vector<UploadedRun> runs;
    std::string error;
    ASSERT_TRUE(store->Runs(&runs, &error)) << error;
    ASSERT_EQ(runs.size(), 2u);
    const UploadedRun& got = runs[0];
    EXPECT_EQ(got.runId, full.runId);
    EXPECT_EQ(got.station, "line-1");
    EXPECT_EQ(got.fixture, full.fixture);
    EXPECT_EQ(got.operatorName, full.operatorName);
    EXPECT_EQ(got.unit, full.unit);
    EXPECT_EQ(got.serial, full.serial);
    EXPECT_EQ(got.mac, full.mac);
    EXPECT_EQ(got.step, "calibration");
    EXPECT_EQ(got.suite, 2);
    EXPECT_EQ(got.status, "failed");
    EXPECT_EQ(got.startedAt, full.startedAt);
    EXPECT_EQ(got.endedAt, full.endedAt);
    EXPECT_EQ(got.receivedAt, full.receivedAt);
    EXPECT_EQ(got.peer, full.peer);
    EXPECT_EQ(got.sha256, full.sha256) << "the first body stays";
    EXPECT_EQ(got.record, full.record);
    ASSERT_EQ(got.tests.size(), 2u);
    EXPECT_EQ(got.tests[0].name, "Calibrate");
    EXPECT_EQ(got.tests[0].status, "Failed");
    EXPECT_EQ(got.tests[0].result, full.tests[0].result);
    EXPECT_EQ(got.tests[0].duration, 12.5);
    EXPECT_EQ(got.tests[1].name, "Ethernet MAC");
    EXPECT_FALSE(got.tests[1].duration.has_value());
    const UploadedRun& none = runs[1];
    EXPECT_FALSE(none.fixture || none.operatorName || none.unit || none.serial || none.mac || none.suite ||
                 none.startedAt || none.endedAt);
    EXPECT_TRUE(none.tests.empty());
}

// `migrate` brings a line's uploaded runs along: once, and none when one of them is held with
// another record.
TEST_P(StoreTest, MigrationCopiesTheRunsOnceAndRefusesARunHeldWithAnotherRecord) {
    auto target = Open();
    ASSERT_NE(target, nullptr);
    testserver_process::Workdir line;
    std::string error;
    auto source = OpenStore(line.Db(), "", &error);
    ASSERT_NE(source, nullptr) << error;
    RunSaved saved{};
    const UploadedRun first = SampleRun("4b8f7d0e-3c1a-4d5e-9f00-1234567890ab", "{\"a\": 1}");
    ASSERT_EQ(source->SaveRun(first, &saved), StoreResult::Ok) << source->LastError();
    ASSERT_EQ(source->SaveRun(SampleRun("5b8f7d0e-3c1a-4d5e-9f00-1234567890ab", "{}"), &saved), StoreResult::Ok);
    std::ostringstream out;
    ASSERT_EQ(Migrate(source.get(), target.get(), out, &error), MigrateResult::Copied) << error;
    EXPECT_NE(out.str().find("copied 0 values and 0 reports and 2 runs"), std::string::npos) << out.str();
    out.str("");
    ASSERT_EQ(Migrate(source.get(), target.get(), out, &error), MigrateResult::NothingNew) << error;
    EXPECT_NE(out.str().find("the target holds all 0 values and 0 reports and 2 runs already"), std::string::npos)
        << out.str();

    testserver_process::Workdir other;
    auto clash = OpenStore(other.Db(), "", &error);
    ASSERT_NE(clash, nullptr) << error;
    UploadedRun changed = first;
    changed.record = "{\"a\": 2}";
    changed.sha256 = std::string(64, 'e');
    ASSERT_EQ(clash->SaveRun(SampleRun("6b8f7d0e-3c1a-4d5e-9f00-1234567890ab", "{}"), &saved), StoreResult::Ok);
    ASSERT_EQ(clash->SaveRun(changed, &saved), StoreResult::Ok);
    out.str("");
    EXPECT_EQ(Migrate(clash.get(), target.get(), out, &error), MigrateResult::Overlaps) << error;
    EXPECT_NE(out.str().find("overlap: run 4b8f7d0e-3c1a-4d5e-9f00-1234567890ab of line-1 is held with another record"),
              std::string::npos)
        << out.str();
    std::vector<UploadedRun> runs;
    ASSERT_TRUE(target->Runs(&runs, &error)) << error;
    ASSERT_EQ(runs.size(), 2u) << "nothing of the refused copy is kept";
    EXPECT_EQ(runs[0].record, first.record);
}

// The dashboard's store: the database itself refuses its writes, and nothing of them is kept.
TEST_P(StoreTest, AReadOnlyStoreReadsAndTheDatabaseRefusesItsWrites) {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    Report report{0, "test", kSerialFloor, "line-1", "p", 1, {ReportItem{"Gain:1", true, "Gain", 1.0}}};
    ASSERT_EQ(store->SaveReport(&report), StoreResult::Ok) << store->LastError();
    std::string error;
    auto reader = OpenStore(Location(), "", &error, StoreAccess::ReadOnly);
    ASSERT_NE(reader, nullptr) << error;
    std::vector<Report> reports;
    ASSERT_TRUE(reader->Reports(nullptr, &reports, &error)) << error;
    EXPECT_EQ(reports.size(), 1u);
    uint64_t value = 0;
    EXPECT_EQ(reader->Allocate(AllocationKind::Serial, Pools{}.serial, "a", "p", 1, &value), StoreResult::Failed);
    EXPECT_NE(reader->LastError().find("read"), std::string::npos) << reader->LastError();
    EXPECT_EQ(reader->SaveReport(&report), StoreResult::Failed);
    EXPECT_EQ(reader->Import(Allocation{AllocationKind::Mac, kMacFloor, "a", "p", 1}), StoreResult::Failed);
    RunSaved saved{};
    EXPECT_EQ(reader->SaveRun(SampleRun("3b8f7d0e-3c1a-4d5e-9f00-1234567890ab", "{}"), &saved), StoreResult::Failed);
    ASSERT_TRUE(reader->BeginBatch());
    EXPECT_EQ(reader->SaveReport(&report), StoreResult::Failed);
    EXPECT_FALSE(reader->CommitBatch() && reader->LastError().empty());
    std::vector<Allocation> all;
    ASSERT_TRUE(store->AllAllocations(&all, &error)) << error;
    EXPECT_TRUE(all.empty());
    ASSERT_TRUE(store->Reports(nullptr, &reports, &error)) << error;
    EXPECT_EQ(reports.size(), 1u);
    std::vector<UploadedRun> runs;
    ASSERT_TRUE(store->Runs(&runs, &error)) << error;
    EXPECT_TRUE(runs.empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& case_info) { return std::string(case_info.param); });

TEST(SqliteStore, AFileWithoutAVersionTableIsUpgradedInPlace) {
    testserver_process::Workdir dir;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.Db().c_str(), &db), SQLITE_OK);
    // The tables as the first servers made them, with one value handed out.
    const char* v1 = R"(
        CREATE TABLE allocations (kind TEXT NOT NULL, value INTEGER NOT NULL, station TEXT NOT NULL,
            peer TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY (kind, value));
        CREATE TABLE reports (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, serial INTEGER NOT NULL,
            station TEXT NOT NULL, peer TEXT NOT NULL, at INTEGER NOT NULL);
        CREATE INDEX reports_by_serial ON reports (serial);
        CREATE TABLE report_items (report INTEGER NOT NULL REFERENCES reports (id), position INTEGER NOT NULL,
            text TEXT NOT NULL, name TEXT, value REAL, PRIMARY KEY (report, position));
        INSERT INTO allocations VALUES ('serial', 470010002, 'line-1', 'p', 1);
        INSERT INTO reports VALUES (1, 'test', 470010002, 'line-1', 'p', 1);
        INSERT INTO report_items VALUES (1, 1, 'x:1', 'x', NULL);)";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    auto store = OpenStore(dir.Db(), "", &error);
    ASSERT_NE(store, nullptr) << error;
    uint64_t value = 0;
    ASSERT_EQ(store->Allocate(AllocationKind::Serial, Pools{}.serial, "line-1", "p", 2, &value), StoreResult::Ok);
    EXPECT_EQ(value, kSerialFloor + 1);
    std::vector<Report> reports;
    ASSERT_TRUE(store->Reports(nullptr, &reports, &error));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(std::isnan(reports[0].items[0].value));  // a NaN, as that version kept it
    store.reset();
    ASSERT_EQ(sqlite3_open(dir.Db().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT version FROM schema_version", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), kSchemaVersion);
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

TEST(SqliteStore, AReadOnlyStoreIsNeverCreated) {
    testserver_process::Workdir dir;
    std::string error;
    EXPECT_EQ(OpenStore(dir.Db(), "", &error, StoreAccess::ReadOnly), nullptr);
    EXPECT_NE(error.find("cannot open the database"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(dir.Db()));
}

// libpq reads the location: its options, the password left out, are what messages show.
TEST(PostgresStore, PasswordsStayOutOfLocationsAndMessages) {
    struct Case {
        const char* location;
        const char* shown;
        bool refused;  // it holds a password
    } cases[] = {
        {"postgresql://ts@db.factory/line", "user=ts dbname=line host=db.factory", false},
        {"postgresql://ts:secret@db.factory:5433/line", "user=ts dbname=line host=db.factory port=5433", true},
        {"postgres://ts:secret@db/line?sslmode=require", "user=ts dbname=line host=db sslmode=require", true},
        {"postgresql:///line?host=/run/pg&password=secret&user=ts", "user=ts dbname=line host=/run/pg", true},
        {"postgresql://db/line?password=secret", "dbname=line host=db", true},
        {"host=/run/pg dbname='line one' password=secret", "dbname='line one' host=/run/pg", true},
        {"host=db.factory dbname=line", "dbname=line host=db.factory", false},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(IsPostgresLocation(c.location)) << c.location;
        EXPECT_EQ(LocationForLog(c.location), c.shown) << c.location;
        if (!c.refused) continue;
        std::string error;
        EXPECT_EQ(OpenStore(c.location, "", &error), nullptr);
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        EXPECT_NE(error.find(std::string(c.shown) + ": the "), std::string::npos) << error;
        EXPECT_NE(error.find(" holds a password; put it in a password file"), std::string::npos) << error;
    }
    testserver_process::Workdir dir;
    std::string file = (dir.path / "password").string();
    std::ofstream(file) << "secret\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    std::string error;
    EXPECT_EQ(OpenStore("postgresql://db.invalid/line", file, &error), nullptr);
    EXPECT_NE(error.find("can be read by others; chmod 600 it"), std::string::npos) << error;
    EXPECT_EQ(OpenStore(dir.Db(), file, &error), nullptr);
    EXPECT_EQ(error, "--db-password-file is for a PostgreSQL database");
}

TEST(PostgresStore, APasswordFromTheFileLetsTheServerIn) {
    postgres_test::Cluster cluster;
    ASSERT_TRUE(cluster.Running());
    std::string out;
    ASSERT_TRUE(cluster.Sql("CREATE ROLE station LOGIN PASSWORD 'pa''ss word'", &out)) << out;
    // Password logins for that role only; the postgres role stays trusted.
    std::ofstream(cluster.Dir() + "/data/pg_hba.conf") << "local all station scram-sha-256\nlocal all postgres trust\n";
    ASSERT_TRUE(cluster.Sql("SELECT pg_reload_conf()", &out)) << out;
    ASSERT_TRUE(cluster.Sql("GRANT ALL ON SCHEMA public TO station", &out)) << out;
    testserver_process::Workdir dir;
    std::string file = (dir.path / "password").string();
    std::ofstream(file) << "pa'ss word\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    std::string url = "postgresql://station@/postgres?host=" + cluster.Dir();
    std::string error;
    auto store = OpenStore(url, file, &error);
    ASSERT_NE(store, nullptr) << error;
    uint64_t value = 0;
    EXPECT_EQ(store->Allocate(AllocationKind::Serial, Pools{}.serial, "a", "p", 1, &value), StoreResult::Ok);
    std::ofstream(file) << "wrong\n";
    EXPECT_EQ(OpenStore(url, file, &error), nullptr);
    EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
    EXPECT_EQ(error.find("wrong"), std::string::npos) << error;
    // Without the option, libpq's own password file.
    std::string pgpass = (dir.path / "pgpass").string();
    std::ofstream(pgpass) << "*:*:*:station:pa'ss word\n";
    std::filesystem::permissions(pgpass, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::setenv("PGPASSFILE", pgpass.c_str(), 1);
    store = OpenStore(url, "", &error);
    ::unsetenv("PGPASSFILE");
    EXPECT_NE(store, nullptr) << error;
}

// A store on a database server of the test's own, which the test stops.
class PostgresStoreAway : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.Running());
        std::string error;
        store = OpenStore(cluster.Url(), "", &error);
        ASSERT_NE(store, nullptr) << error;
    }
    postgres_test::Cluster cluster;
    std::unique_ptr<Store> store;
    Pools pools;
    uint64_t value = 0;
};

// Two servers on one database take the same run at once (a station that sent it again while
// the first upload was being stored): the second waits for the first's commit and finds it held.
TEST_F(PostgresStoreAway, TheSameRunTakenByTwoServersAtOnceIsStoredOnce) {
    std::string error;
    auto other = OpenStore(cluster.Url(), "", &error);
    ASSERT_NE(other, nullptr) << error;
    const UploadedRun run = SampleRun("7b8f7d0e-3c1a-4d5e-9f00-1234567890ab", "{}");
    RunSaved first{}, second{};
    ASSERT_TRUE(store->BeginBatch());
    ASSERT_EQ(store->SaveRun(run, &first), StoreResult::Ok) << store->LastError();
    StoreResult result = StoreResult::Failed;
    std::thread racer([&] { result = other->SaveRun(run, &second); });
    // The other server's insert waits on this one's uncommitted row.
    std::string waiting;
    for (int i = 0; i < 500 && waiting != "1"; ++i)
        ASSERT_TRUE(cluster.Sql("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'", &waiting))
            << waiting;
    EXPECT_EQ(waiting, "1");
    EXPECT_TRUE(store->CommitBatch()) << store->LastError();
    racer.join();
    ASSERT_EQ(result, StoreResult::Ok) << other->LastError();
    EXPECT_EQ(first, RunSaved::Stored);
    EXPECT_EQ(second, RunSaved::AlreadyHeld);
    std::string count;
    ASSERT_TRUE(cluster.Sql("SELECT COUNT(*) FROM runs", &count)) << count;
    EXPECT_EQ(count, "1");
    ASSERT_TRUE(cluster.Sql("SELECT COUNT(*) FROM run_tests", &count)) << count;
    EXPECT_EQ(count, "2");
}

TEST_F(PostgresStoreAway, ARoundThatLostItsTransactionSaysItsCauseOnce) {
    ASSERT_TRUE(store->BeginBatch()) << store->LastError();
    ASSERT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, "a", "p", 1, &value), StoreResult::Ok);
    ASSERT_TRUE(cluster.Stop("immediate"));
    Report report{0, "test", kSerialFloor, "line-1", "p", 1, {ReportItem{"Gain:1", true, "Gain", 1.0}}};
    EXPECT_EQ(store->SaveReport(&report), StoreResult::Failed);
    const std::string cause = store->LastError();
    ASSERT_FALSE(cause.empty());
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(store->SaveReport(&report), StoreResult::Failed);
        EXPECT_EQ(store->LastError(), "the round's transaction was lost: " + cause) << k;
    }
    EXPECT_FALSE(store->CommitBatch());
}

TEST_F(PostgresStoreAway, WhileTheDatabaseIsAwayRequestsFailThenTheStoreReconnects) {
    ASSERT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, "a", "p", 1, &value), StoreResult::Ok);
    ASSERT_TRUE(cluster.Stop("immediate"));
    EXPECT_EQ(store->Allocate(AllocationKind::Serial, pools.serial, "a", "p", 1, &value), StoreResult::Failed);
    EXPECT_FALSE(store->BeginBatch());
    EXPECT_NE(store->LastError().find("unreachable"), std::string::npos) << store->LastError();
    ASSERT_TRUE(cluster.Start());
    // Reconnects at most every 250 ms; a test of that limit may wait for it.
    StoreResult result = StoreResult::Failed;
    for (int i = 0; i < 300 && result != StoreResult::Ok; ++i) {
        result = store->Allocate(AllocationKind::Serial, pools.serial, "a", "p", 1, &value);
        if (result != StoreResult::Ok) usleep(10000);
    }
    ASSERT_EQ(result, StoreResult::Ok) << store->LastError();
    EXPECT_EQ(value, kSerialFloor + 1);
}

}  // namespace
