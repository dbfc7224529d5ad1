/*
 * Looks up the stored runs a query asks for and prints them as JSON or text. The date is checked
 * before the folder is searched, so a bad one exits with 2 and a failed search with 1.
 */
#include "host/commands/results_command.h"

#include <cstdio>

#include "host/common/durable_file.h"

namespace host {

int ResultsCommand(const ResultsQuery& query, bool json) {
    if (!query.since.empty() && LocalMidnight(query.since) < 0) {
        std::fprintf(stderr, "station: --since wants a date as YYYY-MM-DD, not \"%s\"\n", query.since.c_str());
        return 2;
    }
    std::string error;
    auto entries = FindResults(query, &error);
    if (!entries) {
        std::fprintf(stderr, "station: %s\n", error.c_str());
        return 1;
    }
    if (json) {
        std::printf("%s\n", ResultsJson(*entries).dump(2).c_str());
        return 0;
    }
    size_t shown = 0;
    for (const ResultEntry& e : *entries) {
        if (!e.refused.empty()) {
            std::fprintf(stderr, "station: %s", ResultText(e).c_str());
            continue;
        }
        std::fputs(ResultText(e, query.serial.has_value()).c_str(), stdout);
        ++shown;
    }
    // Refused files are not counted, so a folder holding nothing else reports no runs and still
    // exits with 0.
    if (shown == 0) std::printf("no runs in %s\n", Quoted(query.dir).c_str());
    else std::fputs(YieldText(*entries).c_str(), stdout);
    return 0;
}

}  // namespace host
