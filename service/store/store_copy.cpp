#include "store/store_copy.h"

#include <algorithm>

#include "base/names.h"

namespace bwl {

CopyCounts CopyStore(Store &from, Store &to, const std::vector<std::string> &built_in) {
    auto is_built_in = [&](const std::string &name) {
        return std::any_of(built_in.begin(), built_in.end(),
                           [&](const std::string &b) { return NormalName(b) == NormalName(name); });
    };
    CopyCounts counts;
    Store::Transaction t(to);
    std::vector<Account> present = to.Accounts();
    std::size_t members = std::count_if(present.begin(), present.end(),
                                        [&](const Account &a) { return !is_built_in(a.name); });
    if (members > 0)
        throw StoreError("the store to copy into already holds " + std::to_string(members) +
                         " member account(s); copy only into a new store");
    for (const Account &a : present)
        to.RemoveAccount(a.name);
    for (const Account &account : from.Accounts()) {
        if (to.PutAccount(account) != Store::AddResult::added)
            throw StoreError("the account " + account.name + " is given twice in the source");
        counts.accounts++;
        for (const std::string &buddy : from.Buddies(account.name)) {
            if (to.AddBuddy(account.name, buddy) != Store::BuddyResult::added)
                throw StoreError("cannot copy " + account.name + "'s buddy " + buddy);
            counts.buddies++;
        }
        // Oldest first, so that the new ids keep the mailbox's order.
        std::vector<Mail> mails = from.Mailbox(account.name);
        for (auto m = mails.rbegin(); m != mails.rend(); ++m) {
            if (!to.PutMail(account.name, *m))
                throw StoreError("cannot copy a mail of " + account.name);
            counts.mails++;
        }
    }
    for (const auto &[key, value] : from.Settings()) {
        to.SetSetting(key, value);
        counts.settings++;
    }
    t.Commit();
    return counts;
}

}  // namespace bwl
