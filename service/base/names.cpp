/*
 * Validates screen names and passwords and reduces names to the form they compare by, with plain
 * ASCII tests that no locale changes.
 */
#include "base/names.h"

namespace bwl {
namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidScreenName(std::string_view name) {
    // The length is tested first, so front() and back() never see an empty name.
    if (name.size() < kScreenNameMin || name.size() > kScreenNameMax || !IsLetter(name.front()) ||
        name.back() == ' ')
        return false;
    for (std::size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        if (c == ' ') {
            // i is at least 1 here, since the first character is a letter.
            if (name[i - 1] == ' ')
                return false;
        } else if (!IsLetter(c) && !IsDigit(c)) {
            return false;
        }
    }
    return true;
}

// Does not validate: a name of spaces alone becomes empty.
std::string NormalName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == ' ')
            continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

bool IsValidPassword(std::string_view password) {
    return !password.empty() && password.size() <= kPasswordMax;
}

}  // namespace bwl
