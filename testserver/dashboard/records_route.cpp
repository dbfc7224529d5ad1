/*
 * Takes one uploaded run record through a fixed path: size check, station credential, parsing,
 * saving, reply. Each stage that fails writes its own status and ends the request, so the store is
 * reached only with a parsed record from a matched station. Request threads share the one store
 * behind a mutex, which is held for the save alone. The throttle keeps the waits by remote
 * address, and both it and the received time use the same clock.
 */
#include "testserver/dashboard/records_route.h"

#include <nlohmann/json.hpp>

#include "testserver/open_store.h"
#include "testserver/run_record.h"
#include "testserver/server.h"

namespace dashboard {

namespace {

constexpr const char* kChallenge = "Basic realm=\"testserver\", charset=\"UTF-8\"";

// Wrong passwords wait as wrong identifications on the line protocol do.
web::GuessPolicy LinePolicy() {
    // A default-constructed ServerOptions supplies the delays, so a change to its defaults changes
    // this route too.
    testserver::ServerOptions line;
    web::GuessPolicy policy;
    policy.freeGuesses = 0;
    policy.firstWait = line.refusalDelay;
    policy.longestWait = line.refusalDelayCap;
    policy.memory = testserver::kRefusalMemory;
    return policy;
}

// The padding sign gives -1 as well, so one in the middle of the text is refused.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with its padding; false for anything else.
bool DecodeBase64(const std::string& text, std::string* out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    out->clear();
    // For text of nothing but padding, find_last_not_of returns npos and the unsigned arithmetic
    // wraps round to the full length: "====" counts 4 and is refused below.
    size_t padding = text.size() - text.find_last_not_of('=') - 1;
    if (padding > 2) return false;
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        int value = Base64Value(text[i]);
        if (value < 0) return false;
        // Each character adds six bits, so four of them make the three bytes written out below.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++count == 4) {
            out->push_back(static_cast<char>((bits >> 16) & 0xFF));
            out->push_back(static_cast<char>((bits >> 8) & 0xFF));
            out->push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    // Two characters left over hold 12 bits, one byte and four spare bits: "QQ==" gives 1040, and
    // shifted by 4 that is 65, the letter A. One left over cannot happen, as the length is a
    // multiple of 4 and the padding at most 2.
    if (count == 2) out->push_back(static_cast<char>((bits >> 4) & 0xFF));
    // Three characters hold 18 bits, two bytes and two spare bits: "QUI=" decodes to "AB".
    if (count == 3) {
        out->push_back(static_cast<char>((bits >> 10) & 0xFF));
        out->push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    return true;
}

// Text from a request can end up in the body; with the replace handler invalid UTF-8 becomes a
// replacement character, where the default would throw.
void Reply(web::Response& r, int status, const nlohmann::json& body) {
    r.status = status;
    r.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

}  // namespace

// The scheme matches in any case, and further spaces after it are skipped. A decoded "line:A:1f"
// gives the name "line:A" and the password "1f". The outputs are written only on success.
bool BasicCredential(const std::string& authorization, std::string* name, std::string* password) {
    static const std::string kScheme = "Basic ";
    if (authorization.size() <= kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
            std::tolower(static_cast<unsigned char>(kScheme[i])))
            return false;
    std::string decoded;
    size_t start = authorization.find_first_not_of(' ', kScheme.size());
    if (start == std::string::npos || !DecodeBase64(authorization.substr(start), &decoded)) return false;
    // The password is hexadecimal: the last colon ends the name.
    size_t colon = decoded.rfind(':');
    if (colon == std::string::npos) return false;
    *name = decoded.substr(0, colon);
    *password = decoded.substr(colon + 1);
    return true;
}

RecordsRoute::RecordsRoute() : guessing_(LinePolicy()) {}

std::unique_ptr<RecordsRoute> RecordsRoute::Open(RecordsOptions options, std::string* error) {
    std::unique_ptr<RecordsRoute> route(new RecordsRoute());
    route->options_ = std::move(options);
    // The fallback clock is a member of the route itself, so the pointer lives as long as the
    // route does.
    route->clock_ = route->options_.clock ? route->options_.clock : &route->realClock_;
    route->store_ = testserver::OpenStore(route->options_.database, route->options_.passwordFile, error,
                                          testserver::StoreAccess::ReadWrite);
    if (!route->store_) return nullptr;
    return route;
}

void RecordsRoute::Log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

// On nullptr the response is already complete, and the caller must only return. The station
// returned belongs to the table in the options.
const testserver::Station* RecordsRoute::Authenticate(const web::Request& q, web::Response& r) {
    const double now = clock_->Now();
    int64_t wait = guessing_.WaitMs(q.remote_addr, now);
    if (wait > 0) {
        // Not even looked at until the address's wait is over.
        r.set_header("WWW-Authenticate", kChallenge);
        // The header carries whole seconds, the body's retryAfterMs the exact wait.
        r.set_header("Retry-After", std::to_string(web::RetryAfterSeconds(wait)));
        Reply(r, 401,
              {{"error", "too many wrong station passwords from this address: try again in " +
                             std::to_string(web::RetryAfterSeconds(wait)) + " s"},
               {"retryAfterMs", wait}});
        return nullptr;
    }
    std::string name, password;
    uint32_t number = 0;
    const bool given = BasicCredential(q.get_header_value("Authorization"), &name, &password);
    // A password that is not hexadecimal never reaches the table, yet still counts as a wrong
    // guess, because the credential itself was well formed.
    const testserver::Station* station =
        given && testserver::ParseHex32(password, &number) ? options_.stations->Match(name, number) : nullptr;
    if (station) {
        guessing_.Right(q.remote_addr);
        return station;
    }
    // A request without a station's credential tried no password: only a wrong one is a guess.
    if (given) {
        // From here wait is the delay just imposed; for a request without a credential it stays at
        // zero and no Retry-After is sent.
        wait = guessing_.Wrong(q.remote_addr, now);
        Log("records from " + q.remote_addr + ": not a station's name and password; its next upload waits " +
            std::to_string(wait) + " ms");
    }
    r.set_header("WWW-Authenticate", kChallenge);
    if (wait > 0) r.set_header("Retry-After", std::to_string(web::RetryAfterSeconds(wait)));
    Reply(r, 401, {{"error", "Authorization: Basic with the station's name and password is needed"}});
    return nullptr;
}

void RecordsRoute::Serve(const web::Request& q, web::Response& r) {
    // Checked before the credential, so an oversized body gets 413 whoever sends it.
    if (q.body.size() > testserver::kMaxRecordBytes) {
        Reply(r, 413, {{"error", "a record is at most " + std::to_string(testserver::kMaxRecordBytes) + " bytes"}});
        return;
    }
    const testserver::Station* station = Authenticate(q, r);
    if (!station) return;
    const std::string peer = q.remote_addr + ":" + std::to_string(q.remote_port);
    testserver::UploadedRun run;
    std::string error;
    // The run is credited to the label of the station that authenticated.
    if (!testserver::ReadRunRecord(q.body, station->label, peer, static_cast<int64_t>(clock_->Now()), &run, &error)) {
        Reply(r, 400, {{"error", error}});
        return;
    }
    testserver::RunSaved saved{};
    testserver::StoreResult result;
    {
        // The lock covers LastError too, so the message read belongs to this save and not to
        // another thread's.
        std::lock_guard lock(storeMutex_);
        result = store_->SaveRun(run, &saved);
        if (result != testserver::StoreResult::Ok) error = store_->LastError();
    }
    if (result != testserver::StoreResult::Ok) {
        Log("run " + run.runId + " from " + station->label + " (" + peer + ") not stored: " + error);
        // The cause (which names the database) goes to the log only.
        Reply(r, 503, {{"error", "the database cannot store the run now; send it again later"}});
        return;
    }
    // Looked at only after an Ok result, when the outcome of the save has a meaning.
    if (saved == testserver::RunSaved::Conflict) {
        Log("run " + run.runId + " from " + station->label + " (" + peer +
            ") refused: the server keeps another record of this runId (sha256 " + run.sha256 + " sent)");
        Reply(r, 409, {{"error", "the server keeps another record of this runId"}, {"runId", run.runId}});
        return;
    }
    // A save that was neither new nor a conflict is also answered 200, with stored false.
    Reply(r, 200, {{"runId", run.runId}, {"stored", saved == testserver::RunSaved::Stored}});
}

}  // namespace dashboard
