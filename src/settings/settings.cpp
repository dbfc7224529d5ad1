/*
 * Parses TOML text into a table and answers typed reads by dotted key. The readers find their node
 * through Find and word refusals through Missing and WrongType, which name the source and key but
 * not the value; Section and Tables copy parts of the table into Settings of their own. The second
 * half keeps one Settings for the process, loaded on first use under processMutex. That load also
 * decides which clock the process runs on, and the shorthands at the end read through it.
 */
#include "src/settings/settings.h"

#include <toml++/toml.h>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/bench_clock.h"
#include "platform/clock.h"

namespace station {

// Defined here so that files including settings.h need no toml++.
struct Settings::Impl {
    toml::table table;
};

// A new Settings has no impl_, and so has one moved from; the readers treat that as an empty
// table, where each key is missing.
Settings::Settings() = default;
// The destructor and the moves must stay below Impl: unique_ptr can only destroy a complete type.
Settings::~Settings() = default;
Settings::Settings(Settings&&) noexcept = default;
Settings& Settings::operator=(Settings&&) noexcept = default;

// *out changes only once the text has parsed, so a failed load leaves its earlier table in place.
int32_t Settings::LoadText(std::string_view text, const std::string& source, Settings* out, std::string* error) {
    try {
        auto impl = std::make_unique<Impl>();
        impl->table = toml::parse(text, source);
        out->impl_ = std::move(impl);
        out->source_ = source;
        return 0;
    } catch (const toml::parse_error& e) {
        if (error) {
            std::ostringstream message;
            message << source << ": not valid settings (line " << e.source().begin.line << "): " << e.description();
            *error = message.str();
        }
        return kSettingsParseError;
    } catch (const std::exception& e) {
        // parse_error is itself a std::exception, so its handler has to stand first or the line
        // number would be lost.
        if (error) *error = source + ": cannot be read: " + e.what();
        return kSettingsParseError;
    }
}

int32_t Settings::LoadFile(const std::string& path, Settings* out, std::string* error) {
    // Any failure to open ends as kSettingsNoFile, a file without read permission included.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error) *error = "station settings not found: " + path;
        return kSettingsNoFile;
    }
    // An empty file gives empty text, which is valid TOML: it loads, and its keys are then missing
    // one by one.
    std::ostringstream content;
    content << file.rdbuf();
    return LoadText(content.str(), path, out, error);
}

namespace {
// at_path splits the key at its dots: "server.port" goes to the table server, then to port. A step
// that leads nowhere gives a null node, as does a null table, so callers have one test for "not
// there".
const toml::node* Find(const toml::table* table, std::string_view key) {
    if (table == nullptr) return nullptr;
    return table->at_path(key).node();
}

int32_t Missing(const std::string& source, std::string_view key, std::string* error) {
    if (error) *error = source + ": missing setting " + std::string(key);
    return kSettingsMissingKey;
}

// expected completes the sentence, as in "station.toml: setting server.port must be an integer".
int32_t WrongType(const std::string& source, std::string_view key, const char* expected, std::string* error) {
    if (error) *error = source + ": setting " + std::string(key) + " must be " + expected;
    return kSettingsWrongType;
}
}  // namespace

namespace {
// Keeps the first place of a name. Two [[preset]] tables that both hold name would otherwise list
// preset.name twice.
void AddKey(std::string name, std::vector<std::string>* keys) {
    for (const std::string& key : *keys)
        if (key == name) return;
    keys->push_back(std::move(name));
}

// prefix is the path so far, ending in a dot: port within [server] is reached with "server." and
// becomes "server.port". A table without values adds nothing.
void CollectKeys(const toml::table& table, const std::string& prefix, std::vector<std::string>* keys) {
    for (auto&& [key, node] : table) {
        std::string name = prefix + std::string(key.str());
        const toml::array* list = node.as_array();
        if (const toml::table* inner = node.as_table()) {
            CollectKeys(*inner, name + ".", keys);
        } else if (list && !list->empty() && list->is_array_of_tables()) {
            for (const toml::node& element : *list) CollectKeys(*element.as_table(), name + ".", keys);
        } else {
            // An empty array and an array of plain values both end here, as one key.
            AddKey(name, keys);
        }
    }
}
}  // namespace

std::vector<std::string> Settings::Keys() const {
    std::vector<std::string> keys;
    if (impl_) CollectKeys(impl_->table, "", &keys);
    return keys;
}

// name is looked up as one top-level key; dots in it are not followed, unlike in the readers.
int32_t Settings::Section(std::string_view name, Settings* out, std::string* error) const {
    const toml::node* node = impl_ ? impl_->table.get(name) : nullptr;
    // *error is not written here, so a caller that wants a message for an absent section must word
    // it.
    if (!node) return kSettingsMissingKey;
    const toml::table* table = node->as_table();
    if (!table) {
        if (error) *error = source_ + ": " + std::string(name) + " must be a section";
        return kSettingsWrongType;
    }
    // The section is copied, so it stays usable after the whole file's Settings is gone. out must
    // be another object than this one, whose table is still being read.
    out->impl_ = std::make_unique<Impl>();
    out->impl_->table = *table;
    out->source_ = source_ + ": " + std::string(name);
    out->section_ = std::string(name);
    return 0;
}

int32_t Settings::Tables(std::string_view name, std::vector<Settings>* out, std::string* error) const {
    // Cleared first, so a refusal or an absent name leaves no tables of an earlier call.
    out->clear();
    const toml::node* node = impl_ ? impl_->table.get(name) : nullptr;
    if (!node) return 0;
    const toml::array* list = node->as_array();
    if (!list || !list->is_array_of_tables()) {
        if (error) *error = source_ + ": " + std::string(name) + " must be written [[" + std::string(name) + "]]";
        return kSettingsWrongType;
    }
    for (const toml::node& element : *list) {
        Settings& table = out->emplace_back();
        table.impl_ = std::make_unique<Impl>();
        table.impl_->table = *element.as_table();
        // The new element is already counted, so the first table is named "station.toml: preset
        // 1".
        table.source_ = source_ + ": " + std::string(name) + " " + std::to_string(out->size());
        table.section_ = std::string(name);
    }
    return 0;
}

// Tells only that something stands under the key; a section counts too, whatever type a reader
// would want.
bool Settings::Has(std::string_view key) const { return Find(impl_ ? &impl_->table : nullptr, key) != nullptr; }

int32_t Settings::String(std::string_view key, std::string* value, std::string* error) const {
    const toml::node* node = Find(impl_ ? &impl_->table : nullptr, key);
    if (!node) return Missing(source_, key, error);
    auto v = node->value<std::string>();
    // is_string keeps this to TOML strings, so a bare 5 is refused rather than turned into text.
    if (!node->is_string() || !v) return WrongType(source_, key, "a string", error);
    *value = *v;
    return 0;
}

int32_t Settings::Bool(std::string_view key, bool* value, std::string* error) const {
    const toml::node* node = Find(impl_ ? &impl_->table : nullptr, key);
    if (!node) return Missing(source_, key, error);
    if (!node->is_boolean()) return WrongType(source_, key, "true or false", error);
    *value = *node->value<bool>();
    return 0;
}

int32_t Settings::Strings(std::string_view key, std::vector<std::string>* value, std::string* error) const {
    const toml::node* node = Find(impl_ ? &impl_->table : nullptr, key);
    if (!node) return Missing(source_, key, error);
    const toml::array* array = node->as_array();
    if (!array) return WrongType(source_, key, "a list of texts", error);
    // Gathered aside so that one wrong item leaves *value untouched. An empty list is accepted and
    // gives an empty vector.
    std::vector<std::string> texts;
    for (const toml::node& item : *array) {
        auto v = item.value<std::string>();
        if (!item.is_string() || !v) return WrongType(source_, key, "a list of texts", error);
        texts.push_back(*v);
    }
    *value = std::move(texts);
    return 0;
}

int32_t Settings::Integer(std::string_view key, int64_t* value, std::string* error) const {
    const toml::node* node = Find(impl_ ? &impl_->table : nullptr, key);
    if (!node) return Missing(source_, key, error);
    // A float is refused even when whole: 5001 passes, 5001.0 does not.
    if (!node->is_integer()) return WrongType(source_, key, "an integer", error);
    *value = *node->value<int64_t>();
    return 0;
}

int32_t Settings::U32(std::string_view key, uint32_t* value, std::string* error) const {
    int64_t v = 0;
    int32_t rc = Integer(key, &v, error);
    // Replaces Integer's wording "an integer" with the narrower demand of this reader.
    if (rc == kSettingsWrongType) return WrongType(source_, key, "a 32-bit unsigned integer", error);
    if (rc != 0) return rc;
    // Checked before the cast, which would turn 4294967296 into 0 and -1 into 4294967295.
    if (v < 0 || v > 0xFFFFFFFFll) return WrongType(source_, key, "a 32-bit unsigned integer", error);
    *value = static_cast<uint32_t>(v);
    return 0;
}

int32_t Settings::Number(std::string_view key, double* value, std::string* error) const {
    const toml::node* node = Find(impl_ ? &impl_->table : nullptr, key);
    if (!node) return Missing(source_, key, error);
    // An integer is welcome where a number is asked for: 30 reads as 30.0. TOML's inf and nan also
    // pass as floats, so range checks are the caller's.
    if (node->is_integer()) {
        *value = static_cast<double>(*node->value<int64_t>());
        return 0;
    }
    if (!node->is_floating_point()) return WrongType(source_, key, "a number", error);
    *value = *node->value<double>();
    return 0;
}

std::string SettingsPath() {
    const char* env = std::getenv("STATION_SETTINGS");
    // A variable set to empty text counts as not set. The default is relative to the working
    // folder at the time of the load.
    return (env && *env) ? std::string(env) : std::string("station.toml");
}

namespace {
// Guards the three variables below; the two clock functions rely on ProcessSettings holding it
// when it calls them.
std::mutex processMutex;
std::unique_ptr<Settings> processSettings;
// Owns the clock installed from here, null when there is none; the platform is given only a bare
// pointer.
std::unique_ptr<platform::Clock> benchClock;
// The clocks of earlier runs: a thread of a run before may still read one.
std::vector<std::unique_ptr<platform::Clock>> earlierClocks;

void InstallBenchClock(std::unique_ptr<platform::Clock> clock) {
    // The new clock goes in before the old one is set aside, and the old one is moved rather than
    // destroyed, so no installed pointer is left dangling.
    platform::InstallClock(clock.get());
    if (benchClock) earlierClocks.push_back(std::move(benchClock));
    benchClock = std::move(clock);
}

// Each run's settings give its clock. A clock installed by someone else (a test's own) stays;
// one installed here for an earlier run is made again from these settings: the process may be
// on another bench by now, or the same bench with a new emulator, and a module kept loaded
// between runs (a dlclose need not unload it, and under the sanitizers does not) keeps it.
void ApplyBenchClock(const Settings& settings) {
    // With benchClock null, any installed clock is someone else's, and the comparison fails as
    // wanted.
    if (platform::ClockInstalled() && &platform::CurrentClock() != benchClock.get()) return;
    // A mode the registry refuses is no virtual clock; the station's check names it.
    std::string mode;
    if (settings.String("clock.mode", &mode, nullptr) == 0 && mode == "virtual") {
        const std::string path = platform::BenchClockPath(SettingsPath());
        // Null both when there is no bench clock and when the present one is a scaled clock.
        auto* shared = dynamic_cast<platform::SharedBenchClock*>(benchClock.get());
        if (shared && shared->SocketPath() == path) shared->Rejoin();
        else InstallBenchClock(std::make_unique<platform::SharedBenchClock>(path));
        return;
    }
    double scale = 1.0;
    // A scale that is missing, not a number, 1.0 or not above 0 means real time, so a clock left
    // by an earlier run is taken out.
    if (settings.Number("clock.scale", &scale, nullptr) != 0 || scale == 1.0 || scale <= 0.0) {
        if (benchClock) InstallBenchClock(nullptr);
        return;
    }
    InstallBenchClock(platform::MakeBenchClock(scale));
}
}  // namespace

const Settings* ProcessSettings(std::string* error) {
    std::lock_guard<std::mutex> lock(processMutex);
    if (!processSettings) {
        // Loaded aside, so a failure leaves processSettings empty and the next call tries again.
        // The lock spans the load, so two first callers share one.
        auto loaded = std::make_unique<Settings>();
        if (Settings::LoadFile(SettingsPath(), loaded.get(), error) != 0) return nullptr;
        processSettings = std::move(loaded);
        ApplyBenchClock(*processSettings);
    }
    return processSettings.get();
}

void ResetProcessSettings() {
    std::lock_guard<std::mutex> lock(processMutex);
    // Pointers from ProcessSettings end here, so do not keep one across a reset. The bench clock
    // stays until the next load judges it again.
    processSettings.reset();
}

namespace {
template <typename T, typename Getter>
int32_t FromProcess(std::string_view key, T* value, std::string* error, Getter getter) {
    const Settings* settings = ProcessSettings(error);
    // Any failed load returns this code, a parse error too; only *error tells them apart.
    if (!settings) return kSettingsNoFile;
    return (settings->*getter)(key, value, error);
}
}  // namespace

int32_t SettingString(std::string_view key, std::string* value, std::string* error) {
    return FromProcess(key, value, error, &Settings::String);
}
int32_t SettingU32(std::string_view key, uint32_t* value, std::string* error) {
    return FromProcess(key, value, error, &Settings::U32);
}
int32_t SettingNumber(std::string_view key, double* value, std::string* error) {
    return FromProcess(key, value, error, &Settings::Number);
}
int32_t SettingInteger(std::string_view key, int64_t* value, std::string* error) {
    return FromProcess(key, value, error, &Settings::Integer);
}

}  // namespace station
