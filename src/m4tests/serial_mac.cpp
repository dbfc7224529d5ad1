/*
 * Checks the unit's serial number and MAC address and assigns new ones where the unit still has
 * its defaults. Both tests read the unit first, accept an identity already assigned, and go on to
 * an assignment only when the run flags allow it and the server is in use. The new value comes
 * from the station's override or the server, is range-checked and then written to flash. Most
 * verdicts are in the context's status with a return of 0; the numbers printed along the serial
 * test mark the path taken.
 */
#include "src/m4tests/serial_mac.h"

#include <cstdio>
#include <cstring>

#include "src/console/text_output.h"
#include "src/device/flash.h"
#include "src/device/register_batch.h"
#include "src/device/registers.h"
#include "src/m4tests/config_files.h"
#include "src/m4tests/device_reads.h"
#include "src/m4tests/station_setting.h"
#include "src/module/result_text.h"
#include "src/server/server_link.h"
#include "wire/wire_format.h"

void FormatMac(uint64_t mac, char* text, size_t size) {
    if (size == 0) return;
    text[0] = '\0';
    char piece[8];
    // Starts at bit 40, so anything above the low 48 bits is ignored.
    for (int shift = 40; shift >= 0; shift -= 8) {
        std::snprintf(piece, sizeof piece, "%02X.", static_cast<unsigned>((mac >> shift) & 0xFF));
        AppendBounded(text, size, piece);
    }
    size_t length = std::strlen(text);
    // Each byte brings its own dot, which leaves one at the end; the check keeps a digit from
    // being cut instead.
    if (length > 0 && text[length - 1] == '.') text[length - 1] = '\0';
}

namespace {

using wire::GetLe32;
using wire::PutLe32;

// The serial to give the unit: the station's fixed one, or the server's; the unit's own when
// the server refuses, so that the range check fails.
uint32_t NewSerial(TestContext* context, uint32_t device) {
    // On a refusal the caller gets back 470010000 or 0xFFFFFFFF, the only serials that reach this
    // point, and both lie outside the range it accepts.
    if (ConfigOverride.active) return static_cast<uint32_t>(ConfigOverride.configSerial);
    uint64_t serial = 0;
    if (context->serverLink == nullptr || RequestSerial(context->serverLink, &serial) != 0) return device;
    return static_cast<uint32_t>(serial);
}

void MacResult(TestContext* context, const char* lead, uint64_t mac) {
    char text[24];
    FormatMac(mac, text, sizeof text);
    SetResultText(context, lead);
    AppendResultText(context, text);
}

}  // namespace

int32_t SerialNumber(TestContext* context) {
    context->status = Passed;
    uint32_t key = 0;
    if (!StationU32(context, kIdentityKeySetting, &key)) return 1;
    int32_t handle = context->devices[0];
    Print("SN DB:");
    Print(" 1");
    // A failed read leaves zeros: a record that matches no unit, so nothing gets written.
    uint8_t record[32];
    std::memset(record, 0, sizeof record);
    FlashRead(handle, key, kSerialRecordAddress, sizeof record, record);
    Print(" 2");
    uint32_t stored = GetLe32(record + 8);
    Print(" 3");

    uint32_t device = 0;
    int32_t code = ReadRawAddress(handle, kRegSerialNumber, &device);
    if (code != 0) return CommFailure(context, code);
    Print(" 4");
    context->serialNumber = device;

    if (stored != kBlankSerial) {
        // After an assignment the record holds the new serial. While the unit still reports
        // another one, a rerun stops here instead of assigning a second.
        if (stored != device) {
            Print(" 5");
            Fail(context, "Power cycle the M4 and try again.");
            return 0;
        }
        if (device >= kFirstSerialized) {
            Print(" 6");
            SetResultText(context, "Serial Number: ");
            AppendResultFormat(context, "%u", device);
            return 0;
        }
    }
    // Reached with a blank record, or with one that agrees with a serial below kFirstSerialized.
    // Only the default and the blank serial may be replaced.
    if (device != kDefaultSerial && device != kBlankSerial) {
        Print(" 16");
        FailFormat(context, "Power cycle the M4 and try again. 2", "%u", device);
        return 0;
    }
    if (!(context->runFlags & AssignSerial)) {
        Print(" 7");
        context->status = Warning;
        SetResultText(context, "Default Serial: ");
        AppendResultFormat(context, "%u", device);
        return 0;
    }
    // Required even when the station's override supplies the serial.
    if (!(context->runFlags & UseServer)) {
        Print(" 8");
        Fail(context, "Must Report to Serialize");
        return 0;
    }

    Print(" 9");
    uint32_t serial = NewSerial(context, device);
    Print(" 10");
    // Both bounds are excluded, so 470010002 is the lowest serial that can be assigned and
    // 480010000 the highest.
    if (serial <= kFirstSerialized || serial >= kSerialLimit) {
        Print(" 15");
        FailFormat(context, "SN System Failure: ", "%u", serial);
        return 0;
    }

    Print(" 11");
    uint8_t fresh[12];
    // Little-endian words, with the serial at offset 8 where the check above reads it. The 12
    // bytes end before the MAC record, which starts 20 bytes into the same area.
    PutLe32(fresh, kSerialRecordTag);
    PutLe32(fresh + 4, 0);
    PutLe32(fresh + 8, serial);
    Print(" 12");
    code = FlashUpdate(handle, key, kSerialRecordAddress, sizeof fresh, fresh);
    if (code != 0) {
        Print(" 13");
        FailFormat(context, "Failed to write SN (", "%u)", static_cast<uint32_t>(code));
        return 0;
    }
    // Replaced only after the write succeeded; until then the context keeps the serial the unit
    // reported.
    context->serialNumber = serial;
    context->status = Passed;
    Print(" 14");
    SetResultText(context, ConfigOverride.active ? "Reused Serial: " : "New Serial: ");
    AppendResultFormat(context, "%u", serial);
    return 0;
}

int32_t EthernetMac(TestContext* context) {
    context->status = Passed;
    int32_t handle = context->devices[0];
    RegisterOp op;
    SetReadOp(&op, kRegMacAddress, 4, Raw);
    int32_t code = RunRegisterBatch(handle, 1, &op);
    if (code != 0) return CommFailure(context, code);
    uint64_t mac = 0;
    // The four registers give eight bytes; the first two are skipped and the address follows, most
    // significant byte first.
    for (int i = 2; i < 8; ++i) mac = (mac << 8) | op.data[i];

    // Order decides the case: above the default counts as assigned, below it as a failure, and
    // equal as still to be assigned. The blank address is all ones and so also lies above, hence
    // its own test.
    if (mac > kDefaultMac) {
        if (mac == kBlankMac) {
            context->status = Failed;
            MacResult(context, "MAC system failure: ", mac);
        } else {
            MacResult(context, "MAC: ", mac);
        }
        return 0;
    }
    if (mac < kDefaultMac) {
        context->status = Failed;
        MacResult(context, "MAC system failure: ", mac);
        return 0;
    }
    if (!(context->runFlags & AssignMac)) {
        context->status = Warning;
        MacResult(context, "Default MAC: ", mac);
        return 0;
    }
    if (!(context->runFlags & UseServer)) {
        Fail(context, "Must Report to Update MAC");
        return 0;
    }

    uint64_t fresh = 0;
    if (ConfigOverride.active) {
        // Widened before the shift so that the high part is not lost: 0x902E and 0x87002001 give
        // 0x902E87002001.
        fresh = ((uint64_t(ConfigOverride.macHigh) << 32) | ConfigOverride.macLow) & kBlankMac;
    } else if (context->serverLink == nullptr || RequestMac(context->serverLink, &fresh) != 0) {
        Fail(context, "Failed to get MAC from ZEVI");
        return 0;
    }
    fresh &= kBlankMac;
    // Only an assignable address goes into the record: one the unit would report as a failure
    // (a reply without a value reads as 0) must not pass as written.
    if (fresh <= kDefaultMac || fresh == kBlankMac) {
        context->status = Failed;
        MacResult(context, "MAC system failure: ", fresh);
        return 0;
    }
    // Asked for only now, so checking an address or refusing an assignment does not need the
    // setting.
    uint32_t key = 0;
    if (!StationU32(context, kIdentityKeySetting, &key)) return 1;
    uint8_t record[8] = {0, 0};
    // Same layout as the registers: two zero bytes, then the address from its top byte, so 0x90 of
    // the example lands in record[2].
    for (int i = 0; i < 6; ++i) record[2 + i] = static_cast<uint8_t>(fresh >> (40 - 8 * i));
    code = FlashUpdate(handle, key, kMacRecordAddress, sizeof record, record);
    if (code != 0) {
        context->status = Failed;
        MacResult(context, "Write Failed: ", fresh);
    } else {
        MacResult(context, "MAC Written: ", fresh);
    }
    return 0;
}
