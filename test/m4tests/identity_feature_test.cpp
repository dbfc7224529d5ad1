// The emulated M4's identity: records read at power-up, start-up settings, clock, refusals.
#include <gtest/gtest.h>

#include <string>

#include "cvm/cvm.h"
#include "sim/unit/identity.h"
#include "sim/unit/scenario.h"
#include "src/device/register_batch.h"
#include "test/support/unit_bench.h"

namespace {

using support::UnitBench;

// The library hands every type over as a double, which holds any 32-bit value exactly, 0xFFFFFFFF
// included. The handle is taken from the context on each call, so the helper still works after a
// restart and a new Open.
uint32_t ReadU32(UnitBench& bench, int32_t address) {
    double value = -1;
    EXPECT_EQ(CVM_eReadAddress(bench.context.devices[0], address, CVM_UINT32, &value), 0) << address;
    return uint32_t(value);
}

// Reads four 16-bit words from 60020 on, highest first, and shifts each one in. For the default
// address the words are 0x0000, 0x902E, 0x8700 and 0x2000, so the result grows from 0 to 0x902E,
// 0x902E8700 and 0x902E87002000.
uint64_t ReportedMac(UnitBench& bench) {
    uint64_t mac = 0;
    for (int i = 0; i < 4; ++i) {
        double word = 0;
        EXPECT_EQ(CVM_eReadAddress(bench.context.devices[0], 60020 + i, CVM_UINT16, &word), 0);
        mac = (mac << 16) | uint16_t(word);
    }
    return mac;  // the two leading zero bytes stay zero
}

TEST(IdentityFeature, ANewUnitReportsTheDefaults) {
    UnitBench bench;
    bench.Open();
    EXPECT_EQ(ReadU32(bench, 60028), 470010000u);
    EXPECT_EQ(ReportedMac(bench), 0x902E87002000ull);
    EXPECT_EQ(ReadU32(bench, 49000), 1u);
}

TEST(IdentityFeature, BlankOrForeignRecordsReportAllOnes) {
    {
        UnitBench bench(R"({"features": {"identity": {"serial_record": null, "mac_record": null}}})");
        bench.Open();
        EXPECT_EQ(ReadU32(bench, 60028), 0xFFFFFFFFu);
        // Only 48 bits are ones: the top word stays zero even when there is no record.
        EXPECT_EQ(ReportedMac(bench), 0xFFFFFFFFFFFFull);
    }
    {
        // a record without its tag is no serial record
        UnitBench bench;
        bench.Open();
        bench.LoadFlash(sim::kSerialRecordFlash, {0x00});
        // Records are read at power-up, so the damaged byte has no effect until the unit restarts.
        bench.Restart();
        EXPECT_EQ(ReadU32(bench, 60028), 0xFFFFFFFFu);
    }
}

TEST(IdentityFeature, ANewRecordCountsFromTheNextStart) {
    UnitBench bench;
    bench.Open();
    uint8_t serial[12];
    sim::EncodeSerialRecord(470010077, serial);
    std::vector<uint8_t> blank(32, 0xFF);
    // The blank fill spans 32 bytes, more than the 12 of the record, so what follows the new
    // record reads as erased.
    bench.LoadFlash(sim::kSerialRecordFlash, blank);
    bench.LoadFlash(sim::kSerialRecordFlash, std::vector<uint8_t>(serial, serial + 12));
    uint8_t mac[8];
    sim::EncodeMacRecord(0x902E87002042ull, mac);
    bench.LoadFlash(sim::kMacRecordFlash, std::vector<uint8_t>(mac, mac + 8));
    // Flash already holds the new records, but the unit still reports what it read at its last
    // start.
    EXPECT_EQ(ReadU32(bench, 60028), 470010000u);
    EXPECT_EQ(ReportedMac(bench), 0x902E87002000ull);

    // the restart command: the unit leaves the bus and comes back later
    ASSERT_EQ(CVM_eWriteAddress(bench.context.devices[0], 61996, CVM_UINT32, double(support::kRestartCommand)), 0);
    // The old handle belongs to the connection the restart ends, so it is closed and its slot
    // cleared before Open fills it again.
    CVM_Close(bench.context.devices[0]);
    bench.context.devices[0] = 0;
    // Time is virtual and does not pass by waiting. The clock has to move first; Poll then lets
    // the unit act on the elapsed 30 s before Open looks for it.
    bench.Clock().Advance(30);
    bench.Unit().Poll();
    bench.Open();
    EXPECT_EQ(ReadU32(bench, 60028), 470010077u);
    EXPECT_EQ(ReportedMac(bench), 0x902E87002042ull);
}

TEST(IdentityFeature, FactorySettingsNeedTheStationsKey) {
    UnitBench bench(R"({"features": {"identity": {"factory_settings": false}}})");
    bench.Open();
    int32_t handle = bench.context.devices[0];
    EXPECT_EQ(ReadU32(bench, 49000), 0u);
    // The refusal keeps its device code on the feedback path; a single write (function 16)
    // gets the standard exception, which names no key.
    RegisterOp wrongKey;
    // One more than the right key is enough to be refused; the same value goes through both write
    // paths, which report it with different codes.
    SetWriteOp(&wrongKey, 49004, 2, UInt32, double(support::kFactorySettingsKey + 1));
    EXPECT_EQ(RunRegisterBatch(handle, 1, &wrongKey), CVM_ERR_FLASH_KEY_REFUSED);
    EXPECT_EQ(CVM_eWriteAddress(handle, 49004, CVM_UINT32, double(support::kFactorySettingsKey + 1)),
              CVM_ERR_DEVICE_EXCEPTION);
    // Neither refused write may have changed the setting, otherwise the 1 read after the right key
    // would prove nothing.
    EXPECT_EQ(ReadU32(bench, 49000), 0u);
    EXPECT_EQ(CVM_eWriteAddress(handle, 49004, CVM_UINT32, double(support::kFactorySettingsKey)), 0);
    EXPECT_EQ(ReadU32(bench, 49000), 1u);
}

TEST(IdentityFeature, OnlyTheProHasAClock) {
    {
        UnitBench bench(R"({"pro": false})");
        bench.Open();
        EXPECT_EQ(ReadU32(bench, 61500), 0u);
        // Without a clock the write is still accepted with 0; it just has no effect on the value
        // read back.
        EXPECT_EQ(CVM_eWriteAddress(bench.context.devices[0], 61504, CVM_UINT32, 1000.0), 0);
        EXPECT_EQ(ReadU32(bench, 61500), 0u);
    }
    {
        UnitBench bench(R"({"pro": true, "features": {"identity": {"clock_offset": 5}}})");
        bench.Open();
        uint32_t now = uint32_t(bench.Clock().Now());
        EXPECT_EQ(ReadU32(bench, 61500), now + 5);
        bench.Clock().Advance(10);
        EXPECT_EQ(ReadU32(bench, 61500), now + 15);
        EXPECT_EQ(CVM_eWriteAddress(bench.context.devices[0], 61504, CVM_UINT32, 1000.0), 0);
        bench.Clock().Advance(2);
        // Setting the clock replaces the scenario's offset: 1000 plus the 2 s since then gives
        // 1002, not 1007.
        EXPECT_EQ(ReadU32(bench, 61500), 1002u);
    }
}

TEST(IdentityFeature, UnusableSectionsAreRefused) {
    // The sections are valid JSON with wrong content. 4294967296 is 2^32, the first number that no
    // longer fits a 32-bit serial.
    struct Case {
        const char* section;
        const char* reason;
    } cases[] = {
        {R"({"mac_record": "90-2E-87-00-20-00"})", "identity: mac_record must be"},
        {R"({"serial_record": -4})", "identity: serial_record must be"},
        {R"({"serial_record": 4294967296})", "identity: serial_record must be"},
        {R"({"name": 7})", "identity: name must be"},
        {R"({"factory": true})", "identity: unknown field factory"},
        {R"([1, 2])", "identity: must be an object"},
    };
    for (const Case& c : cases) {
        sim::Scenario scenario;
        std::string error;
        // Parsing must succeed here, because the content of a feature's section is only judged
        // when Build creates the device.
        ASSERT_EQ(
            sim::ParseScenario(std::string(R"({"features": {"identity": )") + c.section + "}}", "s", &scenario, &error),
            0)
            << error;
        sim::FlashKeys keys;
        platform::VirtualClock clock;
        // Build signals a refusal by returning null and filling in `error`; the reasons are
        // compared as prefixes, so the rest of the wording may change.
        EXPECT_EQ(sim::Device::Build(scenario, keys, &clock, &error), nullptr) << c.section;
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    }
}

// Exactly six parts separated by dots are accepted: five are too few, and a dot after the sixth is
// refused as well.
TEST(IdentityFeature, MacText) {
    uint64_t mac = 0;
    EXPECT_TRUE(sim::ParseMacText("90.2E.87.00.20.01", &mac));
    EXPECT_EQ(mac, 0x902E87002001ull);
    EXPECT_FALSE(sim::ParseMacText("90.2E.87.00.20", &mac));
    EXPECT_FALSE(sim::ParseMacText("90.2E.87.00.20.01.", &mac));
}

}  // namespace
