// The one route of the test server that writes: POST /api/records, a run's record as the station
// wrote it, authenticated by the station's own credential (its name and password as the stations
// file holds them, in Authorization: Basic), kept through a store of its own apart from the
// dashboard's read-only one. Wrong passwords are slowed per address as on the line protocol.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "testserver/stations.h"
#include "testserver/store.h"
#include "web/guessing.h"
#include "web/server.h"

namespace dashboard {

struct RecordsOptions {
    std::string database;      // as the server's --db
    std::string passwordFile;  // as the server's --db-password-file
    const testserver::Stations* stations = nullptr;
    std::function<void(const std::string&)> log{};
    platform::Clock* clock = nullptr;  // the time of waits and of the runs received; nullptr: real time
};

class RecordsRoute {
public:
    // Opens the writable store; nullptr with a message when it cannot.
    static std::unique_ptr<RecordsRoute> Open(RecordsOptions options, std::string* error);
    // 200 {"runId", "stored"}; 400 malformed; 401 not a station (or its address waits after wrong
    // passwords); 409 the runId is kept with another body; 413 too large; 503 the store is down.
    void Serve(const web::Request& request, web::Response& response);

private:
    RecordsRoute();
    // The station the request's credential names; nullptr with the 401 answered.
    const testserver::Station* Authenticate(const web::Request& request, web::Response& response);
    void Log(const std::string& line) const;

    RecordsOptions options_;
    platform::RealClock realClock_;
    platform::Clock* clock_ = nullptr;
    web::GuessThrottle guessing_;
    std::mutex storeMutex_;  // one connection, many request threads
    std::unique_ptr<testserver::Store> store_;
};

// The station name and password of an "Authorization: Basic" header; false for any other.
bool BasicCredential(const std::string& authorization, std::string* name, std::string* password);

}  // namespace dashboard
