/*
 * Reads settings in steps a caller can chain: file to text, text to a TOML table, then a walk over
 * an array of tables. Failures come back as false, and the parse and shape errors also carry a
 * message.
 */
#include "host/toml_tables.h"

#include <fstream>
#include <sstream>

namespace host {

bool ParseSettingsText(const std::string& text, const std::string& source, toml::table* root, std::string* error) {
    try {
        *root = toml::parse(text, source);
    } catch (const toml::parse_error& e) {
        std::ostringstream message;
        message << source << ": not valid settings (line " << e.source().begin.line << "): " << e.description();
        *error = message.str();
        return false;
    }
    return true;
}

bool ReadSettingsFile(const std::string& path, std::string* text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream content;
    // An empty file sets the fail state of content, not of file, and still returns true with empty
    // text.
    content << file.rdbuf();
    *text = content.str();
    return true;
}

bool ForEachTable(const toml::table& root, const std::string& name, const std::string& source, const TableReader& read,
                  std::string* error) {
    const toml::node* node = root.get(name);
    if (!node) return true;
    // A single [name] table is no array and gives null here, so it is refused.
    const toml::array* list = node->as_array();
    if (!list || !list->is_array_of_tables()) {
        *error = source + ": " + name + " must be written [[" + name + "]]";
        return false;
    }
    for (size_t k = 0; k < list->size(); ++k)
        if (!read(*list->get(k)->as_table(), source + ": " + name + " " + std::to_string(k + 1))) return false;
    return true;
}

}  // namespace host
