#include "store/store.h"

#include "store/store_postgres.h"
#include "store/store_sqlite.h"

namespace bwl {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

StoreUrl ParseStoreUrl(std::string_view url) {
    if (StartsWith(url, "sqlite:"))
        return {StoreUrl::Kind::sqlite, url.substr(7)};
    if (StartsWith(url, "postgresql://") || StartsWith(url, "postgres://"))
        return {StoreUrl::Kind::postgresql, {}};
    return {};
}

std::unique_ptr<Store> OpenStore(std::string_view url, std::chrono::milliseconds busy_timeout,
                                 std::chrono::milliseconds wait_limit) {
    StoreUrl parsed = ParseStoreUrl(url);
    if (parsed.kind == StoreUrl::Kind::sqlite) {
        if (parsed.sqlite_file.empty())
            throw StoreError("the store URL \"sqlite:\" names no file");
        return std::make_unique<SqliteStore>(std::filesystem::path(parsed.sqlite_file), busy_timeout);
    }
    if (parsed.kind == StoreUrl::Kind::postgresql)
        return std::make_unique<PostgresStore>(std::string(url), busy_timeout, wait_limit);
    throw StoreError("the store URL \"" + UrlWithoutPassword(url) +
                     "\" is neither sqlite:PATH nor postgresql://...");
}

std::string UrlWithoutPassword(std::string_view url) {
    std::string out(url);
    // postgresql://user:password@host/...: the password goes, the user stays.
    if (std::size_t scheme = out.find("://"); scheme != std::string::npos) {
        std::size_t start = scheme + 3;
        std::size_t end = out.find_first_of("/?", start);
        if (end == std::string::npos)
            end = out.size();
        std::size_t at = out.rfind('@', end);
        if (at != std::string::npos && at >= start) {
            std::size_t colon = out.find(':', start);
            if (colon != std::string::npos && colon < at)
                out.erase(colon, at - colon);
        }
    }
    // ...?password=...&...: the whole parameter goes.
    if (std::size_t query = out.find('?'); query != std::string::npos) {
        std::string kept;
        std::string_view rest = std::string_view(out).substr(query + 1);
        while (!rest.empty()) {
            std::size_t amp = rest.find('&');
            std::string_view param = rest.substr(0, amp);
            if (!StartsWith(param, "password=") && !param.empty()) {
                if (!kept.empty())
                    kept += '&';
                kept += param;
            }
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
        out.resize(query);
        if (!kept.empty())
            out.append(1, '?').append(kept);
    }
    return out;
}

std::string NewerSchemaMessage(std::string_view shown_url, int version) {
    return "the store at " + std::string(shown_url) + " has schema version " + std::to_string(version) +
           "; this bwl-service knows up to " + std::to_string(Store::kSchemaVersion);
}

}  // namespace bwl
