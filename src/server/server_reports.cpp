/*
 * Formats report lines into fixed stack buffers and sends them to the test server, one request and
 * one reply at a time. ReportLine does the bounded building: Start first, then the items, then
 * Finish. The send functions pick the prefix and buffer size, and SendAndRead turns the server's
 * reply into the result code.
 */
#include "src/server/server_reports.h"

#include <cinttypes>
#include <cstring>

#include "src/console/text_output.h"

namespace {

constexpr char kLineEnd[] = "}\r\n";
constexpr size_t kLineEndLength = sizeof kLineEnd - 1;

// Appends into a fixed buffer, keeping room for the closing "}\r\n": a report that is too
// long loses its tail items, never its line end, so the server still answers it.
class ReportLine {
public:
    // Holds back four bytes: a size of 4096 gives a limit_ of 4092, leaving three for the line end
    // and one for the NUL. A size below 4 would wrap the unsigned subtraction.
    ReportLine(char* buffer, size_t size) : buffer_(buffer), limit_(size - 1 - kLineEndLength) { buffer_[0] = '\0'; }

    // length_ stays at or below limit_, so room cannot wrap. With 4090 of 4092 bytes used, a
    // 10-byte item adds its first 2 and later appends add nothing.
    void Append(const char* text, size_t length) {
        size_t room = limit_ - length_;
        if (length > room) length = room;
        std::memcpy(buffer_ + length_, text, length);
        length_ += length;
        buffer_[length_] = '\0';
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }

    void Start(const char* prefix, uint64_t serial) {
        char digits[32];
        FormatBounded(digits, "0x%016" PRIx64 " {", serial);
        Append(prefix);
        Append(digits);
    }

    size_t Finish() {
        // The extra byte copies the NUL too. Finish must come last: it can move length_ past
        // limit_, and a later Append would then compute a wrapped room.
        std::memcpy(buffer_ + length_, kLineEnd, kLineEndLength + 1);
        length_ += kLineEndLength;
        return length_;
    }

private:
    char* buffer_;
    size_t limit_;
    size_t length_ = 0;
};

int32_t SendAndRead(TestServerLink* link, const char* line, size_t length) {
    SendLine(link, line, length);
    ServerReply reply;
    // ReadReply zeroes the slots before it can fail, so a lost connection comes out as
    // kLinkNoStatus.
    ReadReply(link, &reply);
    return ReplyResult(reply);
}

}  // namespace

size_t BuildReportLine(char* buffer, size_t size, const char* prefix, uint64_t serial, const char* const* items,
                       int32_t count) {
    ReportLine line(buffer, size);
    line.Start(prefix, serial);
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) line.Append(";");
        // A null item keeps its place as an empty one: "a", null, "b" gives "a;;b".
        const char* item = items[i] ? items[i] : "";
        line.Append(item, std::strcspn(item, "\r\n"));
    }
    return line.Finish();
}

size_t BuildCalibrationLine(char* buffer, size_t size, uint64_t serial, CalibrationItem* items, int32_t count) {
    ReportLine line(buffer, size);
    line.Start("cal ", serial);
    for (int32_t i = 0; i < count; ++i) {
        char* text = items[i].text;
        text[std::strcspn(text, "\r\n")] = '\0';
        line.Append(text);
        if (std::strchr(text, ':') == nullptr) {
            char value[512];
            if (FormatBounded(value, ":%.09f", items[i].value) > 0) line.Append(value);
        }
        if (i + 1 < count) line.Append(";");
    }
    return line.Finish();
}

void BuildCalibrationItems(const char* const* names, const float* values, const char* meterName,
                           const char* meterSerial, CalibrationItem* items) {
    for (int32_t i = 0; i < kCalConstantCount; ++i) {
        CopyBounded(items[i].text, names[i]);
        // The float widens to double, so 0.1f is sent as 0.100000001.
        items[i].value = values[i];
    }
    CalibrationItem& name = items[kCalConstantCount];
    // The ':' in this prefix makes BuildCalibrationLine send the text alone, so the 0.0 below
    // never reaches the server.
    CopyBounded(name.text, "Meter Name: ");
    AppendBounded(name.text, meterName);
    name.value = 0.0;
    CalibrationItem& serial = items[kCalConstantCount + 1];
    CopyBounded(serial.text, "Meter Serial: ");
    AppendBounded(serial.text, meterSerial);
    serial.value = 0.0;
}

int32_t SendTestReport(TestServerLink* link, const char* const* items, int32_t count, uint64_t serial) {
    char line[kTestReportBuffer];
    size_t length = BuildReportLine(line, sizeof line, "test ", serial, items, count);
    Print("TX length: %i\r\n", static_cast<int>(length));
    return SendAndRead(link, line, length);
}

int32_t SendShortTestReport(TestServerLink* link, const char* const* items, int32_t count, uint64_t serial) {
    char line[kShortReportBuffer];
    size_t length = BuildReportLine(line, sizeof line, "qtest ", serial, items, count);
    return SendAndRead(link, line, length);
}

int32_t SendCalibration(TestServerLink* link, CalibrationItem* items, uint64_t serial) {
    char line[kCalibrationReportBuffer];
    size_t length = BuildCalibrationLine(line, sizeof line, serial, items, kCalibrationItemCount);
    return SendAndRead(link, line, length);
}
