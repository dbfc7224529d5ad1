/*
 * Turns a run's record into one JUnit test suite, built as a single string and then written to
 * disk in one call. The record is walked twice: a first pass over the tests gathers the counts and
 * total time that the suite's opening tag needs, a second writes the cases. Failed checks come
 * ahead of the tests as failed cases. Field values pass through the small helpers, which read
 * loosely typed JSON and escape it.
 */
#include "host/records/junit.h"

#include <cstdio>

#include "host/common/durable_file.h"
#include "host/common/utf8_text.h"
#include "host/run/measurements.h"
#include "platform/text.h"
#include "src/module/run_status.h"

namespace host {

namespace {
// VisibleText runs first and the escaping last, so whatever VisibleText puts in is escaped too.
// Escape once only: a second pass would turn the & of an entity into another entity.
std::string Xml(const std::string& text) { return platform::MarkupEscape(VisibleText(text)); }

// Reads a field as text whatever its type: a missing or null one gives an empty string, and a
// number or array its JSON form, so suite 2 becomes "2".
std::string Text(const nlohmann::json& object, const char* key) {
    if (!object.contains(key)) return {};
    const auto& v = object[key];
    return v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : v.dump();
}

// Name and value are escaped here, so callers hand in raw text. MeasurementProperties takes this
// function as its writer, so a change of signature must suit that call too.
std::string Property(const std::string& name, const std::string& value, const char* indent) {
    return std::string(indent) + "<property name=\"" + Xml(name) + "\" value=\"" + Xml(value) + "\"/>\n";
}

// A dotted class name of letters, digits and underscores: "ZOredoD4_1_27.suite2".
std::string ClassName(const nlohmann::json& record) {
    std::string module;
    for (char c : Text(record, "moduleVersion")) {
        bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // A dot in the version would add a level to the dotted name, so it becomes an underscore.
        // This goes byte by byte: a two-byte UTF-8 letter gives two underscores.
        module += word ? c : '_';
    }
    if (module.empty()) module = "module";
    return module + ".suite" + Text(record, "suite");
}

// Rounds to milliseconds: 1.23456 gives "1.235".
std::string Seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}
}  // namespace

std::string RunJUnitXml(const nlohmann::json& record) {
    const nlohmann::json empty = nlohmann::json::array();
    // Both branches are const lvalues, so the reference binds without copying the list. The empty
    // array stands in for a missing or mistyped one and must outlive both references.
    const nlohmann::json& tests = record.contains("tests") && record["tests"].is_array() ? record["tests"] : empty;
    const nlohmann::json& checks = record.contains("checks") && record["checks"].is_array() ? record["checks"] : empty;
    int failures = 0, skipped = 0;
    double total = 0.0;
    for (const auto& t : tests) {
        std::string status = t.value("status", "");
        // An interrupted test counts as skipped, not failed; the same condition picks the skipped
        // element below, and the two must agree or the counts won't match the cases.
        if (status == run_status::kTestNotRun || status == run_status::kTestInterrupted) ++skipped;
        else if (!run_status::CountsAsPassed(status)) ++failures;
        // Skipped tests add their time as well, so an interrupted test's seconds stay in the
        // suite's total.
        total += t.value("durationSeconds", 0.0);
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    // Checks count both as cases and as failures: one failed check with three tests not run gives
    // tests 4, failures 1, skipped 3.
    xml += "  <testsuite name=\"suite" + Xml(Text(record, "suite")) + "\" tests=\"" +
           std::to_string(tests.size() + checks.size()) + "\" failures=\"" +
           std::to_string(failures + static_cast<int>(checks.size())) + "\" errors=\"0\" skipped=\"" +
           std::to_string(skipped) + "\" time=\"" + Seconds(total) + "\" timestamp=\"" +
           Xml(Text(record, "startTime")) + "\" hostname=\"" + Xml(Text(record, "station")) + "\">\n";
    xml += "    <properties>\n";
    const char* inner = "      ";
    xml += Property("status", Text(record, "status"), inner);
    xml += Property("serialNumber", Text(record, "serialNumber"), inner);
    xml += Property("mac", Text(record, "mac"), inner);
    xml += Property("runFlags", Text(record, "runFlags"), inner);
    xml += Property("runFlagNames", Text(record, "runFlagNames"), inner);
    xml += Property("station", Text(record, "station"), inner);
    xml += Property("moduleVersion", Text(record, "moduleVersion"), inner);
    xml += "    </properties>\n";
    std::string className = ClassName(record);
    // A station fault: each failed check is a failed case, and the tests never ran.
    for (const auto& c : checks) {
        // A check that isn't an object is still shown, with its JSON as the name and an empty
        // message.
        std::string name = c.is_object() ? Text(c, "checked") : c.dump();
        std::string text = c.is_object() ? Text(c, "action") : std::string();
        xml += "    <testcase classname=\"" + className + ".checks\" name=\"" + Xml(name) +
               "\" time=\"0.000\">\n      <failure type=\"" + std::string(run_status::kStationFault) + "\" message=\"" +
               Xml(text) + "\"/>\n" + "    </testcase>\n";
    }
    for (const auto& t : tests) {
        std::string status = t.value("status", "");
        std::string text = t.value("resultText", "");
        xml += "    <testcase classname=\"" + className + "\" name=\"" + Xml(t.value("name", "")) + "\" time=\"" +
               Seconds(t.value("durationSeconds", 0.0)) + "\">\n";
        if (status == run_status::kTestNotRun || status == run_status::kTestInterrupted) {
            xml += "      <skipped message=\"" + Xml(status) + "\"/>\n    </testcase>\n";
            // The case is already closed above, so a skipped test gets no properties, measurements
            // or system-out.
            continue;
        }
        xml += "      <properties>\n" + Property("status", status, "        ") +
               MeasurementProperties(t, "        ", Property) + "      </properties>\n";
        if (!run_status::CountsAsPassed(status))
            xml += "      <failure type=\"" + Xml(status) + "\" message=\"" + Xml(text) + "\"/>\n";
        // The status word leads the output, so a test that counts as passed still shows its
        // Warning or Finding here.
        xml += "      <system-out>" + Xml(status + ": " + text + "\n" + t.value("console", "")) + "</system-out>\n";
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

bool WriteJUnit(const nlohmann::json& record, const std::string& path, std::string* error) {
    // The whole document is built before WriteFileWhole is called, so an exception while building
    // it leaves the path untouched.
    return WriteFileWhole(path, RunJUnitXml(record), error);
}

}  // namespace host
