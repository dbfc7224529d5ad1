/*
 * Drives a text-command model of a bench multimeter by passing it command lines and collecting its
 * replies. Receive and TakeOutput both take the time in seconds from the test, so minutes of
 * measuring pass without any waiting. A READ? reply stays hidden until the integration time of its
 * readings is over, and commands that arrive meanwhile wait behind it. Commands the meter refuses
 * go to an error queue and leave its settings alone. Faults are injected through the options or
 * SetFaults, and the last test covers the scripted voltages that can feed the meter.
 */
#include <gtest/gtest.h>

#include <regex>

#include "sim/meter/meter.h"

namespace {

using sim::MeterModel;

constexpr double kReading = 100.0 / 60.0;  // 100 power-line cycles at 60 Hz

// The station's set-up for the ±10 V range and a trigger count.
MeterModel Configured(double volts, int count, sim::MeterOptions options = {}) {
    MeterModel m(std::move(options), sim::FixedVoltage(volts));
    m.Receive(":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
              0.0);
    // Sent after the CONF line because configuring puts the trigger count back to 1.
    m.Receive("Trig:Count " + std::to_string(count) + "\n", 0.0);
    return m;
}

TEST(MeterModel, ReadingsComeAsFifteenCharacterFieldsAfterTheirIntegrationTime) {
    MeterModel m = Configured(7.9998765, 3);
    EXPECT_DOUBLE_EQ(m.ReadingSeconds(), kReading);
    m.Receive("READ?\n", 10.0);
    // Three readings of 1.667 s take 5 s, so the reply is due at 15.0. At 14.99 there must be
    // nothing, not even the finished readings.
    EXPECT_EQ(m.TakeOutput(10.0 + 3 * kReading - 0.01), "");
    std::string out = m.TakeOutput(10.0 + 3 * kReading);
    EXPECT_EQ(out, "+7.99988000E+00,+7.99988000E+00,+7.99988000E+00\r\n");  // at the 10 µV resolution
    // Each field has 15 characters and a comma after it, 16 in all. The last one ends in CR LF
    // instead of a comma, which adds one: 49.
    EXPECT_EQ(out.size(), 16u * 3 + 1);
}

TEST(MeterModel, ValuesAreTakenDuringEachReadingAndOverloadsShowAsSuch) {
    // The source depends on time: a small negative voltage up to 1 s, then 250 V, far above the 1
    // V range, which is reported as 9.9E+37.
    MeterModel m(sim::MeterOptions{}, [](double t) { return t < 1.0 ? -0.001234567 : 250.0; });
    m.Receive(":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 1;:ZERO:AUTO OFF\nTRIG:COUN 2\n", 0.0);
    // One cycle is about 16.7 ms, so the second reading runs from 0.9967 s to 1.0133 s. Its value
    // must be taken later than its start to see the 250 V.
    m.Receive("READ?\n", 0.98);
    // 1 PLC per reading: the first is taken before t = 1 s, the second after.
    EXPECT_EQ(m.TakeOutput(5.0), "-1.23500000E-03,+9.90000000E+37\r\n");
}

TEST(MeterModel, AutomaticZeroDoublesTheReadingTime) {
    MeterModel m;
    m.Receive("*RST\n", 0.0);
    EXPECT_TRUE(m.AutoZero());
    // After a reset the meter integrates over 10 cycles, 0.167 s at 60 Hz, and the automatic zero
    // makes that 0.333 s.
    EXPECT_DOUBLE_EQ(m.ReadingSeconds(), 2 * 10.0 / 60.0);
}

TEST(MeterModel, CommandsWaitWhileAMeasurementRuns) {
    MeterModel m = Configured(1.0, 1);
    m.Receive("READ?\n", 0.0);
    // Arrives while the 1.667 s reading is running, so its answer is held back and comes after the
    // reading, in the order the commands were sent.
    m.Receive("*IDN?\n", 0.1);
    EXPECT_EQ(m.TakeOutput(1.0), "");
    EXPECT_EQ(m.TakeOutput(kReading), "+1.00000000E+00\r\nHP-INSTRUMENTS,34401A,0,11-5-2\r\n");
}

TEST(MeterModel, ConfigurationResetsTheTriggerCountAndRemoteFollowsSyst) {
    MeterModel m = Configured(1.0, 8);
    m.Receive("SYST:REM\n", 0.0);
    EXPECT_TRUE(m.Remote());
    EXPECT_EQ(m.TriggerCount(), 8);
    m.Receive(":conf:volt:dc 0.1\n", 0.0);  // any case, short or long keywords
    EXPECT_EQ(m.TriggerCount(), 1);
    EXPECT_DOUBLE_EQ(m.Range(), 0.1);
    m.Receive("SYSTEM:LOCAL\n", 0.0);
    EXPECT_FALSE(m.Remote());
    EXPECT_TRUE(m.Errors().empty());
}

TEST(MeterModel, BadCommandsGoToTheErrorQueueAndChangeNothing) {
    MeterModel m = Configured(1.0, 4);
    // Five lines, one error each: a misspelt keyword, a count of zero, a count that is no number,
    // an NPLC of 7 and a range of 5000. The count and NPLC set up before must survive them all.
    m.Receive("TRIGG:COUN 5\nTRIG:COUN 0\nTRIG:COUN abc\n:VOLT:DC:NPLC 7\n:CONF:VOLT:DC 5000\n", 0.0);
    EXPECT_EQ(m.TriggerCount(), 4);
    EXPECT_DOUBLE_EQ(m.Nplc(), 100.0);
    ASSERT_EQ(m.Errors().size(), 5u);
    EXPECT_EQ(m.Errors()[0], "-113,\"Undefined header\"");
    m.Receive("SYST:ERR?\n", 0.0);
    // The query gives the oldest error first. After *CLS the queue is empty and the same query
    // answers +0.
    EXPECT_EQ(m.TakeOutput(0.0), "-113,\"Undefined header\"\r\n");
    m.Receive("*CLS\nSYST:ERR?\n", 0.0);
    EXPECT_EQ(m.TakeOutput(0.0), "+0,\"No error\"\r\n");
}

TEST(MeterModel, AnOverlongLineIsDroppedAndTheNextOneWorks) {
    MeterModel m;
    // Only the text up to the line end is dropped. The long line leaves a single overrun error and
    // no undefined header on top of it.
    m.Receive(std::string(5000, 'X') + "\n*IDN?\n", 0.0);
    EXPECT_EQ(m.TakeOutput(0.0), "HP-INSTRUMENTS,34401A,0,11-5-2\r\n");
    ASSERT_EQ(m.Errors().size(), 1u);
    EXPECT_EQ(m.Errors()[0], "-363,\"Input buffer overrun\"");
}

TEST(MeterModel, CalibrationStringIsQuotedAndAtMostFortyCharacters) {
    sim::MeterOptions options;
    options.calString = std::string(60, 'c');
    MeterModel m(options);
    m.Receive("CAL:STR?\n", 0.0);
    EXPECT_EQ(m.TakeOutput(0.0), "\"" + std::string(40, 'c') + "\"\r\n");
}

TEST(MeterModel, Faults) {
    sim::MeterOptions options;
    // Only the first identity reply is cut short. It stops after nine characters without a line
    // end, so the full second reply follows directly behind it.
    options.faults.shortIdentityReplies = 1;
    // Fields are counted from 0, so this garbles the first reading of the reply and leaves the
    // second one good.
    options.faults.garbageField = 0;
    MeterModel m = Configured(1.0, 2, options);
    m.Receive("*IDN?\n*IDN?\n", 0.0);
    EXPECT_EQ(m.TakeOutput(0.0), "HP-INSTRUHP-INSTRUMENTS,34401A,0,11-5-2\r\n");
    m.Receive("READ?\n", 0.0);
    EXPECT_EQ(m.TakeOutput(10.0), std::string(sim::kGarbledReading) + ",+1.00000000E+00\r\n");

    sim::MeterFaults slow;
    // Two readings normally take 3.33 s. Three times as slow they take 10 s, which is 6 *
    // kReading.
    slow.slowFactor = 3.0;
    m.SetFaults(slow);
    m.Receive("READ?\n", 10.0);
    EXPECT_EQ(m.TakeOutput(10.0 + 2 * kReading), "");
    EXPECT_NE(m.TakeOutput(10.0 + 6 * kReading), "");

    sim::MeterFaults silent;
    silent.silent = true;
    m.SetFaults(silent);
    m.Receive("*IDN?\nREAD?\n", 20.0);
    EXPECT_EQ(m.TakeOutput(100.0), "");
}

TEST(MeterModel, ChosenReadingsComeGarbledOrLate) {
    sim::MeterOptions options;
    // These numbers count from 1 and run on over several READ? commands, so reading 3 is the first
    // field of the second reply.
    options.faults.garbledReadings = {3};
    options.faults.lateReadings = {6};
    options.faults.lateSeconds = 25.0;
    MeterModel m = Configured(1.0, 2, options);
    const std::string good = "+1.00000000E+00";
    m.Receive("READ?\n", 0.0);  // readings 1 and 2
    EXPECT_EQ(m.TakeOutput(10.0), good + "," + good + "\r\n");
    m.Receive("READ?\n", 10.0);  // 3 and 4
    EXPECT_EQ(m.TakeOutput(20.0), std::string(sim::kGarbledReading) + "," + good + "\r\n");
    m.Receive("READ?\n", 20.0);  // 5 and 6: 25 s late
    // The readings end at 23.33 s and the reply is due 25 s later, at 48.33 s. Reading 5 is on
    // time but waits with the late one, because a reply comes as a whole.
    EXPECT_EQ(m.TakeOutput(20.0 + 2 * kReading + 24.0), "");
    EXPECT_EQ(m.TakeOutput(20.0 + 2 * kReading + 25.0), good + "," + good + "\r\n");
}

TEST(MeterModel, EveryReadingHasTheMeterFormat) {
    const std::regex field(R"([+-]\d\.\d{8}E[+-]\d{2})");
    // Covers both signs of zero, a value far below the resolution, and values above the nominal 10
    // V range.
    for (double v : {0.0, -0.0, 1e-7, -9.99999, 12.0, 11.99999, -12.5, 0.000123456}) {
        MeterModel m = Configured(v, 1);
        m.Receive("READ?\n", 0.0);
        std::string out = m.TakeOutput(100.0);
        // Fifteen characters for the field and two for CR LF.
        ASSERT_EQ(out.size(), 17u) << v;
        EXPECT_TRUE(std::regex_match(out.substr(0, 15), field)) << out;
    }
}

TEST(VoltageScript, ParsesStepsAndRefusesMalformedText) {
    std::vector<sim::VoltageStep> steps;
    std::string error;
    ASSERT_TRUE(sim::ParseVoltageScript("0=1.5,10=-2,20.5=3e-3", &steps, &error)) << error;
    auto source = sim::ScriptedVoltage(steps);
    // A time before the first step gets the first step's voltage. Each step then holds until the
    // next one begins, and the last holds for good.
    EXPECT_EQ(source(-1.0), 1.5);
    EXPECT_EQ(source(9.9), 1.5);
    EXPECT_EQ(source(10.0), -2.0);
    EXPECT_EQ(source(99.0), 3e-3);
    // Empty text, a step without a time, a voltage that is no number, times that go backwards, and
    // an empty step between two commas.
    for (const char* bad : {"", "1.5", "0=x", "5=1,4=2", "0=1,,2=3"}) {
        EXPECT_FALSE(sim::ParseVoltageScript(bad, &steps, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
