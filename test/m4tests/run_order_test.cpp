// The identity tests one after another on one unit, as a calibration run calls them: what an
// earlier test leaves in the context is what a later one uses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "src/calibration/cal_table.h"
#include "src/m4tests/config_files.h"
#include "src/m4tests/device_settings.h"
#include "src/m4tests/image_loading.h"
#include "src/m4tests/records.h"
#include "src/m4tests/serial_mac.h"
#include "src/m4tests/versions_open.h"
#include "src/server/server_link.h"
#include "test/support/unit_bench.h"

namespace {

// Makes a small image file: a 128-byte header followed by 4096 bytes of filler. The test fills in
// the marker at offset 0, the type at 4, the version at 8 and the image length at 24. The numbers
// are stored high byte first: 00 00 10 00 is 0x1000 = 4096.
std::string RecoveryImage() {
    std::string file(128 + 4096, '\x5A');
    std::memcpy(file.data(), "CVFX", 4);
    const uint8_t header[] = {0x05, 0xF5, 0xF0, 0xB5,   // 100004021, the recovery image type
                              0x3F, 0x29, 0x1D, 0x15};  // 0.6606f
    std::memcpy(file.data() + 4, header, sizeof header);
    const uint8_t bytes[] = {0x00, 0x00, 0x10, 0x00};  // 4096 image bytes
    std::memcpy(file.data() + 24, bytes, sizeof bytes);
    return file;
}

TEST(RunOrder, ACalibrationRunOnANewUnit) {
    // A Pro unit whose settings differ from the factory's and whose clock is 20 seconds off, so
    // that the later steps on settings and time have something to correct.
    support::UnitBench bench(
        R"({"pro": true, "features": {"identity": {"factory_settings": false, "clock_offset": -20}}})");
    // Eight entries, the 8 in the result "Entries Found: 8, 0" further down.
    bench.Folder().Write("ZORedoD4.cfg",
                         "SSID:a\nPASS:b\nWireless_IP:c\nWireless_SubNet:d\nWireless_Gateway:e\n"
                         "Wireless_DHCP:0\nEthernet_IP:10.0.0.2\nEthernet_DHCP:1\n");
    bench.Folder().Write("M4recovery_006606.bin", RecoveryImage());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string replies = "200 0x1C03E8A2\r\n";  // serial 470018210
    // The reply is put into the socket before any request is made. It waits in the buffer until
    // SerialNumber asks, so no second thread is needed.
    ASSERT_EQ(::write(fds[1], replies.data(), replies.size()), ssize_t(replies.size()));
    TestServerLink link;
    link.socket = fds[0];

    TestContext& c = bench.context;
    // AssignSerial is set and AssignMac is not: the serial changes in this run while the MAC stays
    // at its default.
    c.runFlags = FullSet | JigAttached | UseServer | CalibrationRun | AssignSerial | RestoreFactory | SetClock;
    c.serverLink = &link;
    c.jigType = 6;
    c.jigCode = 77;
    // The order matters. The device name ends in 8210, the last digits of the serial 470018210
    // assigned before it, and the two records at the end use the versions that FirmwareVersion
    // left in the context.
    struct Step {
        int32_t (*test)(TestContext*);
        const char* text;  // the start of the expected result
    } steps[] = {
        {ZOredoD4Version, "ZOredoD4 1.27, CVM "},
        {OpenCorvane, "Corvane M4-Pro Found"},
        {FirmwareVersion, "FW 1.0215, BS 0.9500, FC 200"},
        {HardwareVersion, "HW 1.30"},
        {ReadConfigFile, "Entries Found: 8, 0"},
        {LoadRecoveryImage, "Recovery Image 0.6606 Loaded"},
        {RecoveryVersion, "0.6606"},
        {SerialNumber, "New Serial: 470018210"},
        {EthernetMac, "Default MAC: 90.2E.87.00.20.00"},
        {SystemTime, "delta: -20 . Set to: "},
        {StartupDaqSettings, "Changed to factory settings"},
        {DeviceName, "Name: My_M4_8210"},
        {ResetDevice, "Soft reset issued"},
        {SaveManufacturingInfo, "Data written"},
        {UpdateCalibrationLog, "Data written"},
    };
    for (const Step& step : steps) {
        // Clears just the result fields, so an old text can't satisfy the next comparison. The
        // other fields stay, since later steps depend on them.
        c.status = 0;
        c.resultText[0] = '\0';
        EXPECT_EQ(step.test(&c), 0) << step.text;
        EXPECT_EQ(std::string(c.resultText).rfind(step.text, 0), 0u) << c.resultText;
        // Checked against Failed and not for Passed, because a default MAC ends with Warning.
        EXPECT_NE(c.status, Failed) << c.resultText;
    }
    // After the reset the unit reports its new serial; the records carry this run's versions.
    EXPECT_EQ(SerialNumber(&c), 0);
    EXPECT_EQ(std::string(c.resultText), "Serial Number: 470018210");
    std::vector<uint8_t> log = bench.Flash(kCalibrationLogAddress, kCalibrationLogSlot);
    std::string record(log.begin(), log.end());
    // The jig code is the 77 set at the start, and the versions are the ones read from the unit in
    // this run.
    EXPECT_NE(record.find("  Jig code: 77\r\n  Firmware Version: 1.0215\r\n  Bootstrap Version: 0.9500\r\n"),
              std::string::npos);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
