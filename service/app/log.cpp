#include "app/log.h"

#include <cstdlib>
#include <ctime>
#include <iostream>

namespace bwl {

void Log(std::string_view line) {
    // Under systemd the journal takes standard error and stamps each line itself.
    static const bool to_journal = std::getenv("JOURNAL_STREAM") != nullptr;
    if (to_journal) {
        std::cerr << line << '\n';
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::cout << stamp << ' ' << line << std::endl;
}

}  // namespace bwl
