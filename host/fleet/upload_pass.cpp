/*
 * Works through the outbox one record at a time and lets the server's reply decide what becomes of
 * each. A stored record is acknowledged, a refused one is set aside, and any other reply ends the
 * pass. Trouble with a single file only skips that record. The tally starts with all records
 * waiting and is lowered as each leaves the outbox, so a later pass can take up the rest.
 */
#include "host/fleet/upload_pass.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "host/common/durable_file.h"
#include "host/fleet/outbox.h"

namespace host {

UploadTally UploadWaiting(const std::string& resultsDir, const FleetSettings& fleet,
                          const std::function<void(const std::string&)>& say,
                          std::optional<std::chrono::steady_clock::time_point> until, const std::string& first) {
    using namespace std::chrono;
    UploadTally tally;
    std::vector<WaitingRecord> waiting;
    if (!WaitingRecords(resultsDir, &waiting, &tally.problem)) {
        tally.unreadable = true;
        say(tally.problem);
        return tally;
    }
    // Compared by file name alone, so first may be the record's path in the results folder. The
    // stable partition keeps the others oldest first; a name that is not waiting changes nothing.
    if (!first.empty()) {
        std::string name = std::filesystem::path(first).filename().string();
        std::stable_partition(waiting.begin(), waiting.end(), [&name](const WaitingRecord& w) {
            return std::filesystem::path(w.path).filename() == name;
        });
    }
    tally.waiting = waiting.size();
    for (const WaitingRecord& record : waiting) {
        // Worked out anew for each record, so a slow upload does not use up the next one's limit.
        // With a limit of 5 seconds and until 2 seconds away, the deadline is 2 seconds away.
        auto deadline =
            steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(fleet.timeoutSeconds));
        if (until) deadline = std::min(deadline, *until);
        if (until && steady_clock::now() >= *until) {
            tally.problem = "no time left to upload";
            break;
        }
        std::string body, runId, error;
        if (!UploadBody(record.path, &body, &runId, &error)) {
            tally.problem = error;
            say(error);
            continue;
        }
        UploadReply reply = PostRecord(fleet, body, deadline);
        std::string named = Quoted(record.path) + (runId.empty() ? "" : " (runId " + runId + ")");
        if (reply.kind == UploadReply::Stored) {
            // If the name cannot be removed, the record still counts as waiting although the
            // server holds it, and a later pass sends it again.
            if (!Acknowledge(record.path, &error)) {
                say(error);
                tally.problem = error;
                continue;
            }
            ++(reply.storedNow ? tally.stored : tally.alreadyHad);
            --tally.waiting;
            say(named + ": " + reply.message);
            continue;
        }
        if (reply.kind == UploadReply::Refused) {
            // Lowers the waiting count only once the move has succeeded; otherwise the record
            // stays in the outbox and will be tried again.
            if (SetAside(record.path, reply.message, &error)) {
                ++tally.setAside;
                --tally.waiting;
                say(named + ": " + reply.message + "; kept in " + Quoted(OutboxOf(resultsDir) + "/" + kRefusedFolder) +
                    ", not sent again");
            } else {
                say(named + ": " + reply.message + "; " + error);
            }
            continue;
        }
        // The remaining records are not tried. Nothing is said here: the caller finds the reason
        // in problem.
        tally.serverAway = true;
        tally.problem = reply.message;
        break;
    }
    return tally;
}

}  // namespace host
