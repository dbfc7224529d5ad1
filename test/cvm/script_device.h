// Scripted devices for the library's tests: a responder decides what each request gets, and
// the same responder serves in-process, on a Unix socket or on a loopback TCP port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test/support/frames.h"

namespace testing_cvm {

using Bytes = std::vector<uint8_t>;

struct Action {
    enum Kind {
        Reply,   // send bytes
        Silent,  // send nothing, keep the connection
        Drop,    // send bytes (maybe a part of a reply), then close the connection
        Late,    // send bytes on this connection just before its next reply
    };
    Kind kind = Reply;
    Bytes bytes;
};

using Responder = std::function<Action(const Bytes& request)>;

// A reply frame to request: its transaction id and unit, the given function and data.
using support::ReplyTo;
// Answers the identification read (function 3 at 60000) with product as a float32 and passes
// the rest on.
Responder WithProduct(uint32_t product, Responder rest);
// Functions 3, 16 and feedback over a register space of 65536 registers (60000 holds the
// product). An access that touches failingAddress is answered with error 2301 there.
Responder RegisterSpace(std::shared_ptr<std::vector<uint16_t>> registers, int failingAddress = -1);
// A responder that answers every feedback request with the given data bytes.
Responder FeedbackData(const Bytes& data);

class ScriptDevice {
public:
    explicit ScriptDevice(Responder responder);
    ~ScriptDevice();

    // Serve on a Unix socket at path, or on 127.0.0.1 at an ephemeral port (returned).
    void ServeUnix(const std::string& path);
    uint16_t ServeTcp();
    // Plug in-process under a connection type and identifier.
    void Plug(int32_t connectionType, const std::string& identifier);

    std::vector<Bytes> Requests();  // every request seen, the identification read included
    int Connections() const { return connections_; }

    void SetResponder(Responder responder);

private:
    Action Respond(const Bytes& request);
    void Listen(int fd);
    void Serve(int fd);
    static int32_t Exchange(void* user, const uint8_t* request, int32_t length, uint8_t* reply, int32_t capacity);

    std::mutex mutex_;
    Responder responder_;
    std::vector<Bytes> requests_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::vector<std::pair<int32_t, std::string>> plugs_;
    std::string socketPath_;
};

}  // namespace testing_cvm
