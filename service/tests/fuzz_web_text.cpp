// Fuzzes the web site's text rules with what a visitor controls (targets,
// queries, form bodies, cookies) and checks what must hold for any input:
// escaped text opens no markup, a redirect target stays on this site, ids are
// positive, a page built from the text holds none of its markup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/web_pages.h"
#include "web/web_routes.h"
#include "web/web_text.h"

using namespace bwl::web;

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

bool Inert(std::string_view html) {
    return html.find_first_of("<>\"'") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);

    std::string escaped = HtmlEscape(input);
    Check(Inert(escaped));

    std::string decoded = PercentDecode(input);
    Check(decoded.size() <= input.size());
    Check(PercentDecode(PercentEncode(input)) == input);
    Check(PercentDecode(input, true).size() == decoded.size());

    for (const auto &[name, value] : ParseForm(input)) {
        Check(name.size() <= input.size() && value.size() <= input.size());
        Check(Inert(HtmlEscape(value)));
    }
    if (auto cookie = CookieValue(input, "bwl_session"))
        Check(cookie->size() <= input.size() && cookie->find(';') == std::string::npos);

    std::string keyword = KeywordFromQuery(input);
    std::string_view path = KeywordPath(keyword);
    Check(path.empty() || IsLocalPath(path));

    if (IsLocalPath(input)) {
        Check(input[0] == '/');
        Check(input.size() == 1 || (input[1] != '/' && input[1] != '\\'));
        Check(input.find_first_of(" \r\n\t\\") == std::string_view::npos);
    }
    if (auto id = ParseId(input))
        Check(*id > 0);

    Route route = RouteOf(input);
    if (route.page == Page::mail)
        Check(route.id > 0);
    if (route.page == Page::member)
        Check(!route.name.empty());

    // The keyword page shows what came in the address: it never adds markup.
    // It has as many of < > " ' as the page made from the same text with
    // those characters replaced by letters.
    auto render = [](const std::string &text) { return KeywordContent(text) + MessageContent(text); };
    std::string text(input.substr(0, 40));
    std::string plain = text;
    for (char &c : plain)
        if (c == '<' || c == '>' || c == '"' || c == '\'')
            c = 'x';
    std::string page = render(text), reference = render(plain);
    for (char c : {'<', '>', '"', '\''}) {
        // find() runs in memchr, outside the instrumented code: fast and no noise for the fuzzer.
        auto count = [c](const std::string &s) {
            std::size_t n = 0;
            for (std::size_t at = s.find(c); at != std::string::npos; at = s.find(c, at + 1))
                ++n;
            return n;
        };
        Check(count(page) == count(reference));
    }
    return 0;
}
