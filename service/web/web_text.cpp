/*
 * Turns text from requests into values the site can use, and values into text that fits a page or
 * a URL. The functions keep no state and report bad input through their result (an empty optional,
 * false or a "?") instead of an exception. Forms and cookies are cut at their separators by
 * shrinking a string_view. ParseForm decodes the pieces with PercentDecode, and KeywordFromQuery
 * falls back on ParseForm when it finds no raw keyword.
 */
#include "web/web_text.h"

#include <sodium.h>

#include <ctime>

namespace bwl::web {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\t': case '\n': case '\r': out += c; break;
        default:
            // The cast matters where char is signed: bytes from 0x80 up would be negative there,
            // and each byte of a UTF-8 letter would become '?'.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                out += '?';
            else
                out += c;
        }
    }
    return out;
}

std::string PercentDecode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both digits must lie inside the text. "%41" gives 'A', while "%4" at the end and "%zz"
        // are copied as they are.
        if (c == '%' && i + 2 < text.size()) {
            int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

std::string PercentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                     u == '-' || u == '.' || u == '_' || u == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            // High half first: a space is 0x20 and becomes "%20".
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

Fields ParseForm(std::string_view body) {
    Fields fields;
    while (!body.empty()) {
        std::size_t amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (pair.empty())
            continue;
        std::size_t eq = pair.find('=');
        // Decoded only after the split, so an encoded "%26" or "%3D" ends up as '&' or '=' inside
        // a value. Without a '=' the whole pair is the name and the value is empty.
        std::string name = PercentDecode(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
        // emplace leaves an existing entry alone, which is what makes the first value win.
        fields.emplace(std::move(name), std::move(value));
    }
    return fields;
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        std::size_t semi = header.find(';');
        std::string_view pair = header.substr(0, semi);
        header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t'))
            pair.remove_suffix(1);
        std::size_t eq = pair.find('=');
        // The name must match exactly, case included, and a piece without '=' is passed over.
        if (eq == std::string_view::npos || pair.substr(0, eq) != name)
            continue;
        std::string_view value = pair.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

std::string KeywordFromQuery(std::string_view query) {
    constexpr std::string_view kw = "kw=";
    if (query.substr(0, kw.size()) == kw)
        return PercentDecode(query.substr(kw.size()));
    std::size_t at = query.find("&kw=");
    // Skips the '&' and then "kw=". In "x=1&kw=a&b" the match is at 3, so the keyword starts at 7
    // and is "a&b".
    if (at != std::string_view::npos)
        return PercentDecode(query.substr(at + 1 + kw.size()));
    Fields fields = ParseForm(query);
    auto it = fields.find("keyword");
    return it == fields.end() ? std::string() : it->second;
}

bool IsLocalPath(std::string_view path) {
    if (path.empty() || path[0] != '/')
        return false;
    // Browsers read "//host" and "/\host" as the address of another host.
    if (path.size() > 1 && (path[1] == '/' || path[1] == '\\'))
        return false;
    if (path.size() > 1024)
        return false;
    for (char c : path) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || u >= 0x80 || c == '\\')
            return false;
    }
    return true;
}

std::optional<long long> ParseId(std::string_view text) {
    // Eighteen nines are still below the largest long long (about 9.2e18), so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0)
        return std::nullopt;
    return value;
}

bool SameSecret(std::string_view a, std::string_view b) {
    // Two empty secrets do not match, so a missing value cannot pass for a right one. The lengths
    // are compared openly; only the contents take constant time.
    if (a.size() != b.size() || a.empty())
        return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string FormatTime(long long unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm))
        return "?";
    char buf[40];
    // strftime returns 0 when the result does not fit, and the buffer's contents are then
    // undefined.
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return n ? std::string(buf, n) : std::string("?");
}

}  // namespace bwl::web
