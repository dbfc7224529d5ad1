// A test's measurements from the journal to the record, and how the record's readers show
// them: null for a side without a limit, JUnit properties, `station results --serial`.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "host/commands/results_command.h"
#include "host/records/journal.h"
#include "host/records/junit.h"
#include "host/records/results.h"
#include "host/run/runner.h"
#include "test/support/temp_folder.h"

namespace {

// NaN marks a side without a limit. JSON has no NaN, so the record holds null there.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Measurements, FromTheJournalIntoTheRecordAndItsReaders) {
    support::TempFolder temp("measurements-record");
    const std::string folder = temp.Path();
    host::Journal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(folder, {"bench 1", "module.so", "", "", "", 0}, &error)) << error;
    host::RunOutcome run;
    run.suite = 2;
    run.names = {"Vs and Current", "Check SD Card"};
    run.testCount = 2;
    run.serialNumber = 470010002;
    // The journal gets the calls in the order a run makes them: the run's start, a start and an
    // end for each test, then Finish.
    journal.RunStarted(run);
    host::TestRecord vs;
    vs.index = 0;
    vs.name = "Vs and Current";
    vs.status = Failed;
    vs.resultText = "Vs too high: 5.700";
    // The outcomes are given here, not worked out: 5.7 lies above the high limit 5.5 and is marked
    // failed, while Is has no limits and is not judged.
    vs.measurements = {{"Vs", 5.7, 4.2, 5.5, "V", MeasurementFailed},
                       {"Is", 0.18, kNaN, kNaN, "A", MeasurementNotJudged}};
    journal.TestStarted(run, 0);
    journal.TestEnded(run, vs);
    host::TestRecord sd;  // a test that judges no value keeps no measurements field
    sd.index = 1;
    sd.name = "Check SD Card";
    sd.status = Passed;
    journal.TestStarted(run, 1);
    journal.TestEnded(run, sd);
    // Finish gives the path of the record it wrote; an empty path means failure, with the reason
    // in error.
    std::string path = journal.Finish("failed", nlohmann::ordered_json::object(), &error);
    ASSERT_FALSE(path.empty()) << error;

    std::ifstream in(path);
    nlohmann::json record = nlohmann::json::parse(in);
    EXPECT_EQ(record["schema"], 1);
    const nlohmann::json& m = record["tests"][0]["measurements"];
    ASSERT_EQ(m.size(), 2u);
    // Parsed values are compared, not text, so the order of the keys in the file does not matter.
    EXPECT_EQ(m[0],
              nlohmann::json::parse(R"({"name":"Vs","value":5.7,"low":4.2,"high":5.5,"unit":"V","outcome":"failed"})"));
    EXPECT_EQ(m[1], nlohmann::json::parse(
                        R"({"name":"Is","value":0.18,"low":null,"high":null,"unit":"A","outcome":"not-judged"})"));
    EXPECT_FALSE(record["tests"][1].contains("measurements"));

    std::string xml = host::RunJUnitXml(record);
    // The value is written with 17 significant digits. 5.7 has no exact double and shows its tail;
    // 5.5 is exact and stays short.
    EXPECT_NE(xml.find(R"(<property name="measurement.Vs" value="5.7000000000000002"/>)"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(<property name="measurement.Vs.high" value="5.5"/>)"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(<property name="measurement.Vs.outcome" value="failed"/>)"), std::string::npos) << xml;
    // The null limit becomes an empty value, so the property is still there to be read.
    EXPECT_NE(xml.find(R"(<property name="measurement.Is.low" value=""/>)"), std::string::npos) << xml;

    auto entries = host::FindResults({folder, 470010002, ""}, &error);
    ASSERT_TRUE(entries && entries->size() == 1u) << error;
    std::string plain = host::ResultText((*entries)[0]);
    std::string unit = host::ResultText((*entries)[0], true);
    // Limits appear only when the second argument asks for the measurements.
    EXPECT_EQ(plain.find("in 4.2 .. 5.5"), std::string::npos) << plain;
    EXPECT_NE(unit.find("    Vs and Current\n      Vs "), std::string::npos) << unit;
    EXPECT_NE(unit.find("5.7 V      in 4.2 .. 5.5"), std::string::npos) << unit;
    EXPECT_NE(unit.find("no limits"), std::string::npos) << unit;
    // A test without measurements gets no heading of its own in that list.
    EXPECT_EQ(unit.find("Check SD Card\n"), std::string::npos) << unit;
}

}  // namespace
