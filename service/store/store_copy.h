// Moving a service's data from one store to another (`bwl-service store copy`):
// from a data directory's SQLite file to PostgreSQL, for one.
#pragma once

#include <string>
#include <vector>

#include "store/store.h"

namespace bwl {

struct CopyCounts {
    std::size_t accounts = 0, buddies = 0, mails = 0, settings = 0;
};

// Copies every account (hash, profile and time of creation), buddy list in
// order, mail with its unread flag, and setting, in one transaction of `to`.
// `to` must hold no member's account: the built-in ones (`built_in`, which
// every store is given at its first start) are replaced by the source's.
// Throws StoreError; `to` is then unchanged.
CopyCounts CopyStore(Store &from, Store &to, const std::vector<std::string> &built_in);

}  // namespace bwl
