// A password kept in a file of its own (serve's --cluster-password-file), so
// that it is on no command line, in no settings file and in no log.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace bwl {

struct SecretFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The file's first line, without its line end. Throws SecretFileError, naming
// the file but never its content, when it cannot be read or the line is empty.
std::string ReadPasswordFile(const std::filesystem::path &file);

}  // namespace bwl
