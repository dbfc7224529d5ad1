// Serves one device over real sockets: a TCP listener and/or a socket file on a USB bus
// directory, each connection on its own thread, the device locked per request.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/unit/device.h"
#include "sim/wire/clock_coordinator.h"
#include "sim/wire/due_wait.h"

namespace sim {

// "ADDR:PORT" or "PORT" (loopback) -> dotted address and port; false when it is not one.
bool ParseTcpEndpoint(const std::string& text, std::string* address, uint16_t* port);

class Server : public Attachment, private ClockCoordinator::Source {
public:
    explicit Server(Device& device);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Before Start. 0, or errno with a message. Port 0 takes an ephemeral port.
    int32_t ListenTcp(const std::string& address, uint16_t port, std::string* error);
    // The unit appears as DIR/<bus name> (sim::Device::BusName). The directory must exist.
    int32_t JoinUsbBus(const std::string& directory, std::string* error);

    void Start();
    // Closes listeners and connections, removes the socket file; idempotent.
    void Stop();

    std::string TcpAddress() const { return tcpAddress_; }
    uint16_t TcpPort() const { return tcpPort_; }
    std::string UsbPath() const { return usbPath_; }  // empty when not on a bus
    size_t ConnectionCount();

    void DropConnections() override;
    void PresenceChanged(bool present) override;
    void DueChanged() override;

private:
    struct Connection {
        int fd = -1;
        std::atomic<bool> closeAfterReply{false};
        std::atomic<bool> finished{false};
        std::thread thread;
    };

    void AcceptLoop();
    void Accept(int listener);
    void Serve(Connection* connection);
    void CloseConnection(Connection* connection);
    void ReapFinished();
    int BindUsb(std::string* error);
    void Wake();
    // The device's timed actions, for a bench clock shared with the station.
    double NextDue() override { return device_.PeekDue(); }
    bool LineFlow(Flow*) override { return false; }

    Device& device_;
    std::unique_ptr<ClockWatch> watch_;        // from Start on
    ClockCoordinator* coordinator_ = nullptr;  // the device's clock, when it is shared; from Start on
    int tcpFd_ = -1;
    int usbFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::string tcpAddress_;
    uint16_t tcpPort_ = 0;
    std::string usbPath_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> present_{true};
    bool started_ = false;
    std::thread acceptor_;
    std::mutex connectionsMutex_;
    std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace sim
