// The settings file that every command reads (--config FILE, by default
// /etc/bwl-service/bwl-service.conf when it exists). CLI11 reads the values;
// this first pass only checks each line, because CLI11 names neither the file
// nor the line of a mistake and passes over a key it does not know:
//   # or ; a comment line        [section]        key = value        blank
// Each section's keys are listed by the caller (the long options of the
// command of that name).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace bwl {

// "FILE:LINE: why" (or "FILE: why" when the file cannot be read).
struct ConfigFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// section -> key -> value, as written (quotes taken off).
using ConfigValues = std::map<std::string, std::map<std::string, std::string>>;

// Why `value` cannot be the value of `key` in `section`; empty when it can.
using ConfigValueCheck =
    std::function<std::string(const std::string &section, const std::string &key, const std::string &value)>;

// Reads and checks the whole file; throws ConfigFileError at the first bad line.
ConfigValues ReadConfigFile(const std::filesystem::path &file,
                            const std::map<std::string, std::set<std::string>> &known_keys,
                            const ConfigValueCheck &check_value);

}  // namespace bwl
