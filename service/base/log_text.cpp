/*
 * Escapes text byte by byte, so a UTF-8 letter outside ASCII becomes several \xHH groups.
 */
#include "base/log_text.h"

namespace bwl {

std::string LogText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so that 0xe9 indexes kHex with 14 and 9, giving \xe9.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace bwl
