// Start-up settings, device name, clock and soft reset on the emulated M4.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/m4tests/device_settings.h"
#include "test/support/unit_bench.h"

namespace {

using support::UnitBench;

// identity is pasted in as raw JSON, so it must be a complete value: "{}" gives {"pro": false,
// "features": {"identity": {}}}.
std::string Scenario(const std::string& identity, bool pro = false) {
    return std::string("{\"pro\": ") + (pro ? "true" : "false") + R"(, "features": {"identity": )" + identity + "}}";
}

// The key is written only when both conditions hold: the unit is not on factory settings and
// RestoreFactory is set. Without the flag the unit is left alone and the result is a Warning; with
// factory settings already in place the flag changes nothing.
TEST(StartupDaqSettings, Cases) {
    struct Case {
        bool factory;
        uint32_t runFlags;
        const char* text;
        int32_t status;
        int keyWrites;
    } cases[] = {
        {true, 0, "Factory settings detected", Passed, 0},
        {true, RestoreFactory, "Factory settings detected", Passed, 0},
        {false, 0, "non-Factory settings detected", Warning, 0},
        {false, RestoreFactory, "Changed to factory settings", Passed, 1},
    };
    for (const Case& c : cases) {
        UnitBench bench(Scenario(std::string("{\"factory_settings\": ") + (c.factory ? "true" : "false") + "}"));
        bench.Open();
        bench.context.runFlags |= c.runFlags;
        // Drops the requests made by opening, so that the write count below belongs to
        // StartupDaqSettings alone.
        bench.ClearRequests();
        EXPECT_EQ(StartupDaqSettings(&bench.context), 0);
        EXPECT_EQ(bench.Text(), c.text);
        EXPECT_EQ(bench.context.status, c.status) << c.text;
        EXPECT_EQ(bench.WritesTo(49004), c.keyWrites) << c.text;
        if (c.keyWrites) {
            uint32_t key = 0;
            // back() also demands that the key write is the last request sent; a read added after
            // it would fail here.
            ASSERT_TRUE(support::WrittenU32(bench.Requests().back(), 49004, &key));
            EXPECT_EQ(key, support::kFactorySettingsKey);
            // the unit took the key
            bench.context.runFlags = ShortSet;
            // RestoreFactory is gone from the flags for this second run, so the text can change
            // only because the unit itself now reports factory settings.
            StartupDaqSettings(&bench.context);
            EXPECT_EQ(bench.Text(), "Factory settings detected");
        }
    }
}

// The key comes from station.toml. When it is missing, the restore returns 1 and the message names
// the setting, so the operator can see what to add.
TEST(StartupDaqSettings, RestoreWithoutTheKeySettingFails) {
    UnitBench bench(Scenario(R"({"factory_settings": false})"),
                    support::StationToml().Remove("device.factory_settings_key"));
    bench.Open(ShortSet | RestoreFactory);
    EXPECT_EQ(StartupDaqSettings(&bench.context), 1);
    EXPECT_EQ(bench.context.status, Failed);
    EXPECT_NE(bench.Text().find("device.factory_settings_key"), std::string::npos);
}

// A write the unit refuses is a Comm Error, never reported as done.
TEST(DeviceSettings, ARefusedWriteIsACommError) {
    struct Case {
        uint16_t address;
        const char* scenario;
        uint32_t runFlags;
        int32_t (*test)(TestContext*);
    } cases[] = {
        {49004, R"({"factory_settings": false})", RestoreFactory, StartupDaqSettings},
        {61504, R"({"clock_offset": 5})", SetClock, SystemTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Built as a Pro because SystemTime ends early on other units and would never reach its
        // clock write.
        UnitBench bench(Scenario(c.scenario, true));
        bench.Open(ShortSet | c.runFlags);
        // Requests are served until a write to the address appears in the log; from then on the
        // answer is 2304. The reads ahead of the write therefore still work, and the error comes
        // from the write stage. The fault is set after Open so that opening is not disturbed.
        bench.fault = [&](const std::vector<uint8_t>&) -> uint16_t { return bench.WritesTo(c.address) ? 2304 : 0; };
        EXPECT_EQ(c.test(&bench.context), 1);
        EXPECT_EQ(bench.context.status, Failed);
        EXPECT_EQ(bench.Text(), "Comm Error: (2304)");
    }
}

// Reads the name straight from the unit's registers, under its lock and without a logged request.
// Each of the 20 words holds two characters, high byte first: 0x4D79 is "My". The result is always
// 40 bytes long, zero padding included, so a string to compare with it must be padded too.
std::string NameOf(UnitBench& bench) {
    auto lock = bench.Unit().Lock();
    char name[41] = {};
    uint16_t words[20];
    bench.Unit().Read(60500, words);
    for (int i = 0; i < 20; ++i) {
        name[2 * i] = char(words[i] >> 8);
        name[2 * i + 1] = char(words[i]);
    }
    return std::string(name, 40);
}

// The name has to carry the last four digits of the serial, zeros included, right after its first
// six characters. For 470010042 that is 0042, so My_M4_0042 stays while My_M4_42 is replaced. Text
// after the digits does no harm, as "Bench_2345 left" shows.
TEST(DeviceName, Cases) {
    struct Case {
        const char* name;  // JSON for the unit's name
        uint64_t serial;
        const char* text;
        bool written;
    } cases[] = {
        {R"("My_M4_2345")", 470012345, "Name: My_M4_2345", false},
        {R"("Bench_2345 left")", 470012345, "Name: Bench_2345 left", false},  // the first six are not compared
        {R"("My_M4_1234")", 470012345, "Name: My_M4_2345", true},
        {R"("")", 470012345, "Name: My_M4_2345", true},
        {"null", 470012345, "Name: My_M4_2345", true},  // erased
        {R"("My_M4_0042")", 470010042, "Name: My_M4_0042", false},
        {R"("My_M4_42")", 470010042, "Name: My_M4_0042", true},
        {R"("My_M4_0000")", 470010000, "Name: My_M4_0000", false},
    };
    for (const Case& c : cases) {
        UnitBench bench(Scenario(std::string("{\"name\": ") + c.name + "}"));
        bench.Open();
        bench.context.serialNumber = c.serial;
        bench.ClearRequests();
        EXPECT_EQ(DeviceName(&bench.context), 0) << c.name;
        EXPECT_EQ(bench.Text(), c.text) << c.name;
        EXPECT_EQ(bench.context.status, Passed);
        // One request carries the whole name, so it is never written in parts.
        EXPECT_EQ(bench.WritesTo(60500), c.written ? 1 : 0) << c.name;
        if (c.written) {
            // Skips the six characters of "Name: ". Padding to 40 zeros then checks that nothing
            // of the old name remains behind the new one.
            std::string expected = std::string(c.text + 6);
            expected.resize(40, '\0');
            EXPECT_EQ(NameOf(bench), expected) << c.name;
        }
    }
}

// All 40 bytes are used and none is zero, so the code must end the string itself; anything after
// xx in the text would come from beyond the name. The digits 2345 match the serial, so the name is
// kept.
TEST(DeviceName, AFortyByteNameWithoutTerminator) {
    // the unit keeps the first 40 bytes of this name
    UnitBench bench(Scenario(R"({"name": "My_M4_2345_and_thirty_more_characters_xxYYYYY"})"));
    bench.Open();
    bench.context.serialNumber = 470012345;
    EXPECT_EQ(DeviceName(&bench.context), 0);
    EXPECT_EQ(bench.Text(), "Name: My_M4_2345_and_thirty_more_characters_xx");
}

TEST(SystemTime, NotAPro) {
    UnitBench bench(Scenario("{}", false));
    bench.Open(ShortSet | SetClock);
    bench.ClearRequests();
    EXPECT_EQ(SystemTime(&bench.context), 0);
    EXPECT_EQ(bench.Text(), "RTC not present; Pro only");
    EXPECT_EQ(bench.context.status, Passed);
    // A single request in all, even with SetClock set: no clock write follows for a unit that is
    // not a Pro.
    EXPECT_EQ(bench.Requests().size(), 1u);
}

TEST(SystemTime, ClockFiveSecondsAhead) {
    UnitBench bench(Scenario(R"({"clock_offset": 5})", true));
    bench.Open();
    int64_t now = int64_t(bench.Clock().Now());
    EXPECT_EQ(SystemTime(&bench.context), 0);
    // The delta is the unit's clock minus the station's, positive when the unit is ahead. The
    // casts mirror the printed form, a signed 32-bit number, so times from 2147483648 on would
    // show as negative.
    EXPECT_EQ(bench.Text(), "M4: " + std::to_string(int32_t(uint32_t(now + 5))) + ", delta: 5");
    EXPECT_EQ(bench.context.status, Passed);
}

TEST(SystemTime, SetClockReportsTheOldDeltaAndTheNewClock) {
    UnitBench bench(Scenario(R"({"clock_offset": 5})", true));
    bench.Open(ShortSet | SetClock);
    int64_t now = int64_t(bench.Clock().Now());
    EXPECT_EQ(SystemTime(&bench.context), 0);
    // Set to the station's time, read back two seconds later.
    EXPECT_EQ(bench.Text(), "delta: 5 . Set to: " + std::to_string(int32_t(uint32_t(now + 2))));
    uint32_t written = 0;
    bool found = false;
    // Once found is true the || skips further calls, so written keeps the value of the first clock
    // write.
    for (const auto& frame : bench.Requests()) found = found || support::WrittenU32(frame, 61504, &written);
    ASSERT_TRUE(found);
    EXPECT_EQ(written, uint32_t(now));
    // the unit now agrees with the station
    EXPECT_EQ(SystemTime(&bench.context), 0);
    // Only the first nine characters are compared, because the time that follows depends on how
    // far the clock has moved. SetClock is still in the flags, so the text has the "Set to" form
    // again.
    EXPECT_EQ(bench.Text().substr(0, 9), "delta: 0 ");
}

// An hour behind must print as -3600, which fails if the difference is ever taken as unsigned.
TEST(SystemTime, ClockBehind) {
    UnitBench bench(Scenario(R"({"clock_offset": -3600})", true));
    bench.Open();
    EXPECT_EQ(SystemTime(&bench.context), 0);
    EXPECT_NE(bench.Text().find(", delta: -3600"), std::string::npos) << bench.Text();
}

TEST(ResetDevice, IssuesTheSoftReset) {
    UnitBench bench;
    bench.Open();
    bench.ClearRequests();
    bench.context.status = 0;
    EXPECT_EQ(ResetDevice(&bench.context), 0);
    EXPECT_EQ(bench.Text(), "Soft reset issued");
    EXPECT_EQ(bench.context.status, Passed);
    ASSERT_EQ(bench.Requests().size(), 2u);
    // Starts at 1 so that the 0 checked below must come from the frame.
    uint32_t value = 1;
    EXPECT_TRUE(support::WrittenU32(bench.Requests()[0], 61994, &value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(bench.WritesTo(48005), 1);
    // a failed write is not looked at
    bench.Unplug();
    // The outcome does not depend on the unit answering: the return value is still 0 with the unit
    // unplugged.
    EXPECT_EQ(ResetDevice(&bench.context), 0);
    EXPECT_EQ(bench.Text(), "Soft reset issued");
}

}  // namespace
