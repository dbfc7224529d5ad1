/*
 * Tests the meter link command by command against a scripted port, which records what the station
 * writes and queues the prepared replies. Connect opens the port and identifies the meter; Config,
 * SetNumSamples, Trigger and Poll then follow in that order, and Disconnect ends the session. Time
 * comes from a virtual clock, so waits and time limits can be checked to the second without real
 * delay. Many tests put bytes straight into the inbox to control exactly what Poll finds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "src/calibration/meter.h"
#include "test/calibration/meter_fixture.h"

namespace {

using metertest::ScriptedLine;
using metertest::ScriptedPort;

// One identification attempt, in the order sent. Tests compare the whole list, so an added,
// dropped or moved command fails them.
const std::vector<std::string> kIdentifyRound = {"SYST:LOC\n", "SYST:REM\n", "*RST\n",
                                                 "*CLS\n",     "*IDN?\n",    "CAL:STR?\n"};
// Bench time that the pauses of one attempt add up to; it has to change together with those
// pauses.
constexpr double kIdentifyRoundSeconds = 2.6;

class MeterLink : public metertest::MeterEnvironment {
protected:
    void SetUp() override {
        MeterEnvironment::SetUp();
        line = std::make_shared<ScriptedLine>();
        // The opener reads the line member each time a port is opened, so a test can put a fresh
        // ScriptedLine in place between two connects.
        platform::InstallSerialOpener([this](const std::string& name, std::unique_ptr<platform::SerialPort>* port) {
            openedName = name;
            *port = std::make_unique<ScriptedPort>(line);
            return 0;
        });
    }
    // A meter that identifies itself at once.
    void Answering() {
        line->replies["*IDN?\n"] = {"HP-INSTRUMENTS,34401A,0,11-5-2\r\n"};
        line->replies["CAL:STR?\n"] = {"\"CAL 2026-11-02\"\r\n"};
    }
    // The record of written commands is cleared at the end, so a test sees only what it sends
    // itself.
    void ConnectedAndConfigured(Meter* meter, int32_t samples) {
        Answering();
        ASSERT_EQ(meter->Connect(), 0);
        meter->Config(0);
        meter->SetNumSamples(samples);
        line->written.clear();
    }
    // Joins fields the way the meter answers. With 15-character fields, each takes 16 bytes with
    // its comma, and the last ends in two characters instead of one: three samples give 3 * 16 + 1
    // = 49 bytes.
    static std::string Fields(const std::vector<std::string>& texts) {
        std::string out;
        for (size_t i = 0; i < texts.size(); ++i) out += texts[i] + (i + 1 < texts.size() ? "," : "\r\n");
        return out;
    }

    std::shared_ptr<ScriptedLine> line;
    std::string openedName;
};

TEST_F(MeterLink, ShortIdentityThreeTimesFailsAfterThreeFullAttempts) {
    // Nine characters are one too few, as the next test is satisfied with ten. The script repeats
    // its last reply, so all three attempts get the same answer.
    line->replies["*IDN?\n"] = {"HP-INSTRU"};  // 9 characters, every time
    Meter meter;
    EXPECT_EQ(meter.Connect(), MeterNotIdentified);
    EXPECT_EQ(openedName, PortPath());
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), kIdentifyRound.begin(), kIdentifyRound.end());
    EXPECT_EQ(line->written, expected);
    EXPECT_NEAR(clock.Slept(), 3 * kIdentifyRoundSeconds, 1e-9);
    // The text that was too short stays readable after the failure, while sample count and range
    // state are at their starting values.
    EXPECT_STREQ(meter.identity, "HP-INSTRU");
    EXPECT_EQ(meter.numSamples, 1);
    EXPECT_EQ(meter.configured, 0);
}

TEST_F(MeterLink, TenCharactersAtTheSecondAttemptIdentifyWithoutAThird) {
    // The first attempt gets no answer and the second gets ten characters, which ends the loop:
    // two rounds are written and 2 * 2.6 = 5.2 s slept.
    line->replies["*IDN?\n"] = {"", "0123456789"};
    line->replies["CAL:STR?\n"] = {"\"CAL 7\"\r\n"};
    Meter meter;
    EXPECT_EQ(meter.Connect(), 0);
    EXPECT_EQ(line->Count("*IDN?\n"), 2);
    EXPECT_EQ(line->written.size(), 2 * kIdentifyRound.size());
    EXPECT_NEAR(clock.Slept(), 2 * kIdentifyRoundSeconds, 1e-9);
    EXPECT_STREQ(meter.identity, "0123456789");
    EXPECT_STREQ(meter.calString, "\"CAL 7\"\r\n");
}

TEST_F(MeterLink, IdentityIsCutAt199Characters) {
    // The reply is longer than the identity may be; it has to be cut and still end in a terminator
    // for strlen to find.
    line->replies["*IDN?\n"] = {std::string(300, 'I')};
    Meter meter;
    EXPECT_EQ(meter.Connect(), 0);
    EXPECT_EQ(std::strlen(meter.identity), 199u);
}

TEST_F(MeterLink, ASecondConnectOnAConnectedMeterDoesNothing) {
    Answering();
    Meter meter;
    ASSERT_EQ(meter.Connect(), 0);
    // Setting a range first makes it visible if the second Connect started over, since that would
    // clear the configured flag.
    meter.Config(1);
    line->written.clear();
    EXPECT_EQ(meter.Connect(), 0);
    EXPECT_TRUE(line->written.empty());
    EXPECT_EQ(line->opened, 1);
    EXPECT_EQ(meter.configured, 1);
}

TEST_F(MeterLink, AConnectAfterAFailedOneTriesAgain) {
    Meter meter;
    ASSERT_EQ(meter.Connect(), MeterNotIdentified);  // silent meter
    Answering();
    EXPECT_EQ(meter.Connect(), 0);
    EXPECT_EQ(line->opened, 2);
    EXPECT_EQ(line->closed, 1);  // the first port given up
}

TEST_F(MeterLink, MissingPortPrintsTheOpenErrorAndLeavesEverythingElseInert) {
    platform::InstallSerialOpener({});  // the real termios port
    Meter meter;
    EXPECT_EQ(meter.Connect(), PortNotOpened);
    // The 2 at the end of the message is ENOENT: nothing exists at that path in the temporary
    // folder.
    EXPECT_EQ(console.Output(), "ERROR: Could not open " + PortPath() + " (char *), 2\r\n");
    ASSERT_TRUE(meter.serial);
    EXPECT_TRUE(meter.serial->Invalid());
    // Nothing below may touch a port that never opened, nor end the process.
    meter.Config(0);
    EXPECT_EQ(meter.configured, 0);
    meter.SetNumSamples(4);
    // On an open port, a sample count without a range ends the process. Here the invalid port has
    // to be noticed first, so the call returns and the count stays 1.
    EXPECT_EQ(meter.numSamples, 1);
    meter.Trigger();
    double readings[1] = {42.0};
    int32_t done = 0;
    EXPECT_EQ(meter.Poll(readings, &done), 0);
    EXPECT_EQ(done, 0);
    meter.Disconnect();
    // Disconnect leaves a port that never opened in place, whereas one that was open is released.
    EXPECT_TRUE(meter.serial);
    EXPECT_EQ(readings[0], 42.0);
}

TEST_F(MeterLink, OpenErrorOfAnotherKindCarriesItsCode) {
    line.reset();
    platform::InstallSerialOpener([](const std::string&, std::unique_ptr<platform::SerialPort>*) { return EBUSY; });
    Meter meter;
    EXPECT_EQ(meter.Connect(), PortNotOpened);
    EXPECT_EQ(console.Output(), "ERROR: Could not open " + PortPath() + " (char *), " + std::to_string(EBUSY) + "\r\n");
}

TEST_F(MeterLink, MissingPortSettingIsAnOpenFailureThatNamesTheKey) {
    WriteSettings(support::StationToml::Empty().SetInt("server.port", 5001));
    Meter meter;
    EXPECT_EQ(meter.Connect(), PortNotOpened);
    EXPECT_NE(console.Output().find("meter.port"), std::string::npos);
    // The scripted port counts itself when it is constructed, so zero shows that the opener was
    // not even reached.
    EXPECT_EQ(line->opened, 0);
}

// A port that opens but cannot be set up is reported as a meter not identified, not as a port not
// opened. In the first case both messages appear, although only the time-outs were made to fail.
TEST_F(MeterLink, PortSetUpFailuresCloseThePortAndEndInNotIdentified) {
    struct Case {
        int32_t timeouts;
        int32_t lineSettings;
        const char* message;
    } cases[] = {
        {EIO, 0, "ERROR: Could not set com port time-outsERROR: Could not set com port parameters"},
        {0, EINVAL, "ERROR: Could not set com port parameters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        line = std::make_shared<ScriptedLine>();
        Answering();
        line->timeoutsError = c.timeouts;
        line->lineError = c.lineSettings;
        console.Clear();
        Meter meter;
        EXPECT_EQ(meter.Connect(), MeterNotIdentified);
        EXPECT_EQ(console.Output(), c.message);
        EXPECT_TRUE(line->written.empty());  // closed before the first command
        EXPECT_EQ(line->closed, 1);
        EXPECT_TRUE(meter.serial);
        // The port did open, so it is not marked invalid even though it has been closed again;
        // this differs from the missing port above.
        EXPECT_FALSE(meter.serial->Invalid());
    }
}

TEST_F(MeterLink, EachRangeCodeSendsItsSetUpAndCodeThreeSharesCodeTwos) {
    Answering();
    Meter meter;
    ASSERT_EQ(meter.Connect(), 0);
    const char* expected[] = {
        ":CONF:VOLT:DC 1.00E+1,1.00E-5;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
        ":CONF:VOLT:DC 1.00E+0,1.00E-6;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
        ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
        ":CONF:VOLT:DC 1.00E-1,1.00E-7;:VOLT:DC:NPLC 100.00;:DET:BAND 3;:ZERO:AUTO OFF;:INP:IMP:AUTO OFF;\n",
    };
    for (int code = 0; code < 4; ++code) {
        line->written.clear();
        meter.Config(code);
        ASSERT_EQ(line->written.size(), 1u);
        EXPECT_EQ(line->written[0], expected[code]) << code;
    }
    EXPECT_EQ(meter.configured, 1);
    line->written.clear();
    // Codes outside 0 to 3 are ignored without a command, so the range set last stays in force.
    meter.Config(4);
    meter.Config(-1);
    EXPECT_TRUE(line->written.empty());
}

TEST_F(MeterLink, SampleCountAbove64IsCutWithItsMessage) {
    Answering();
    Meter meter;
    ASSERT_EQ(meter.Connect(), 0);
    meter.Config(0);
    line->written.clear();
    console.Clear();
    meter.SetNumSamples(100);
    EXPECT_EQ(console.Output(), "From SetNumSamples: Meter class only built to handle 64 samples at a time.\r\n");
    // The meter is told 64, the same number the link keeps. If the two differed, Poll would wait
    // for a reply of the wrong length.
    EXPECT_EQ(line->written, std::vector<std::string>{"Trig:Count 64\n"});
    EXPECT_EQ(meter.numSamples, 64);
    console.Clear();
    meter.SetNumSamples(7);
    EXPECT_EQ(console.Output(), "");
    EXPECT_EQ(line->written.back(), "Trig:Count 7\n");
    EXPECT_EQ(meter.numSamples, 7);
}

TEST_F(MeterLink, SampleCountBeforeConfigEndsTheProcess) {
    Answering();
    Meter meter;
    ASSERT_EQ(meter.Connect(), 0);
    // The statement runs in a child process, so neither the exit nor the console installed there
    // reaches this test's own process.
    EXPECT_EXIT(
        {
            // The message goes where the death test can see it.
            struct ToStderr : platform::Console {
                void Write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
                int ReadChar() override { return -1; }
            } toStderr;
            platform::InstallConsole(&toStderr);
            meter.SetNumSamples(4);
        },
        ::testing::ExitedWithCode(1), "Must config before setting number of samples");
}

TEST_F(MeterLink, TriggerSendsReadAndDropsLeftovers) {
    Meter meter;
    ConnectedAndConfigured(&meter, 1);
    // Trigger has to empty the input, otherwise Poll would take this old value for the new
    // measurement. No reply to READ? is scripted, so the Poll below must find nothing and leave
    // the reading at 5.0.
    line->inbox = "+1.00000000E+00\r\n";  // a late answer of an earlier measurement
    meter.Trigger();
    EXPECT_EQ(line->written, std::vector<std::string>{"READ?\n"});
    EXPECT_EQ(meter.triggerTime, platform::WallSeconds());
    EXPECT_TRUE(line->inbox.empty());
    EXPECT_EQ(meter.pending, 0);
    double readings[1] = {5.0};
    int32_t done = 0;
    meter.Poll(readings, &done);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(readings[0], 5.0);
}

TEST_F(MeterLink, PollWaitsForEveryByteOfTheMeasurement) {
    constexpr int kSamples = 3;
    Meter meter;
    ConnectedAndConfigured(&meter, kSamples);
    meter.Trigger();
    const std::string reply = Fields({"+7.99987650E+00", "-1.23456789E-03", "+0.00000000E+00"});
    ASSERT_EQ(reply.size(), 16u * kSamples + 1);
    double readings[kSamples] = {9, 9, 9};
    int32_t done = 0;
    // These 47 bytes hold all three numbers and lack only the line end, yet Poll must neither
    // finish nor take anything out of the port.
    line->inbox = reply.substr(0, 16 * kSamples - 1);
    meter.Poll(readings, &done);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(line->inbox.size(), 16u * kSamples - 1);  // nothing read yet
    EXPECT_EQ(readings[0], 9);
    line->inbox = reply;
    meter.Poll(readings, &done);
    EXPECT_EQ(done, 1);
    EXPECT_DOUBLE_EQ(readings[0], 7.9998765);
    EXPECT_DOUBLE_EQ(readings[1], -1.23456789e-3);
    EXPECT_DOUBLE_EQ(readings[2], 0.0);
    EXPECT_EQ(meter.pending, 16 * kSamples + 1);
    EXPECT_TRUE(line->inbox.empty());  // one read took the whole reply, line end included
}

TEST_F(MeterLink, PollGivesUpOnlyAfterMoreThanTwentySeconds) {
    Meter meter;
    ConnectedAndConfigured(&meter, 2);
    // Triggered at N.9 and counted as second N, the measurement is polled at N+20.9, a difference
    // of 20 that is still allowed, and then at N+21.9, where 21 ends it.
    clock.Set(std::floor(clock.Now()) + 0.9);  // whole seconds count, not fractions
    meter.Trigger();
    double readings[2] = {1.5, 2.5};
    int32_t done = 0;
    clock.Advance(20.0);
    meter.Poll(readings, &done);
    EXPECT_EQ(done, 0);
    clock.Advance(1.0);
    meter.Poll(readings, &done);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(readings[0], 1.5);
    // Giving up sets done as a success does, and the readings are left untouched. A caller can
    // tell the two apart only by the values it put there beforehand.
    EXPECT_EQ(readings[1], 2.5);
}

TEST_F(MeterLink, GarbledFieldsKeepTheirOldReadingsAndTheRestParse) {
    Meter meter;
    ConnectedAndConfigured(&meter, 5);
    meter.Trigger();
    // Every field is 15 characters long, so a bad one does not shift its neighbours. A number
    // followed by junk is refused as a whole: 7.9 must not be taken from the second field. The
    // last field needs its explicit length because it contains zero bytes.
    line->inbox = Fields({"+1.00000000E+00", "+7.9~#GARBLE#~?", "   +3.50000E-01", "+nan0000000E+00",
                          std::string("+5\0\0\0\0\0\0\0\0\0\0\0\0\0", 15)});
    double readings[5] = {-1, -2, -3, -4, -5};
    int32_t done = 0;
    meter.Poll(readings, &done);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(readings[0], 1.0);
    EXPECT_EQ(readings[1], -2);
    EXPECT_EQ(readings[2], 0.35);
    EXPECT_EQ(readings[3], -4);
    EXPECT_EQ(readings[4], -5);
}

TEST_F(MeterLink, ALongGarbageReplyStaysInsideTheBuffers) {
    Meter meter;
    ConnectedAndConfigured(&meter, 64);
    meter.Trigger();
    std::string junk(4000, '\0');
    // A fixed formula gives the same bytes on every run, zeros and non-ASCII values among them.
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    line->inbox = junk;
    // One element more than the 64 samples; the last is a guard that must keep its 123.0.
    double readings[65];
    for (double& r : readings) r = 123.0;
    int32_t done = 0;
    meter.Poll(readings, &done);
    EXPECT_EQ(done, 1);
    // Of the 4000 waiting bytes only 16 * 64 + 1 = 1025 are taken, and the terminator goes right
    // behind them.
    EXPECT_EQ(meter.pending, 16 * 64 + 1);
    EXPECT_EQ(readings[64], 123.0);  // never past numSamples
    EXPECT_EQ(meter.readBuffer[meter.pending], '\0');
}

TEST_F(MeterLink, APortThatGoesAwayMidMeasurementEndsInTheTimeLimit) {
    Meter meter;
    ConnectedAndConfigured(&meter, 4);
    const double start = clock.Now();
    meter.Trigger();
    line->inbox = "+1.00000000E+00,";  // one reading in, then the adapter is pulled
    line->gone = true;
    double readings[4] = {0.5, 0.5, 0.5, 0.5};
    metertest::PollUntilDone(&meter, readings, 10);
    EXPECT_GT(clock.Now() - start, 20.0);
    // Whole seconds are counted, so the limit falls at a difference of 21; depending on the
    // fraction at the trigger, that is a little over 20 s or up to about 21 s.
    EXPECT_LT(clock.Now() - start, 22.0);
    for (double r : readings) EXPECT_EQ(r, 0.5);
}

TEST_F(MeterLink, DisconnectHandsBackToLocalAndClosesThePort) {
    Meter meter;
    ConnectedAndConfigured(&meter, 1);
    meter.Disconnect();
    EXPECT_EQ(line->written, std::vector<std::string>{"SYST:LOC\n"});
    EXPECT_EQ(line->closed, 1);
    // Releasing the port is what lets a later Connect open it anew instead of returning at once.
    EXPECT_FALSE(meter.serial);
}

}  // namespace
