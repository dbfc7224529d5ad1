// The test server link: replies of any bytes, in any segments, are read up to their line end (a
// line over the bound is dropped whole); report lines of items of any length keep their shape
// and their line end.
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/server/server_link.h"
#include "src/server/server_reports.h"

namespace {

// Sends each segment as one packet, so every receive of the link gets exactly one of them.
void ReadReplies(fuzzsupport::Input& input) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) std::abort();
    int segments = 0;
    while (!input.Empty() && segments < 64) {
        std::string_view segment = input.Until(0xFF);
        if (segment.empty()) continue;  // an empty packet would read as the peer closing
        if (send(pair[1], segment.data(), segment.size(), 0) != static_cast<ssize_t>(segment.size())) break;
        ++segments;
    }
    close(pair[1]);
    TestServerLink link;
    link.socket = pair[0];
    ServerReply reply;
    int32_t code = 0;
    for (int replies = 0; replies <= segments; ++replies) {
        code = ReadReply(&link, &reply);
        ReplyResult(reply);
        if (code != 0) break;
    }
    // Every segment is taken by some read, so the link must have met the closed end.
    if (link.socket != -1) __builtin_trap();
    if (ReadReply(&link, &reply) != kLinkNoConnection) __builtin_trap();
    for (uint64_t slot : reply.slots) {
        if (slot != 0) __builtin_trap();
    }
}

std::string Cut(std::string_view item) { return std::string(item.substr(0, item.find_first_of("\r\n"))); }

void CheckLine(const char* buffer, size_t size, size_t length, const std::string& whole) {
    if (length >= size || std::strlen(buffer) != length) __builtin_trap();
    if (length < 3 || std::memcmp(buffer + length - 3, "}\r\n", 3) != 0) __builtin_trap();
    if (std::strcspn(buffer, "\r\n") != length - 2) __builtin_trap();
    if (whole.size() < size) {
        if (whole != buffer) __builtin_trap();
    } else if (whole.compare(0, length - 3, buffer, length - 3) != 0) {
        __builtin_trap();
    }
}

constexpr size_t kSizes[] = {kTestReportBuffer, kShortReportBuffer, 64, 31};

void BuildReport(fuzzsupport::Input& input) {
    const size_t size = kSizes[input.Byte() % 4];
    const bool shortReport = input.Byte() & 1;
    uint64_t serial = 0;
    for (int i = 0; i < 8; ++i) serial = serial << 8 | input.Byte();
    std::vector<std::string> items;
    while (!input.Empty() && items.size() < 400) items.emplace_back(input.Until(0xFF));
    std::vector<const char*> pointers;
    for (const std::string& item : items) pointers.push_back(item.c_str());
    const char* prefix = shortReport ? "qtest " : "test ";

    std::string whole = prefix;
    char digits[32];
    std::snprintf(digits, sizeof digits, "0x%016" PRIx64 " {", serial);
    whole += digits;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) whole += ";";
        whole += Cut(items[i].c_str());  // an item ends at its first zero byte as well
    }
    whole += "}\r\n";

    std::vector<char> buffer(size, '\x55');
    size_t length =
        BuildReportLine(buffer.data(), size, prefix, serial, pointers.data(), static_cast<int32_t>(pointers.size()));
    CheckLine(buffer.data(), size, length, whole);
}

void BuildCalibration(fuzzsupport::Input& input) {
    CalibrationItem items[kCalibrationItemCount];
    std::memset(items, 0, sizeof items);
    for (CalibrationItem& item : items) {
        std::string_view text = input.Until(0xFF);
        text = text.substr(0, sizeof item.text - 1);
        std::memcpy(item.text, text.data(), text.size());
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | input.Byte();
        std::memcpy(&item.value, &bits, sizeof item.value);
    }
    char buffer[kCalibrationReportBuffer];
    size_t length = BuildCalibrationLine(buffer, sizeof buffer, 0x1C03C892, items, kCalibrationItemCount);
    if (length >= sizeof buffer || std::strlen(buffer) != length) __builtin_trap();
    if (length < 3 || std::memcmp(buffer + length - 3, "}\r\n", 3) != 0) __builtin_trap();
    if (std::strcspn(buffer, "\r\n") != length - 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Clock();
    fuzzsupport::Quiet();
    fuzzsupport::Input input(data, size);
    switch (input.Byte() % 4) {
        case 0: ReadReplies(input); break;
        case 1: BuildReport(input); break;
        case 2: BuildCalibration(input); break;
        default: {
            std::string_view text = input.Rest();
            ServerReply reply;
            ParseReply(text.data(), text.size(), &reply);
            ReplyResult(reply);
        }
    }
    return 0;
}
