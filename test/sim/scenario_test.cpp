/*
 * Checks the parser that turns JSON text into a simulator scenario. ParseScenario returns 0 and
 * fills the scenario, or returns another value with a message that holds the given source name and
 * the field at fault. The tests run it on the example in the documentation, on a nearly empty file
 * to see the defaults, and on a table of bad files. A refused file must leave the caller's
 * scenario as it was.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim/unit/scenario.h"

namespace {

// The example in sim/README.md must stay a valid scenario.
TEST(Scenario, TheDocumentedExampleParses) {
    std::ifstream file(std::string(STATION_SOURCE_DIR) + "/sim/README.md");
    ASSERT_TRUE(file);
    std::stringstream all;
    all << file.rdbuf();
    std::string text = all.str();
    auto begin = text.find("```json\n");
    ASSERT_NE(begin, std::string::npos);
    // Skips the opening fence: three backticks, "json" and the newline make 8 characters.
    begin += 8;
    // The search starts behind the opening fence, which would otherwise be found again as the end.
    auto end = text.find("```", begin);
    sim::Scenario s;
    std::string error;
    ASSERT_EQ(sim::ParseScenario(text.substr(begin, end - begin), "README", &s, &error), 0) << error;
    // The checks from here on repeat the values written in the README, so a change to the example
    // needs a change here too.
    EXPECT_EQ(s.model, sim::Model::M4);
    EXPECT_TRUE(s.pro);
    EXPECT_EQ(s.identity.serial, 470010000u);
    EXPECT_FLOAT_EQ(s.identity.firmware, 1.0215f);
    EXPECT_EQ(s.faults.failAfterRequests, 100u);
    EXPECT_EQ(s.faults.dropAfterRequests, 20u);
    EXPECT_TRUE(s.faults.flashDoesNotErase);
    EXPECT_EQ(s.faults.flashReadRestartAt, (std::vector<uint32_t>{3, 140}));
    EXPECT_EQ(s.faults.replyDelayMs, 50u);
    ASSERT_EQ(s.faults.failReads.size(), 1u);
    EXPECT_EQ(s.faults.failReads[0].address, 50016);
    EXPECT_EQ(s.faults.failReads[0].at, (std::vector<uint32_t>{10, 300}));
    ASSERT_EQ(s.registers.size(), 1u);
    EXPECT_EQ(s.registers[0].address, 60090);
}

TEST(Scenario, DefaultsAndFeatureSections) {
    sim::Scenario s;
    std::string error;
    // Only the model and one feature are given. The serial number then follows from the model, and
    // faults stay off.
    ASSERT_EQ(sim::ParseScenario(R"({"model": "m5", "features": {"jig": {"code": 3}}})", "t", &s, &error), 0) << error;
    EXPECT_EQ(s.model, sim::Model::M5);
    EXPECT_FALSE(s.pro);
    EXPECT_EQ(s.identity.serial, 480010000u);
    EXPECT_FALSE(s.faults.failAfterRequests);
    // The test reads the feature section back as plain JSON under its own name.
    EXPECT_EQ(s.features["jig"]["code"], 3);
    // Shifting by 20 gives mebibytes: 8 for the M5 and 4 for the M4.
    EXPECT_EQ(sim::FlashSize(s.model), 8u << 20);
    EXPECT_EQ(sim::FlashSize(sim::Model::M4), 4u << 20);
}

TEST(Scenario, BadFilesAreRefusedWithTheFieldNamed) {
    // Each pair is a bad text and the words its error must hold. Several probe a limit: a restart
    // or "at" position of 0, since these count from 1, and a uint32 at address 65535, whose second
    // 16-bit register would fall at 65536, past the last address.
    const std::pair<const char*, const char*> cases[] = {
        {"{", "not valid JSON"},
        {"[]", "JSON object"},
        {R"({"model": "m6"})", "model"},
        {R"({"pro": 1})", "pro"},
        {R"({"identity": {"serial": -1}})", "identity.serial"},
        {R"({"identity": {"usb_packet_size": 70000}})", "identity.usb_packet_size"},
        {R"({"identity": {"firmware": "1.0"}})", "identity.firmware"},
        {R"({"faults": {"flash_read_restart_at": [0]}})", "faults.flash_read_restart_at"},
        {R"({"faults": {"fail_after_requests": 1.5}})", "faults.fail_after_requests"},
        {R"({"faults": {"fail_reads": {"address": 1}}})", "faults.fail_reads"},
        {R"({"faults": {"fail_reads": [{"at": [1]}]}})", "faults.fail_reads[0].address"},
        {R"({"faults": {"fail_reads": [{"address": 16}]}})", "faults.fail_reads[0].at"},
        {R"({"faults": {"fail_reads": [{"address": 16, "at": [0]}]}})", "faults.fail_reads[0].at"},
        {R"({"faults": {"fail_code": 0}})", "faults.fail_code"},
        {R"({"registers": [{"address": 70000, "value": 1}]})", "registers[0].address"},
        {R"({"registers": [{"address": 7, "type": "int8", "value": 1}]})", "registers[0].type"},
        {R"({"registers": [{"address": 7}]})", "registers[0].value"},
        {R"({"registers": [{"address": 65535, "type": "uint32", "value": 1}]})", "registers[0].address"},
        {R"({"features": []})", "features"},
    };
    for (auto [text, field] : cases) {
        SCOPED_TRACE(text);
        sim::Scenario s;
        // 42 is no model's default serial, so both an overwrite by the file and a reset to
        // defaults would be noticed below.
        s.identity.serial = 42;
        std::string error;
        EXPECT_NE(sim::ParseScenario(text, "bad.json", &s, &error), 0);
        EXPECT_NE(error.find(field), std::string::npos) << error;
        // The name passed as the second argument must be in the message, so a user with several
        // files knows which one to mend.
        EXPECT_NE(error.find("bad.json"), std::string::npos) << error;
        EXPECT_EQ(s.identity.serial, 42u) << "a refused file must leave the scenario alone";
    }
}

}  // namespace
