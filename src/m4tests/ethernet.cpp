/*
 * Moves the test context to a TCP connection with the unit once that link has been proven.
 * EthernetTest reads the unit's address over devices[0] and tries to open it, rewriting the
 * network settings at intervals, then repeats the read over TCP. The short set next checks one
 * register; otherwise StreamCheck streams four inputs and judges sampled scans. On success the TCP
 * handle replaces devices[0] and devices[2]; on failure the context keeps the handles it had. The
 * stream's bands rely on the output levels DacTest leaves behind.
 */
#include "src/m4tests/ethernet.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "cvm/cvm.h"
#include "platform/clock.h"
#include "src/console/text_output.h"
#include "src/device/register_batch.h"
#include "src/device/register_helpers.h"
#include "src/device/registers.h"
#include "src/m4tests/config_files.h"
#include "src/module/measurements.h"
#include "src/module/result_text.h"

namespace {

// AINn sits at register 2n, so these are AIN0, AIN1, AIN2 and AIN15, in the order their values
// take within a scan.
constexpr int32_t kScanList[4] = {0, 2, 4, 30};

struct EthernetBatches {
    RegisterOp settings[5];
    RegisterOp off;
    RegisterOp on;
};

// The batches are built once per test and reused for each rewrite; the DHCP value is the one
// setting that varies between runs.
void PrepareBatches(EthernetBatches* b, uint16_t dhcp) {
    static constexpr uint16_t kFixed[4] = {2, 1, 2, 0};
    SetWriteOp(&b->settings[0], kRegEthernetSettings, 1, UInt16, dhcp);
    for (int i = 0; i < 4; ++i) SetWriteOp(&b->settings[i + 1], kRegEthernetSettings + 1 + i, 1, UInt16, kFixed[i]);
    SetWriteOp(&b->off, kRegEthernetApply, 1, UInt16, 0);
    SetWriteOp(&b->on, kRegEthernetApply, 1, UInt16, 1);
}

// Off, settings, on: the unit takes its Ethernet settings anew.
int32_t RewriteSettings(int32_t handle, EthernetBatches* b) {
    int32_t rc = RunRegisterBatch(handle, 1, &b->off);
    if (rc == 0) rc = RunRegisterBatch(handle, 5, b->settings);
    if (rc != 0) return rc;
    platform::SleepMs(1000);
    rc = RunRegisterBatch(handle, 1, &b->on);
    if (rc != 0) return rc;
    platform::SleepMs(2000);
    return 0;
}

int32_t ReadAddress(int32_t handle, uint32_t* address) {
    double value = 0.0;
    int32_t rc = CVM_eReadAddress(handle, kRegIpAddress, CVM_UINT32, &value);
    if (rc == 0) *address = static_cast<uint32_t>(static_cast<int64_t>(value));
    return rc;
}

void FormatDotted(char (&buffer)[32], uint32_t address) {
    FormatBounded(buffer, "%hu.%hu.%hu.%hu", static_cast<unsigned short>(address >> 24),
                  static_cast<unsigned short>((address >> 16) & 0xFF),
                  static_cast<unsigned short>((address >> 8) & 0xFF), static_cast<unsigned short>(address & 0xFF));
}

// A failed test never uses its TCP connection again; it is closed rather than left open.
int32_t FailWithCommError(TestContext* context, int32_t code, int32_t tcpHandle) {
    if (tcpHandle != 0) CVM_Close(tcpHandle);
    return CommFailure(context, code);
}

bool Outside(double value, double low, double high) { return value < low || value > high; }

// One channel of the stream check: its band and, over the reads judged, the value farthest
// from the band's middle (a value outside the band is always the farthest).
struct StreamChannel {
    const char* name;
    double low, high;
    // Tells a channel with no value yet from one whose worst value is 0.0.
    bool judged = false;
    double worst = 0.0;
    // Judges one value; true when it lies in the band.
    bool Judge(double value) {
        const double middle = (low + high) / 2;
        // For the band 0.6 to 0.65 the middle is 0.625, so 0.645 (0.02 away) replaces 0.62 (0.005
        // away). The first value is taken whatever worst holds.
        if (!judged || std::fabs(value - middle) > std::fabs(worst - middle)) worst = value;
        judged = true;
        return !Outside(value, low, high);
    }
};

void ReportChannels(const StreamChannel* channels, int count) {
    for (int n = 0; n < count; ++n) {
        const StreamChannel& c = channels[n];
        // A channel is still unjudged when an earlier one fails on the first read; it is then not
        // reported.
        if (c.judged) ReportMeasurement(c.name, c.worst, c.low, c.high, "V", !Outside(c.worst, c.low, c.high));
    }
}

}  // namespace

int32_t StreamCheck(int32_t handle, char* text, size_t textSize) {
    Print("S1 ");
    // Halving the register address turns it back into the channel number, so 30 becomes 15.
    for (int32_t address : kScanList) ConfigureAnalogInput(handle, address / 2, 0, 0, 199, 0);
    WriteFloat(handle, kRegStreamSetup, 10.0f);
    CVM_eStreamStop(handle);

    double scanRate = 1000.0;
    int32_t rc = CVM_eStreamStart(handle, kStreamScansPerRead, 4, kScanList, &scanRate);
    // A start with a warning still streams, so it is not treated as an error.
    if (rc != 0 && rc != CVM_STREAM_STARTED_WITH_WARNING) {
        FormatBounded(text, textSize, "Comm Error: %i ", rc);
        return 4;
    }
    // Holds 100 scans of four values. Read k looks at scan k, so kStreamReads must not exceed
    // kStreamScansPerRead or the scan pointer would leave this array.
    double data[kStreamScansPerRead * 4];
    StreamChannel channels[3] = {{"CH0", 0.6, 0.65}, {"CH1", 3.7, 3.8}, {"CH3", -0.03, 0.03}};
    for (int32_t k = 0; k < kStreamReads; ++k) {
        int32_t deviceBacklog = 0;
        int32_t libraryBacklog = 0;
        rc = CVM_eStreamRead(handle, data, &deviceBacklog, &libraryBacklog);
        if (rc != 0) {
            FormatBounded(text, textSize, "Comm Error: %i ", rc);
            return 4;
        }
        // Read k is judged on its scan k.
        const double* scan = data + 4 * k;
        // The names do not follow the scan order: CH0 is judged on slot 1 (AIN1) and CH1 on slot 0
        // (AIN0). This fits the levels DacTest leaves, about 0.625 V from DAC1 and 3.75 V from
        // DAC0. Slot 2 (AIN2) is not judged.
        if (!channels[0].Judge(scan[1])) {
            ReportChannels(channels, 3);
            FormatBounded(text, textSize, "Bad Value CH0: %f", scan[1]);
            return 1;
        }
        if (!channels[1].Judge(scan[0])) {
            ReportChannels(channels, 3);
            FormatBounded(text, textSize, "Bad Value CH1: %f", scan[0]);
            return 2;
        }
        if (!channels[2].Judge(scan[3])) {
            ReportChannels(channels, 3);
            FormatBounded(text, textSize, "Bad Value CH3: %f", scan[3]);
            return 3;
        }
    }
    ReportChannels(channels, 3);
    Print("S2 ");
    // The stop's code becomes the result, so a stream whose values were all good can still fail
    // the test when the stop returns an error.
    rc = CVM_eStreamStop(handle);
    Print("S3 ");
    char piece[64];
    Format64(piece, "%i Stream Scans.", kStreamReads * kStreamScansPerRead);
    // Appending needs text to hold a terminated string already, which is why EthernetTest
    // zero-fills its buffer. The count is 50 reads of 100 scans, so 5000.
    AppendBounded(text, textSize, piece);
    Print("S4 ");
    return rc;
}

namespace {

// Tries to reach the unit over Ethernet at the address it reports, rewriting its network
// settings every fifth attempt. Empty with *tcpHandle open; else the value the test returns.
std::optional<int32_t> OpenOverEthernet(TestContext* context, EthernetBatches* batches, int32_t* tcpHandle) {
    int32_t first = context->devices[0];
    uint32_t address = 0;
    int32_t openCode = 0;
    bool opened = false;
    for (int32_t n = 1; n <= kEthernetAttempts; ++n) {
        Print(" %i", n);
        // Read again on each attempt, because a rewrite of the settings may change the address.
        int32_t rc = ReadAddress(first, &address);
        if (rc != 0) return FailWithCommError(context, rc, 0);
        char dotted[32];
        FormatDotted(dotted, address);
        Print(" IP %s", dotted);
        openCode = CVM_OpenS("CVM_dtM4", "CVM_ctTCP", dotted, tcpHandle);
        if (openCode == 0) {
            opened = true;
            break;
        }
        *tcpHandle = 0;
        // True on failed attempts 5, 10, 15 and 20. The rewrite goes through the first connection,
        // since no TCP one is open.
        if (n % 5 == 0) {
            rc = RewriteSettings(first, batches);
            if (rc != 0) return FailWithCommError(context, rc, 0);
        }
        platform::SleepMs(1000);
    }
    Print("\r\n");
    Print("New Set: %u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
    if (!opened) return FailWithCommError(context, openCode, 0);
    return std::nullopt;
}

// The short set's check of the link: its check register reads 11 over Ethernet.
int32_t ShortLinkCheck(TestContext* context, int32_t tcpHandle) {
    Print("10 ");
    RegisterOp reads[2];
    SetReadOp(&reads[0], kRegLinkCheck, 2, UInt32);
    SetReadOp(&reads[1], kRegSerialNumber, 2, UInt32);
    int32_t rc = RunRegisterBatch(tcpHandle, 2, reads);
    if (rc != 0) return FailWithCommError(context, rc, tcpHandle);
    Print("11 ");
    if (reads[0].asU32[0] == 11) {
        SetResultText(context, "Ethernet connection good.");
        // The tests reach the unit through devices[0], so whatever uses this context next runs
        // over Ethernet.
        context->devices[0] = tcpHandle;
        context->devices[2] = tcpHandle;
        return 0;
    }
    CVM_Close(tcpHandle);
    Fail(context, "Could not verify connection.");
    return 0;
}

}  // namespace

int32_t EthernetTest(TestContext* context) {
    char streamText[500];
    std::memset(streamText, 0, sizeof streamText);
    context->status = Passed;

    double dhcpValue = 0.0;
    uint16_t dhcp = 0;
    // A missing key or a value not close to 1 leaves DHCP at 0. The lookup searches the latest
    // read of the configuration file, so that read must come before this test.
    if (ConfigLookup("Ethernet_DHCP", &dhcpValue) == 0 && dhcpValue > 0.99 && dhcpValue < 1.01) dhcp = 1;
    if (context->runFlags & ShortSet) platform::SleepMs(10000);

    EthernetBatches batches;
    PrepareBatches(&batches, dhcp);
    Print("Eth Atempts:");

    int32_t tcpHandle = 0;
    // A value here is the test's final return. An empty one means tcpHandle is open, and from now
    // on it must be either closed or handed to the context.
    if (std::optional<int32_t> ended = OpenOverEthernet(context, &batches, &tcpHandle)) return *ended;
    Print("1 ");

    Print("2 ");
    uint32_t again = 0;
    // The address is not compared; the read only has to succeed over the new connection.
    int32_t rc = ReadAddress(tcpHandle, &again);
    if (rc != 0) return FailWithCommError(context, rc, tcpHandle);
    Print("3 ");

    if (context->runFlags & ShortSet) return ShortLinkCheck(context, tcpHandle);

    Print("4 ");
    int32_t result = StreamCheck(tcpHandle, streamText, sizeof streamText);
    Print("5 ");
    if (result == 0 || result == CVM_STREAM_STARTED_WITH_WARNING) {
        Print("6 ");
        SetResultText(context, streamText);
        context->devices[0] = tcpHandle;
        context->devices[2] = tcpHandle;
        return 0;
    }
    CVM_Close(tcpHandle);
    Fail(context, streamText);
    return 0;
}
