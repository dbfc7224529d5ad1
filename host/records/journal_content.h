// What a run's journal file holds once read: the lines the records are made from.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace host {

// What a journal file holds, its torn last line (the station died while writing it) dropped.
struct JournalContent {
    nlohmann::ordered_json header;               // the run line; null when even that is missing
    std::vector<nlohmann::ordered_json> starts;  // one per test that started
    std::vector<nlohmann::ordered_json> tests;   // one per test that ended
    std::optional<nlohmann::ordered_json> end;   // the end line, when the run ended
    bool torn = false;
    bool read = false;  // the file could be opened
};

}  // namespace host
