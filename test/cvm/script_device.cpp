/*
 * Plays the device side of the wire protocol for tests. Requests come in from a socket thread or
 * from the in-process callback, and both paths meet in Respond, which records the request and asks
 * the current responder for an Action. The caller then carries out that Action in its own way, as
 * a socket can be dropped or answered late and a callback can only return. The mutex guards the
 * responder, the request list and, while listeners run, the descriptor and thread lists. The
 * responder factories build replies with ReplyTo and can be nested, as WithProduct does with rest.
 */
#include "test/cvm/script_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "cvm/cvm_inprocess.h"
#include "wire/wire_format.h"

namespace testing_cvm {
namespace {

// A stream may deliver a frame in pieces, so this loops until length bytes are in. False means the
// peer closed or the socket failed, and a length of 0 succeeds without reading.
bool ReadAll(int fd, uint8_t* at, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::recv(fd, at + got, length - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void WriteAll(int fd, const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return. A SIGPIPE would by default end
        // the whole test process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

}  // namespace

Responder WithProduct(uint32_t product, Responder rest) {
    uint32_t bits = wire::FloatBits(static_cast<float>(product));
    return [bits, rest](const Bytes& request) {
        // Twelve bytes are the 6 byte prefix, unit, function, address and count. The count is not
        // looked at. For product 7 the data becomes 4, 40 E0 00 00.
        if (request.size() == 12 && request[7] == wire::kReadRegisters && wire::GetBe16(&request[8]) == 60000) {
            Bytes data{4, 0, 0, 0, 0};
            wire::PutBe32(&data[1], bits);
            return Action{Action::Reply, ReplyTo(request, wire::kReadRegisters, data)};
        }
        return rest ? rest(request) : Action{Action::Silent, {}};
    };
}

namespace {

void Put16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

}  // namespace

// The registers are shared with the caller, who can fill or inspect them, and no lock is taken
// here. Addresses are cast to 16 bits before indexing, so they wrap at 65536 and the vector must
// hold that many entries.
Responder RegisterSpace(std::shared_ptr<std::vector<uint16_t>> registers, int failingAddress) {
    return [registers, failingAddress](const Bytes& r) {
        auto& space = *registers;
        // The sum is done in int and cannot wrap. Address 9 with count 2 touches 10 but not 11,
        // and the default of -1 is below every address, so it matches nothing.
        auto touches = [failingAddress](uint16_t address, uint16_t count) {
            return failingAddress >= address && failingAddress < address + count;
        };
        auto error = [&r, failingAddress](uint8_t function) {
            // 0x08FD is 2301, followed by the failing address.
            Bytes data{0x08, 0xFD};
            Put16(data, static_cast<uint16_t>(failingAddress));
            return Action{Action::Reply, ReplyTo(r, static_cast<uint8_t>(function | wire::kExceptionFlag), data)};
        };
        if (r.size() < wire::kHeaderSize) return Action{Action::Silent, {}};
        if (r[7] == wire::kFeedback) {
            Bytes data;
            bool refused = false;
            auto carry = [&](const wire::FeedbackOp& op) {
                // Checked before the operation does anything. Writes of earlier operations in the
                // same request stay in the registers, while the data read so far is dropped in
                // favour of the error reply.
                if (touches(op.address, op.count)) {
                    refused = true;
                    return false;
                }
                for (uint16_t i = 0; i < op.count; ++i) {
                    uint16_t& reg = space[static_cast<uint16_t>(op.address + i)];
                    if (op.write) reg = wire::GetBe16(op.data + 2 * i);
                    else Put16(data, reg);
                }
                return true;
            };
            wire::WalkFeedback(r.data() + wire::kHeaderSize, r.size() - wire::kHeaderSize, carry);
            if (refused) return error(wire::kFeedback);
            return Action{Action::Reply, ReplyTo(r, wire::kFeedback, data)};
        }
        if (r.size() < 12) return Action{Action::Silent, {}};
        uint16_t address = static_cast<uint16_t>(r[8] << 8 | r[9]);
        uint16_t count = static_cast<uint16_t>(r[10] << 8 | r[11]);
        if (touches(address, count)) return error(r[7]);
        if (r[7] == 3) {
            Bytes data{static_cast<uint8_t>(count * 2)};
            for (uint16_t i = 0; i < count; ++i) Put16(data, space[static_cast<uint16_t>(address + i)]);
            return Action{Action::Reply, ReplyTo(r, 3, data)};
        }
        // A write has 12 bytes up to its count, one for the byte count and two per register, so 2
        // registers make 17. Any other size falls through to the error below. The reply repeats
        // the address and count.
        if (r[7] == 16 && r.size() == 13u + count * 2u) {
            for (uint16_t i = 0; i < count; ++i)
                space[static_cast<uint16_t>(address + i)] = static_cast<uint16_t>(r[13 + 2 * i] << 8 | r[14 + 2 * i]);
            return Action{Action::Reply, ReplyTo(r, 16, Bytes(r.begin() + 8, r.begin() + 12))};
        }
        // Any other function gets 0x08FE, which is 2302, with address 0.
        return Action{Action::Reply, ReplyTo(r, static_cast<uint8_t>(r[7] | 0x80), {0x08, 0xFE, 0, 0})};
    };
}

// Does not look at the request, so an identification read must be caught before it gets here,
// which WithProduct can do.
Responder FeedbackData(const Bytes& data) {
    return [data](const Bytes& request) { return Action{Action::Reply, ReplyTo(request, 76, data)}; };
}

ScriptDevice::ScriptDevice(Responder responder) : responder_(std::move(responder)) {}

ScriptDevice::~ScriptDevice() {
    // Set before the shutdowns, so a listener that wakes up or has just accepted a client sees it
    // and ends.
    stopping_ = true;
    for (const auto& [type, identifier] : plugs_) CVM_UnplugInProcess(type, identifier.c_str());
    {
        // Shutting down wakes threads blocked in accept or recv. Once this lock is released, the
        // listener finds stopping_ set and adds nothing more, so the loops below can walk both
        // lists without the lock.
        std::lock_guard lock(mutex_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    // Closed after the joins, so that no thread is left using a number the system could hand out
    // again.
    for (int fd : fds_) ::close(fd);
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

void ScriptDevice::SetResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<Bytes> ScriptDevice::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The request is recorded before it is answered, so a client that has its reply will find it in
// Requests. The responder runs as a copy outside the lock, and may therefore call Requests or
// SetResponder itself without a deadlock.
Action ScriptDevice::Respond(const Bytes& request) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        responder = responder_;
    }
    return responder(request);
}

void ScriptDevice::ServeUnix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("cannot listen on " + path);
    // Kept for the destructor, as a socket file stays on disk after its descriptor is closed.
    socketPath_ = path;
    Listen(fd);
}

// Binds to port 0, which lets the system pick a free port, and reads the choice back with
// getsockname.
uint16_t ScriptDevice::ServeTcp() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on loopback");
    Listen(fd);
    return ntohs(address.sin_port);
}

void ScriptDevice::Listen(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
        while (!stopping_) {
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            ++connections_;
            std::lock_guard guard(mutex_);
            // Checked again under the mutex: the destructor may have gone through fds_ already,
            // and a client added after that would not be woken.
            if (stopping_) {
                ::close(client);
                return;
            }
            fds_.push_back(client);
            threads_.emplace_back([this, client] { Serve(client); });
        }
    });
}

void ScriptDevice::Serve(int fd) {
    Bytes late;
    for (;;) {
        Bytes request(6);
        if (!ReadAll(fd, request.data(), 6)) return;
        // Bytes 4 and 5 give the count of bytes that follow, high byte first: 00 06 makes a frame
        // of 12 bytes.
        size_t length = static_cast<size_t>(request[4] << 8 | request[5]);
        request.resize(6 + length);
        if (!ReadAll(fd, request.data() + 6, length)) return;
        Action action = Respond(request);
        switch (action.kind) {
            case Action::Reply:
                // Bytes held back by a Late action go out first, so the client meets a stale reply
                // ahead of the right one. They belong to this connection, and a second Late
                // replaces the first.
                if (!late.empty()) WriteAll(fd, late);
                late.clear();
                WriteAll(fd, action.bytes);
                break;
            case Action::Silent: break;
            case Action::Drop:
                // The socket is shut down and not closed, because its number remains in fds_ for
                // the destructor to close.
                WriteAll(fd, action.bytes);
                ::shutdown(fd, SHUT_RDWR);
                return;
            case Action::Late: late = action.bytes; break;
        }
    }
}

void ScriptDevice::Plug(int32_t connectionType, const std::string& identifier) {
    // Registers this object's address, so it has to stay in place until the destructor unplugs it.
    CVM_PlugInProcess(connectionType, identifier.c_str(), &ScriptDevice::Exchange, this);
    plugs_.emplace_back(connectionType, identifier);
}

// The in-process path: -1 stands for a dropped connection and 0 for no answer. Late also gives 0
// and its bytes are discarded. A reply longer than capacity is cut to fit.
int32_t ScriptDevice::Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity) {
    auto* self = static_cast<ScriptDevice*>(user);
    Action action = self->Respond(Bytes(request, request + length));
    if (action.kind == Action::Drop) return -1;
    if (action.kind != Action::Reply) return 0;
    int32_t n = static_cast<int32_t>(action.bytes.size());
    if (n > capacity) n = capacity;
    if (n > 0) std::memcpy(reply, action.bytes.data(), static_cast<size_t>(n));
    return n;
}

}  // namespace testing_cvm
