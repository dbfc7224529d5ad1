/*
 * Finds out before a run whether the station can carry out the selected tests, and reports each
 * finding with what to do about it. RunStationChecks examines the image files first, because their
 * headers add flash keys to the settings the run needs, then judges station.toml, and then tries
 * the config files, meter, server and unit as the tests call for them. Findings go through one
 * Checks object, whose count of failures is the result; warnings do not count. The meter and
 * server are tried only when the settings proved usable.
 */
#include "src/suite/station_checks.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cvm/cvm.h"
#include "platform/regular_file.h"
#include "platform/serial.h"
#include "src/calibration/meter.h"
#include "src/firmware/image_file.h"
#include "src/firmware/image_files.h"
#include "src/firmware/upgrade.h"
#include "src/server/server_link.h"
#include "src/settings/setting_keys.h"
#include "src/settings/settings.h"
#include "src/suite/test_functions.h"
#include "src/suite/test_table.h"

namespace {

// Where an installed station keeps its settings and the examples of its station files.
constexpr const char* kInstalledSettings = "/etc/corvane/station.toml";
// Keeps its closing slash, since file names are appended to it directly.
constexpr const char* kInstalledExamples = "/usr/share/doc/corvane-station/examples/";

// The device library's USB bus folder: CVM_USB_BUS, else its default.
std::string UsbBusFolder() {
    // Only words the message in CheckUnit. CVM_OpenS is not given this folder, so the default here
    // has to match the library's own.
    const char* bus = std::getenv("CVM_USB_BUS");
    return bus != nullptr && *bus != '\0' ? bus : "/run/corvane/usb";
}

// Why a serial port does not open, from the errno its opening gave.
std::string PortOpenReason(int32_t error) {
    // CheckMeter chooses its advice from some of these same codes, so a change here may need one
    // there.
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO: return "it does not exist";
        case EACCES:
        case EPERM: return "permission denied";
        case EBUSY: return "it is busy: another program holds it";
        default: return std::strerror(error);
    }
}

// The selection of tests, the run flags and the tally of failures that the check functions share.
// The table and user pointers are borrowed and must outlive the object.
class Checks {
public:
    Checks(const TestEntry* table, const TestSlot* slots, int32_t count, uint32_t runFlags, CheckReportFunction report,
           void* user)
        : table_(table), runFlags_(runFlags), report_(report), user_(user) {
        // A test that stands in several slots is kept once; a count of 0 selects nothing.
        for (int32_t k = 0; k < count; ++k) tests_.insert(slots[k].function);
    }

    bool Uses(TestFunction test) const { return tests_.count(test) != 0; }
    // True when at least one of the given bits is set, not only when all are.
    bool Has(uint32_t flags) const { return (runFlags_ & flags) != 0; }

    void Pass(const std::string& checked, const std::string& action = "") { Report(CheckPassed, checked, action); }
    void Warn(const std::string& checked, const std::string& action) { Report(CheckWarning, checked, action); }
    void Fail(const std::string& checked, const std::string& action) {
        // The one place that counts, so whatever should stop a run has to be reported through
        // Fail.
        ++failed_;
        Report(CheckFailed, checked, action);
    }
    int32_t Failed() const { return failed_; }

    // The settings keys the selected tests read, in table order.
    std::vector<std::string> NeededKeys(const std::vector<std::string>& imageKeys) const {
        std::vector<std::string> keys;
        // Drops repeats but keeps the first place: two tests that both need server.host list it
        // once.
        auto add = [&keys](const std::string& key) {
            for (const std::string& k : keys)
                if (k == key) return;
            keys.push_back(key);
        };
        // The table has no length; a row with a null function ends it.
        for (const TestEntry* row = table_; row->function != nullptr; ++row) {
            const SettingNeeds& needs = row->needs;
            // onlyWith limits a row's keys to runs that have one of those flags; 0 means the test
            // needs them in any run.
            if (!Uses(row->function) || (needs.onlyWith != 0 && !Has(needs.onlyWith))) continue;
            // A null entry is skipped rather than taken as the end, so gaps in the array do no
            // harm.
            for (const char* key : needs.keys)
                if (key) add(key);
        }
        // Keys learned from the image headers come last, and those a test already asked for are
        // not repeated.
        for (const std::string& key : imageKeys) add(key);
        return keys;
    }

private:
    void Report(int32_t outcome, const std::string& checked, const std::string& action) {
        // Without a callback the failures are still counted. The two texts live only for the call,
        // so a callback that keeps them must copy them.
        if (report_) report_(user_, outcome, checked.c_str(), action.c_str());
    }

    const TestEntry* table_;
    std::set<TestFunction> tests_;
    uint32_t runFlags_;
    CheckReportFunction report_;
    void* user_;
    int32_t failed_ = 0;
};

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    // The comma goes in front of an item once there is text before it, so one item stands bare and
    // an empty list gives "".
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// An image file of the suite: found below the working folder and its header read. The keys its
// flash areas need go to *keys.
void CheckImage(Checks& checks, const char* prefix, const char* what, bool hasHeader, std::vector<std::string>* keys) {
    // Starts empty, and still being empty after the search is how "no such file" is recognized.
    char name[kImageNameSize] = "";
    FindImageFile(prefix, name);
    if (name[0] == '\0') {
        checks.Fail(std::string(what) + ": no file named " + prefix + "* below the working folder",
                    std::string("copy the ") + what + " into the station's working folder");
        return;
    }
    std::FILE* probe = nullptr;
    int64_t size = 0;
    // Opened here only to learn the size and to tell an unreadable file from one of the wrong
    // sort; LoadImageFile is later given the name, not this handle.
    platform::FileOpen opened = platform::OpenRegularFile(name, &probe, &size);
    if (opened == platform::FileOpen::CannotOpen) {
        // errno has to be the one left by the opening above; a call added in between could
        // overwrite it.
        checks.Fail(std::string(what) + " " + name + " cannot be read: " + std::strerror(errno),
                    "give the station read access to the file");
        return;
    }
    if (opened == platform::FileOpen::NotRegular) {
        checks.Fail(std::string(what) + " " + name + " is not a regular file",
                    std::string("replace it with the ") + what + " of the station's release");
        return;
    }
    std::fclose(probe);
    // A file without a header offers only its size to judge, and adds nothing to *keys.
    if (!hasHeader) {
        // The limit itself is refused: a file must be at least one byte smaller than the region.
        if (static_cast<uint64_t>(size) >= kWebPagesRegionSize) {
            checks.Fail(std::string(what) + " " + name + " is too large for its flash region (" + std::to_string(size) +
                            " bytes)",
                        "use a packed web pages file of the station's release");
            return;
        }
        checks.Pass(std::string(what) + " " + name + ": " + std::to_string(size) + " bytes");
        return;
    }
    ImageFile file;
    LoadImageFile(name, &file);
    ImageHeader header;
    // The loop below reads all three whatever code comes back, so it relies on CheckImageForUpdate
    // filling each one, with null where no key is needed.
    const char* imageKeys[3];
    int32_t code = CheckImageForUpdate(file, &header, imageKeys);
    // Released before the code is looked at, so both outcomes free the image. header and imageKeys
    // are still used afterwards and must not point into it.
    ReleaseImageFile(&file);
    // Passed on even for an unusable image, so its missing flash keys show up in the same round of
    // checks.
    for (const char* key : imageKeys)
        if (key) keys->push_back(key);
    if (code != 0) {
        checks.Fail(std::string(what) + " " + name + " is not a usable image (code " + std::to_string(code) + ")",
                    "replace it with an image file of the station's release");
        return;
    }
    char line[160];
    // A version of 1.25 is printed as 1.2500; snprintf cuts the line at the buffer's end if it
    // ever grows too long.
    std::snprintf(line, sizeof line, ": type %" PRIu32 ", version %.4f, %" PRIu32 " bytes", header.intendedDevice,
                  static_cast<double>(header.imageVersion), header.imageBytes);
    checks.Pass(std::string(what) + " " + name + line);
}

// The shipped settings file holds 0 for the server password and every flash key: a station that
// still has one would be refused by the server or by the unit at the first use.
void WarnOfPlaceholders(Checks& checks, const station::Settings& settings) {
    std::vector<std::string> zero;
    for (const station::SettingKey& key : station::KnownSettingKeys()) {
        std::string_view name = key.key;
        // rfind from position 0 can match only at the start, so this keeps server.password and the
        // names beginning with "flash_keys.".
        if (name != "server.password" && name.rfind("flash_keys.", 0) != 0) continue;
        uint32_t value = 1;
        std::string error;
        // A key that is missing or of the wrong type is no placeholder; judging those is left to
        // CheckSettings.
        if (settings.U32(name, &value, &error) == 0 && value == 0) zero.push_back(key.key);
    }
    if (zero.empty()) return;
    // A warning only, as the keys are looked at whether or not this run uses them.
    checks.Warn(settings.Source() + ": " + Joined(zero) + (zero.size() == 1 ? " is" : " are") +
                    " still 0, the shipped placeholder",
                "set the station's password and the units' flash keys before a run that uses them");
}

// station.toml: parses, every needed key present and of its kind, no key that nothing reads
// (the host's sections are in the registry too). False when the file is not usable at all.
bool CheckSettings(Checks& checks, const std::vector<std::string>& needed) {
    const std::string path = station::SettingsPath();
    // A copy of its own rather than ProcessSettings, so that judging the file does not install a
    // clock.
    station::Settings settings;
    std::string error;
    int32_t code = station::Settings::LoadFile(path, &settings, &error);
    if (code == station::kSettingsNoFile) {
        // An absent file is acceptable only when no selected test and no image asks for a key.
        if (needed.empty()) {
            checks.Pass("station settings " + path + ": not there, and this run needs none");
            return true;
        }
        checks.Fail("station settings " + path + " not found; this run needs " + Joined(needed),
                    std::string("copy ") + kInstalledSettings + " (or " + kInstalledExamples +
                        "station.toml) here and set its values, or name the file in STATION_SETTINGS");
        return false;
    }
    if (code != 0) {
        // The load's message already names the file and, for a syntax error, the line.
        checks.Fail(error, "correct the file: it must be valid TOML");
        return false;
    }
    // Gathered so that one failure names all the missing keys, instead of one failure for each.
    std::vector<std::string> missing;
    bool good = true;
    // The same fault weighs differently: a wrong value fails the check when the run needs the key,
    // and is a warning otherwise.
    auto judge = [&](const station::SettingKey& key, bool need) {
        std::string message;
        int32_t rc = station::CheckSettingValue(settings, key, &message);
        if (rc == station::kSettingsMissingKey) {
            // A missing key passes without a word when it has a default or the run does not need
            // it.
            if (need && !key.hasDefault) missing.push_back(key.key);
            return;
        }
        if (rc == 0) return;
        if (need) {
            good = false;
            checks.Fail(message, std::string("set ") + key.key + " to " + station::SettingKindText(key.kind));
        } else {
            checks.Warn(message + " (not used by this run)", "correct it before a run that uses it");
        }
    };
    // Goes through the whole table, not just the needed keys, so a wrong value that a later run
    // would meet is reported now.
    for (const station::SettingKey& key : station::KnownSettingKeys()) {
        // The host judges its own sections when it reads them.
        if (key.reader != station::SettingReader::Module) continue;
        bool need = false;
        for (const std::string& n : needed) need |= n == key.key;
        // The clock's scale and mode govern every wait of every run.
        judge(key, need || std::strcmp(key.key, "clock.scale") == 0 || std::strcmp(key.key, "clock.mode") == 0);
    }
    if (!missing.empty()) {
        good = false;
        checks.Fail(path + ": missing " + (missing.size() == 1 ? "setting " : "settings ") + Joined(missing),
                    "add them to " + path + " (" + kInstalledExamples + "station.toml has every one)");
    }
    // Neither this nor the unknown keys below change good: both only warn, and the meter and
    // server are still tried.
    WarnOfPlaceholders(checks, settings);
    std::vector<std::string> unknown = station::UnknownSettingKeys(settings);
    if (!unknown.empty()) {
        checks.Warn(path + ": unknown " + (unknown.size() == 1 ? "setting " : "settings ") + Joined(unknown),
                    "check their spelling; the station ignores them");
    }
    if (good)
        checks.Pass("station settings " + path + ": the " + std::to_string(needed.size()) +
                    " settings this run needs are present and valid");
    return good;
}

// Looks at two files: the config file, which has to be complete, and the serial override, which is
// optional and is examined even if the first one failed.
void CheckConfigFiles(Checks& checks) {
    ConfigEntry entries[kConfigTableSize];
    int32_t count = ReadConfigEntries(kConfigFileName, entries, kConfigTableSize);
    // A negative count means the file could not be read; an empty file gives 0 and is reported
    // below with each required key missing.
    if (count < 0) {
        checks.Fail(std::string(kConfigFileName) + " cannot be read in the working folder",
                    std::string("copy ") + kInstalledExamples + kConfigFileName +
                        " here and set its eight lines, one KEY:VALUE each (man station, FILES)");
    } else {
        std::vector<std::string> missing;
        for (const char* key : kConfigRequiredKeys) {
            bool found = false;
            // The match is exact, case included. Lines with other keys are counted but not
            // objected to.
            for (int32_t i = 0; i < count && !found; ++i) found = std::strcmp(entries[i].key, key) == 0;
            if (!found) missing.push_back(key);
        }
        if (missing.empty()) {
            checks.Pass(std::string(kConfigFileName) + ": " + std::to_string(count) + " lines, every field there");
        } else {
            checks.Fail(std::string(kConfigFileName) + ": missing " + Joined(missing),
                        "add each as a line KEY:VALUE ending in a line end");
        }
    }

    ConfigOverrideRecord fixed{};
    int32_t lines = ReadSerialOverride(&fixed);
    // A negative count is passed over in silence, because a station needs no override file.
    if (lines < 0) return;
    // An incomplete file only warns, as it has no effect on the run; the fields read from it are
    // not looked at.
    if (lines != kSerialFileLines) {
        checks.Warn(std::string(kSerialFileName) + " holds " + std::to_string(lines) + " lines, not " +
                        std::to_string(kSerialFileLines) + ": it is ignored",
                    "remove it, or complete it if a fixed serial and MAC are meant");
        return;
    }
    char mac[24];
    // The low 16 bits of macHigh go above the 32 of macLow: 0x0011 and 0x22334455 give
    // 0x001122334455. The value is widened first, since a 32-bit one cannot be shifted by 32.
    FormatMac((uint64_t{fixed.macHigh & 0xFFFF} << 32) | fixed.macLow, mac, sizeof mac);
    const uint32_t serial = static_cast<uint32_t>(fixed.configSerial);
    // Both bounds are excluded: the serial must lie above kFirstSerialized and below kSerialLimit.
    // Without AssignSerial the range is not judged, and only the warning below is given.
    if (checks.Has(AssignSerial) && (serial <= kFirstSerialized || serial >= kSerialLimit)) {
        checks.Fail(std::string(kSerialFileName) + " gives serial " + std::to_string(serial) +
                        ", outside the serials a unit may get",
                    "correct its Serial line (hexadecimal) or remove the file");
        return;
    }
    checks.Warn(std::string("WARNING: ") + kSerialFileName + " is in force: EVERY unit gets serial " +
                    std::to_string(serial) + " and MAC " + mac,
                std::string("remove ") + kSerialFileName +
                    " unless this station is meant to give every unit that serial and MAC");
}

void CheckMeter(Checks& checks) {
    std::string error;
    // The name can be empty, and then error is what explains why; the messages below depend on
    // that.
    const std::string port = MeterPortNames(&error)[0];
    Meter meter;
    int32_t code = meter.Connect();
    // Copied before Disconnect, which also has to come before the second opening below, or this
    // program could itself be what keeps the port busy.
    std::string identity = meter.identity;
    meter.Disconnect();
    while (!identity.empty() && (identity.back() == '\n' || identity.back() == '\r')) identity.pop_back();
    if (code == 0) {
        checks.Pass("meter on " + port + " answers: " + identity);
    } else if (code == PortNotOpened) {
        // The meter's own attempt says no more than that; a second one tells why.
        std::unique_ptr<platform::SerialPort> probe;
        // An empty name is not tried; why then stays 0 and the reason is taken from error instead.
        int32_t why = port.empty() ? 0 : platform::OpenSerialPort(port, &probe);
        // Closes the port again at once, so that the run can open it.
        probe.reset();
        // The empty name must be tested first: it too has why at 0, and would otherwise be
        // described as a second try that worked.
        std::string reason = port.empty() ? error : why == 0 ? "it opened only on a second try" : PortOpenReason(why);
        std::string action = why == EACCES || why == EPERM ? "give the station's user access to it (the dialout group)"
                             : why == EBUSY                ? "end the program that holds it (another station?)"
                                                           : "check meter.port and the cable";
        checks.Fail("meter port " + port + " cannot be opened: " + reason, action);
    } else {
        // The port did open, so the advice turns to the meter itself and its line settings.
        checks.Fail("no meter answers on " + port,
                    "switch the meter on, set its RS-232 to 9600 baud 8N2, check the cable");
    }
}

void CheckServer(Checks& checks) {
    ServerSettings settings;
    std::string error;
    if (!ReadServerSettings(&settings, &error)) return;  // reported with the settings
    const std::string where = settings.host + ":" + std::to_string(settings.port);
    TestServerLink link;
    // A real connection with the station's own name, version and password, so it tests the
    // identification as well as the network.
    int32_t result = OpenServerLink(&link, ServerAddress{settings.host.c_str(), settings.port, settings.timeoutMs},
                                    kStationName, kStationVersion, kClientIdentifier, settings.password);
    // The password is wiped from this copy as soon as the attempt is over; the messages below use
    // only host, port and timeout.
    settings.password = 0;
    CloseServerLink(&link);
    char limit[32];
    // %g drops needless zeros: 1500 ms is shown as "1.5 s" and 30000 ms as "30 s".
    std::snprintf(limit, sizeof limit, "%g s", settings.timeoutMs / 1000.0);
    // result can be a link code, an errno or a three-digit reply of the server. On Linux ETIMEDOUT
    // is 110 and ECONNREFUSED 111, both inside the 100..999 tested for replies, so their branches
    // must stay ahead of that one.
    if (result == 0) {
        checks.Pass("test server " + where + " accepts the station");
    } else if (result == kLinkDnsFailed) {
        checks.Fail("test server host " + settings.host + " cannot be resolved", "check server.host and the network");
    } else if (result == ETIMEDOUT) {
        checks.Fail("test server " + where + " gave no answer within " + limit,
                    "check that the test server runs and is not stuck; server.timeout_seconds sets the limit");
    } else if (result == kLinkNoConnection || result == ECONNREFUSED) {
        checks.Fail("test server " + where + " refuses the connection", "start the test server, check server.port");
    } else if (result >= 100 && result <= 999) {
        checks.Fail("test server " + where + " refuses the station's identification (" + std::to_string(result) + ")",
                    "check server.password against the server's station list");
    } else {
        checks.Fail("test server " + where + ": connection error (" + std::to_string(result) + ")",
                    "check the network and the test server");
    }
}

void CheckUnit(Checks& checks, const char* deviceType, const char* model) {
    int32_t handle = 0;
    // CVM_idANY accepts whichever unit of the type is there; its serial plays no part in this
    // check.
    int32_t code = CVM_OpenS(deviceType, "CVM_ctUSB", CVM_idANY, &handle);
    if (code == 0) {
        // Closed straight away, so that the test which opens the unit does not find it held from
        // here.
        CVM_Close(handle);
        checks.Pass(std::string("an ") + model + " answers on the USB bus");
        return;
    }
    const std::string bus = UsbBusFolder();
    std::error_code ec;
    // The form of is_directory that takes an error code does not throw; a folder that cannot be
    // examined is reported as not existing.
    checks.Fail(std::string("no ") + model + " answers on the USB bus folder " + bus + " (" + std::to_string(code) +
                    ")" + (std::filesystem::is_directory(bus, ec) ? "" : ", which does not exist"),
                "connect and power the unit; CVM_USB_BUS names the bus folder");
}

}  // namespace

// Returns the number of failed checks, so 0 lets the run go ahead even when there were warnings.
int32_t RunStationChecks(const TestEntry* table, uint32_t runFlags, const TestSlot* slots, int32_t count,
                         CheckReportFunction report, void* user) {
    Checks checks(table, slots, count, runFlags, report, user);
    // The checks judge the files as they are now, and the run that follows reads the same.
    station::ResetProcessSettings();

    // The images first: their types decide which flash keys the run needs.
    std::vector<std::string> imageKeys;
    // Both image checks append to imageKeys and so must come before NeededKeys; moved below it,
    // the flash keys they find would not be asked for.
    if (checks.Uses(LoadRecoveryImage)) CheckImage(checks, kRecoveryImagePrefix, "recovery image", true, &imageKeys);
    if (checks.Uses(LoadWebPages)) CheckImage(checks, kWebPagesPrefix, "web pages file", false, &imageKeys);
    const std::vector<std::string> needed = checks.NeededKeys(imageKeys);
    auto needs = [&needed](const char* key) {
        for (const std::string& k : needed)
            if (k == key) return true;
        return false;
    };
    // Runs whichever tests are selected, since the clock settings concern them all. A false result
    // holds back the meter and server checks, which depend on these settings, but not those of the
    // config files and units.
    bool settingsGood = CheckSettings(checks, needed);
    if (checks.Uses(ReadConfigFile)) CheckConfigFiles(checks);
    // Decided by the key rather than by a test's name, so a new test that lists meter.port in its
    // table row gets this check without a change here.
    if (settingsGood && needs("meter.port")) CheckMeter(checks);
    if (settingsGood && checks.Uses(ConnectToDuzeduServer)) CheckServer(checks);
    // The two unit types are checked independently, so a selection holding both tests needs both
    // to answer.
    if (checks.Uses(OpenCorvane)) CheckUnit(checks, "CVM_dtM4", "M4");
    if (checks.Uses(OpenCorvaneM5)) CheckUnit(checks, "CVM_dtM5", "M5");
    return checks.Failed();
}
