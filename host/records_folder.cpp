#include "host/records_folder.h"

#include <ctime>
#include <filesystem>
#include <fstream>

namespace host {

namespace {

bool ReadObject(const std::filesystem::path& path, nlohmann::json* out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    auto record = nlohmann::json::parse(file, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return false;
    *out = std::move(record);
    return true;
}

}  // namespace

std::vector<RecordFile> ReadRecords(const std::string& dir, const std::function<bool(const std::string&)>& wanted) {
    std::vector<RecordFile> records;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".json" || !entry.is_regular_file(ec)) continue;
        std::string name = entry.path().filename().string();
        if (wanted && !wanted(name)) continue;
        RecordFile file{name, {}};
        if (ReadObject(entry.path(), &file.record)) records.push_back(std::move(file));
    }
    return records;
}

double ParseIsoUtc(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end) return 0;
    double fraction = 0;
    if (*end == '.') fraction = std::strtod(end, nullptr);
    return static_cast<double>(timegm(&tm)) + fraction;
}

double RecordStartTime(const nlohmann::json& record) {
    const auto it = record.find("startTime");
    if (it == record.end()) return 0;
    if (it->is_number()) return it->get<double>();
    return it->is_string() ? ParseIsoUtc(it->get<std::string>()) : 0;
}

double RecordDuration(const nlohmann::json& record) {
    for (const char* key : {"durationSeconds", "duration"}) {
        auto it = record.find(key);
        if (it != record.end() && it->is_number()) return it->get<double>();
    }
    auto end = record.find("endTime");
    if (end != record.end() && end->is_string()) {
        double start = RecordStartTime(record), stop = ParseIsoUtc(end->get<std::string>());
        if (start > 0 && stop >= start) return stop - start;
    }
    double total = 0;
    auto tests = record.find("tests");
    if (tests != record.end() && tests->is_array()) {
        for (const auto& t : *tests) {
            if (!t.is_object()) continue;
            auto d = t.find("durationSeconds");
            if (d != t.end() && d->is_number()) total += d->get<double>();
        }
    }
    return total;
}

}  // namespace host
