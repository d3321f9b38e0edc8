/*
 * Reads an INI-like file into a map of section, key and value, and throws ConfigFileError at the
 * first mistake, so a caller gets the whole file or nothing. Each line is trimmed and taken as
 * blank, comment, header or "key = value", and a header applies to the keys after it. The caller
 * supplies the known names and the check of each value, which runs last, once the key is known to
 * be valid and new.
 */
#include "app/config_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/log_text.h"

namespace bwl {
namespace {

std::string Trim(const std::string &s) {
    // The carriage return is there for files with CRLF line ends, as getline removes only the
    // newline.
    const char *space = " \t\r";
    auto first = s.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string Unquote(const std::string &v) {
    // Takes off one matching pair; a lone quote is too short and stays as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

std::string Quoted(const std::string &s) {
    // Appended piece by piece: GCC 12 warns wrongly about "\"" + std::string&&.
    std::string quoted(1, '"');
    quoted += LogText(s);
    quoted += '"';
    return quoted;
}

}  // namespace

ConfigValues ReadConfigFile(const std::filesystem::path &file,
                            const std::map<std::string, std::set<std::string>> &known_keys,
                            const ConfigValueCheck &check_value) {
    const std::string where = file.string();
    std::error_code fec;
    if (!std::filesystem::exists(file, fec))
        throw ConfigFileError(where + ": no such file");
    if (std::filesystem::is_directory(file, fec))
        throw ConfigFileError(where + ": a directory, not a settings file");
    std::ifstream in(file);
    if (!in)
        throw ConfigFileError(where + ": cannot read it: " + std::strerror(errno));

    ConfigValues values;
    std::string section;  // empty before the first header
    std::map<std::string, int> seen;  // "section.key" -> line
    std::string raw;
    for (int line = 1; std::getline(in, raw); line++) {
        // Does not return, and the checks below rely on that.
        auto fail = [&](const std::string &why) {
            throw ConfigFileError(where + ":" + std::to_string(line) + ": " + why);
        };
        std::string text = Trim(raw);
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        if (text[0] == '[') {
            // This also refuses a lone "[", so the substr below has at least two characters to
            // work with.
            if (text.back() != ']')
                fail("a section header must end with \"]\": " + Quoted(text));
            section = Trim(text.substr(1, text.size() - 2));
            if (!known_keys.contains(section)) {
                std::string sections;
                for (const auto &[name, keys] : known_keys)
                    sections += (sections.empty() ? "[" : ", [") + name + "]";
                fail("unknown section [" + LogText(section) + "] (known: " + sections + ")");
            }
            continue;
        }
        auto equals = text.find('=');
        if (equals == std::string::npos)
            fail("expected \"key = value\", a [section] or a # comment, found " + Quoted(text));
        std::string key = Trim(text.substr(0, equals));
        std::string value = Unquote(Trim(text.substr(equals + 1)));
        if (key.empty())
            fail("no key before \"=\"");
        if (section.empty()) {
            std::string first = known_keys.empty() ? "" : known_keys.begin()->first;
            fail("key " + Quoted(key) + " outside a section (options go under [" + first + "])");
        }
        if (!known_keys.at(section).contains(key))
            fail("unknown key " + Quoted(key) + " in [" + section + "]");
        if (value.empty())
            fail("no value for " + Quoted(key));
        // A section may be opened twice, but a key may not be repeated in it, even across the two.
        std::string full = section + "." + key;
        if (auto it = seen.find(full); it != seen.end())
            fail(Quoted(key) + " given twice in [" + section + "] (first on line " + std::to_string(it->second) + ")");
        seen[full] = line;
        if (std::string why = check_value(section, key, value); !why.empty())
            fail("bad value " + Quoted(value) + " for " + Quoted(key) + ": " + why);
        values[section][key] = value;
    }
    // getline stops alike at the end and on a read error; this keeps a half-read file from passing
    // as complete.
    if (in.bad())
        throw ConfigFileError(where + ": cannot read it: " + std::strerror(errno));
    return values;
}

}  // namespace bwl
