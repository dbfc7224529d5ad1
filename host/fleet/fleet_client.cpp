/*
 * Posts one record to the fleet server and sorts the outcome into what the caller should do next.
 * PostRecord divides the remaining time, splits the configured URL, sets up TLS checks and
 * sign-in, and sends the body once; it does not retry. An HTTP answer goes through Answered, which
 * maps the status to a kind, while a failed exchange is worded by Why and counts as Unavailable
 * with status 0.
 */
#include "host/fleet/fleet_client.h"

#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace host {

namespace {

// "https://host:port" and the path below it ("/fleet" of "https://host/fleet/").
void SplitUrl(const std::string& url, std::string* origin, std::string* path) {
    size_t scheme = url.find("://");
    size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    *origin = url.substr(0, slash);
    *path = slash == std::string::npos ? std::string() : url.substr(slash);
    while (!path->empty() && path->back() == '/') path->pop_back();
}

std::string ServerSays(const httplib::Response& response) {
    // With exceptions off, a body that is not JSON parses to a discarded value, which is no
    // object, so the result is empty and the message shows the bare status.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string())
        return body["error"].get<std::string>();
    return {};
}

std::string Why(httplib::Error error) {
    switch (error) {
        case httplib::Error::Connection: return "cannot connect (the server is not running, or not reachable)";
        case httplib::Error::ConnectionTimeout: return "the connection was not taken in time";
        // The record may have arrived even so; a repeat is then answered with 200 as one the
        // server had already.
        case httplib::Error::Read: return "no answer in time, or the connection was lost";
        case httplib::Error::Write: return "the record could not be sent in time";
        case httplib::Error::SSLConnection: return "the TLS connection failed";
        case httplib::Error::SSLLoadingCerts: return "[fleet] ca_certificate cannot be read as PEM certificates";
        case httplib::Error::SSLServerVerification:
            return "the server's certificate is not signed by [fleet] ca_certificate, or does not name the host";
        default: return httplib::to_string(error);
    }
}

UploadReply Answered(const httplib::Response& response) {
    UploadReply reply;
    reply.status = response.status;
    std::string says = ServerSays(response);
    std::string status = "HTTP " + std::to_string(response.status) + (says.empty() ? "" : ": " + says);
    switch (response.status) {
        case 200: {
            auto body = nlohmann::json::parse(response.body, nullptr, false);
            // The 200 alone makes it Stored; the body only tells whether it was stored now, and
            // one without "stored" reads as had already.
            reply.kind = UploadReply::Stored;
            reply.storedNow = body.is_object() && body.value("stored", false);
            reply.message = reply.storedNow ? "stored" : "the server had it already";
            return reply;
        }
        case 409:
            reply.kind = UploadReply::Refused;
            reply.message = "refused: the server holds another record under this runId (" + status + ")";
            return reply;
        case 400:
        case 413:
            reply.kind = UploadReply::Refused;
            reply.message =
                std::string("refused: ") + (response.status == 413 ? "too large" : "malformed") + " (" + status + ")";
            return reply;
        case 401:
            reply.kind = UploadReply::Unauthorized;
            reply.message = "the server does not know this station's name and [server] password (" + status + ")";
            return reply;
        // Anything unlisted, a redirect or a 5xx for instance, counts as temporary, so the record
        // is not given up.
        default:
            reply.kind = UploadReply::Unavailable;
            reply.message = "the server cannot take it now (" + status + ")";
            return reply;
    }
}

}  // namespace

UploadReply PostRecord(const FleetSettings& fleet, const std::string& body,
                       std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    auto left = duration_cast<microseconds>(deadline - steady_clock::now());
    // Checked before a client exists, so a passed deadline costs no connection and no zero or
    // negative time-out is set.
    if (left <= microseconds::zero()) return {UploadReply::Unavailable, 0, false, "no time left to upload"};
    // Connecting, sending and waiting for the answer each get a third: the whole stays within the limit.
    auto share = left / 3;
    std::string origin, path;
    SplitUrl(fleet.url, &origin, &path);
    httplib::Client client(origin);
    if (!client.is_valid()) return {UploadReply::Unavailable, 0, false, "cannot use [fleet] url"};
    client.set_connection_timeout(share);
    client.set_read_timeout(share);
    client.set_write_timeout(share);
    client.set_keep_alive(false);
    client.enable_server_certificate_verification(true);
    if (!fleet.caCertificate.empty()) client.set_ca_cert_path(fleet.caCertificate);
    char password[16];
    // Eight hex digits with leading zeros, so 0x1A2B is sent as "00001A2B"; the server has to
    // compare the same form.
    std::snprintf(password, sizeof password, "%08X", fleet.password);
    client.set_basic_auth(fleet.stationName, password);
    httplib::Result result = client.Post((path + "/api/records").c_str(), body, "application/json");
    // The credential leaves no copy behind in this frame.
    client.set_basic_auth("", "");
    // A plain memset of a buffer not read again may be optimised away; explicit_bzero is not.
    explicit_bzero(password, sizeof password);
    // False means no HTTP answer came at all; an error status such as 503 is still a result and
    // goes to Answered.
    if (!result) {
        return {UploadReply::Unavailable, 0, false, "no answer from " + origin + ": " + Why(result.error())};
    }
    return Answered(*result);
}

}  // namespace host
