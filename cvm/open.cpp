// Finding, connecting and identifying a device: CVM_Open and CVM_OpenS.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cvm/cvm.h"
#include "cvm/device.h"

namespace cvmlib {
namespace {

// Builds a list of places where a device may answer, tries them in order and puts the first that
// connects and has the wanted product identifier into the handle table. UsbCandidates and
// TcpCandidates fill the list, and TryCandidate connects and identifies one entry. The list's
// order decides what an open search finds: USB before TCP, and in-process devices before bus
// sockets. Why a candidate failed is not passed on; when none is left the caller gets
// CVM_ERR_DEVICE_NOT_FOUND.
constexpr int32_t kProductIdRegister = 60000;

// One place a device may answer.
struct Candidate {
    int32_t connectionType;
    std::string name;  // in-process identifier, or the socket path / dotted address
    bool inProcess;
    // In host byte order; set only for a real TCP candidate.
    uint32_t ipv4 = 0;
};

bool IsAny(const char* identifier) {
    return identifier == nullptr || *identifier == '\0' || std::strcmp(identifier, CVM_idANY) == 0;
}

// A bus name is one file name in the bus directory; never a path that leaves it.
bool IsBusName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool ParseIpv4(const std::string& text, uint32_t* address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    *address = ntohl(parsed.s_addr);
    return true;
}

std::vector<std::string> BusSockets() {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms keep exceptions away from the C callers: a missing or unreadable
    // directory ends the loop and gives the names found so far, possibly none.
    for (std::filesystem::directory_iterator it(UsbBusDirectory(), error), end; !error && it != end;
         it.increment(error)) {
        // Kept apart from error, so one entry that cannot be examined is skipped without ending
        // the search.
        std::error_code statError;
        if (it->is_socket(statError)) names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting makes the first device found the same from run to
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string BusPath(const std::string& name) { return std::string(UsbBusDirectory()) + "/" + name; }

void UsbCandidates(const char* identifier, std::vector<Candidate>& out) {
    std::vector<std::string> plugged = InProcessNames(CVM_ctUSB);
    if (IsAny(identifier)) {
        for (const std::string& name : plugged) out.push_back({CVM_ctUSB, name, true});
        for (const std::string& name : BusSockets()) out.push_back({CVM_ctUSB, BusPath(name), false});
        return;
    }
    std::string name(identifier);
    // An in-process device hides a bus socket of the same name. A bus name is not checked for
    // existence here; connecting finds that out.
    if (std::find(plugged.begin(), plugged.end(), name) != plugged.end()) out.push_back({CVM_ctUSB, name, true});
    else if (IsBusName(name)) out.push_back({CVM_ctUSB, BusPath(name), false});
}

// An identifier that is neither plugged nor a dotted address adds no candidate, so the open ends
// as device not found, not as an invalid argument.
void TcpCandidates(const char* identifier, std::vector<Candidate>& out) {
    std::vector<std::string> plugged = InProcessNames(CVM_ctTCP);
    if (IsAny(identifier)) {
        // Nothing to search on a network; only devices plugged in-process answer to "any".
        for (const std::string& name : plugged) out.push_back({CVM_ctTCP, name, true});
        return;
    }
    std::string name(identifier);
    uint32_t address = 0;
    if (std::find(plugged.begin(), plugged.end(), name) != plugged.end()) out.push_back({CVM_ctTCP, name, true});
    else if (ParseIpv4(name, &address)) out.push_back({CVM_ctTCP, name, false, address});
}

std::unique_ptr<Transport> MakeTransport(const Candidate& candidate, uint16_t tcpPort) {
    if (candidate.inProcess) return MakeInProcessTransport(candidate.connectionType, candidate.name);
    if (candidate.connectionType == CVM_ctUSB) return MakeUnixTransport(candidate.name);
    return MakeTcpTransport(candidate.ipv4, tcpPort);
}

// Connects and reads the product identifier; the device if it is of the wanted type.
std::unique_ptr<Device> TryCandidate(const Candidate& candidate, int32_t deviceType, uint16_t tcpPort) {
    std::unique_ptr<Transport> transport = MakeTransport(candidate, tcpPort);
    int timeoutMs = TimeoutMs();
    // The transport is null when an in-process device was unplugged after the list was made.
    if (!transport || transport->Connect(timeoutMs) != 0) return nullptr;
    auto device = std::make_unique<Device>(std::move(transport), timeoutMs);
    uint8_t bytes[4];
    // No lock is needed yet: the device is not in the handle table, so no other call can reach it.
    if (ReadRegisters(*device, kProductIdRegister, 2, bytes) != 0) return nullptr;
    // The identifier is a float32: 7.0 for an M4, 8.0 for an M5.
    float product = wire::BitsFloat(wire::GetBe32(bytes));
    // The negated comparison also turns away a NaN identifier, which a plain "greater than" test
    // would let through.
    if (deviceType != CVM_dtANY && !(std::fabs(product - static_cast<float>(deviceType)) <= 0.00001f)) return nullptr;
    return device;
}

// A constant's name or its number as text.
bool ParseConstant(const char* text, const char* const* names, const int32_t* values, size_t count, int32_t* value) {
    if (text == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        if (std::strcmp(text, names[i]) == 0) {
            *value = values[i];
            return true;
        }
    }
    // Without this check strtol would read empty text as 0, which is the value of the "any"
    // constants.
    if (*text == '\0') return false;
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    // Trailing characters are refused, so "7" gives 7 and "7x" fails. Numbers without a named
    // constant pass up to 1000; an unknown connection type is then refused by OpenDevice.
    if (*end != '\0' || parsed < 0 || parsed > 1000) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

}  // namespace

int32_t OpenDevice(int32_t deviceType, int32_t connectionType, const char* identifier, int32_t* handle) {
    if (handle == nullptr) return CVM_ERR_INVALID_ARGUMENT;
    *handle = 0;
    if (deviceType < 0) return CVM_ERR_INVALID_ARGUMENT;
    // The port matters only where a real TCP connection may be made.
    uint16_t tcpPort = 0;
    // CVM_ctANY needs a usable port too, so a bad CVM_TCP_PORT fails the call before any USB
    // device is tried.
    if (connectionType != CVM_ctUSB && TcpPort(&tcpPort) != 0) return CVM_ERR_INVALID_ARGUMENT;

    std::vector<Candidate> candidates;
    switch (connectionType) {
        case CVM_ctUSB: UsbCandidates(identifier, candidates); break;
        case CVM_ctTCP: TcpCandidates(identifier, candidates); break;
        case CVM_ctANY:
            UsbCandidates(identifier, candidates);
            TcpCandidates(identifier, candidates);
            break;
        default: return CVM_ERR_INVALID_ARGUMENT;
    }

    for (const Candidate& candidate : candidates) {
        std::unique_ptr<Device> device = TryCandidate(candidate, deviceType, tcpPort);
        // The first match ends the search even if AddDevice fails, for example on a full table;
        // *handle then stays 0.
        if (device) return AddDevice(std::move(device), handle);
    }
    return CVM_ERR_DEVICE_NOT_FOUND;
}

}  // namespace cvmlib

extern "C" int32_t CVM_Open(int32_t deviceType, int32_t connectionType, const char* identifier, int32_t* handle) {
    return cvmlib::OpenDevice(deviceType, connectionType, identifier, handle);
}

extern "C" int32_t CVM_OpenS(const char* deviceType, const char* connectionType, const char* identifier,
                             int32_t* handle) {
    // Names and values are paired by index, and the count of 3 is passed by hand below, so a new
    // constant must change all of them together.
    static const char* const kDeviceNames[] = {"CVM_dtANY", "CVM_dtM4", "CVM_dtM5"};
    static const int32_t kDeviceValues[] = {CVM_dtANY, CVM_dtM4, CVM_dtM5};
    static const char* const kConnectionNames[] = {"CVM_ctANY", "CVM_ctUSB", "CVM_ctTCP"};
    static const int32_t kConnectionValues[] = {CVM_ctANY, CVM_ctUSB, CVM_ctTCP};
    // Cleared here as well because a text that does not parse returns before OpenDevice runs. A
    // null handle is left for OpenDevice to refuse.
    if (handle != nullptr) *handle = 0;
    int32_t type = 0;
    int32_t connection = 0;
    if (!cvmlib::ParseConstant(deviceType, kDeviceNames, kDeviceValues, 3, &type) ||
        !cvmlib::ParseConstant(connectionType, kConnectionNames, kConnectionValues, 3, &connection))
        return CVM_ERR_INVALID_ARGUMENT;
    return cvmlib::OpenDevice(type, connection, identifier, handle);
}
