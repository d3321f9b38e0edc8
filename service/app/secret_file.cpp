/*
 * Reads a password from the first line of a file, so that the caller gets either a non-empty
 * string or an exception.
 */
#include "app/secret_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace bwl {

std::string ReadPasswordFile(const std::filesystem::path &file) {
    std::error_code ec;
    // Linux lets a directory be opened for reading, so it is refused here by name.
    if (std::filesystem::is_directory(file, ec))
        throw SecretFileError(file.string() + ": a directory, not a password file");
    std::ifstream in(file);
    if (!in)
        throw SecretFileError("cannot read the password file " + file.string() + ": " + std::strerror(errno));
    std::string line;
    std::getline(in, line);
    if (in.bad())
        throw SecretFileError("cannot read the password file " + file.string() + ": " + std::strerror(errno));
    // getline() leaves the \r of a CRLF line end; spaces stay part of the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        throw SecretFileError("the password file " + file.string() + " holds no password on its first line");
    return line;
}

}  // namespace bwl
