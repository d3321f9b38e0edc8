// Text rules of the web site that need no socket: HTML escaping, percent
// decoding, form, query and cookie parsing, local redirect targets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bwl::web {

// Text safe inside HTML elements and quoted attribute values: & < > " ' are
// written as entities, and control characters other than tab, line feed and
// carriage return become '?', so nothing a member typed can open markup.
std::string HtmlEscape(std::string_view text);

// Decodes every well-formed %XX (two hex digits); a '%' that does not start
// one stays as it is. With `plus_is_space`, '+' becomes a space (form bodies
// and form queries); otherwise it stays '+'.
std::string PercentDecode(std::string_view text, bool plus_is_space = false);

// Encodes one path segment or query value: letters, digits and -._~ stay,
// everything else (a space included) becomes %XX.
std::string PercentEncode(std::string_view text);

// application/x-www-form-urlencoded, from a body or a query. The first value
// of a repeated name wins; names and values are decoded.
using Fields = std::map<std::string, std::string, std::less<>>;
Fields ParseForm(std::string_view body);

// The value of one cookie from a Cookie header ("a=1; b=2"); the first one
// of that name wins.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// The keyword of a /lite/keyword query: everything after "kw=" as the client
// sent it (its own '&' and '+' included), percent-decoded only where that is
// well-formed. The keyword box of the site's pages submits "keyword" as a form
// instead, read with form rules. Empty when neither is there.
std::string KeywordFromQuery(std::string_view query);

// True for a path on this site that a redirect may lead to: it starts with a
// single '/', and holds no backslash, no control character and no space, so
// no browser can read it as another host.
bool IsLocalPath(std::string_view path);

// A positive decimal number of at most 18 digits, nothing else.
std::optional<long long> ParseId(std::string_view text);

// Compares two secrets in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

// "2024-05-01 14:03 UTC".
std::string FormatTime(long long unix_seconds);

}  // namespace bwl::web
