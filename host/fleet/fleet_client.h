// One upload of one record to the fleet server: POST /api/records, signed in as the station
// (Basic, the line protocol's name and password), over TLS checked against [fleet]
// ca_certificate (the server's name too), or plain HTTP to a loopback address.
#pragma once

#include <chrono>
#include <string>

#include "host/fleet/fleet_settings.h"

namespace host {

struct UploadReply {
    enum Kind {
        Stored,        // 200: the server holds the record (stored now, or had it already)
        Refused,       // 409, 400, 413: this record will never be taken as it is
        Unauthorized,  // 401: the station's name or password is not the server's
        Unavailable,   // 503, no connection, a time-out, another answer: try again later
    };
    Kind kind = Unavailable;
    int status = 0;          // the HTTP status; 0 when there was no answer
    bool storedNow = false;  // 200 with "stored": true
    std::string message;     // what happened, for the log and the operator (never the password)
};

// Sends body within the time left until deadline (connecting, sending and waiting for the
// answer share it).
UploadReply PostRecord(const FleetSettings& fleet, const std::string& body,
                       std::chrono::steady_clock::time_point deadline);

}  // namespace host
