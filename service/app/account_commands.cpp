#include "app/account_commands.h"

#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/control_channel.h"
#include "app/data_dir.h"
#include "base/names.h"
#include "build_settings.h"
#include "cluster/cluster.h"
#include "core/passwords.h"
#include "store/store_copy.h"

namespace bwl {

namespace {

// The account commands run beside a service that writes: they wait a few
// seconds for its lock, where the service itself gives up at once.
constexpr std::chrono::seconds kCommandBusyTimeout{5};

// The built-in bot's name is always taken, so that nobody else can register
// it; no password opens it.
void ReserveBuiltIns(Store &store) {
    if (!store.FindAccount(kBotName))
        store.AddAccount(kBotName, "!");
}

std::string ReadPassword() {
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        throw std::runtime_error("the password is empty (give it as one line on standard input)");
    if (password.size() > kPasswordMax)
        throw std::runtime_error("the password is longer than " + std::to_string(kPasswordMax) + " bytes");
    return password;
}

void CheckName(const std::string &name) {
    if (!IsValidScreenName(name))
        throw std::runtime_error("\"" + name +
                                 "\" is not a valid screen name: 3 to 16 characters, letters, digits and "
                                 "single spaces, starting with a letter");
}

void CheckEditable(const std::string &name) {
    if (NormalName(name) == NormalName(kBotName))
        throw std::runtime_error(std::string(kBotName) + " is built in and cannot be changed");
}

}  // namespace

std::unique_ptr<Store> OpenDataStore(const DataOptions &data, std::chrono::milliseconds busy_timeout,
                                     std::chrono::milliseconds wait_limit) {
    std::string url = data.store;
    if (url.empty()) {
        if (!std::filesystem::is_directory(data.dir))
            throw std::runtime_error("the data directory " + data.dir.string() +
                                     " does not exist (bwl-service serve creates it)");
        url = "sqlite:" + (data.dir / kDatabaseFile).string();
    }
    auto store = OpenStore(std::string_view(url), busy_timeout, wait_limit);
    ReserveBuiltIns(*store);
    return store;
}

// The account commands' store, opened as the data directory's owner.
std::unique_ptr<Store> AccountCommands::OpenAsOwner() {
    if (std::filesystem::is_directory(data_.dir))
        BecomeOwnerOf(data_.dir);
    return OpenDataStore(data_, kCommandBusyTimeout);
}

// A running service ends the member's sessions at once; without one there are none.
// In a cluster every node is told through Redis, whichever node holds them.
// Returns the command's exit status: a change the service did not hear of
// has a status of its own, so that a script can tell it from a failure that
// changed nothing.
int AccountCommands::EndRunningSessions(const std::string &name) {
    if (data_.cluster_redis) {
        std::string why;
        if (!TellClusterAccountChanged(*data_.cluster_redis, name, why)) {
            std::cerr << "bwl-service: the account changed, but the cluster at " << data_.cluster_redis->Shown()
                      << " could not be told to end " << name << "'s sessions (" << why
                      << "): the member may still be signed on\n";
            return kExitServiceNotTold;
        }
        std::cout << "ended " << name << "'s sessions on every node of the cluster\n";
        return 0;
    }
    try {
        if (TellService(data_.dir, "end-sessions " + name))
            std::cout << "ended " << name << "'s sessions on the running service\n";
    } catch (const ServiceUnreachable &e) {
        std::cerr << "bwl-service: the account changed, but " << e.what() << ": " << name
                  << " may still be signed on\n";
        return kExitServiceNotTold;
    }
    return 0;
}

// A store that the nodes of a cluster share: a change that ends sessions must
// reach every node through the cluster's Redis, which this command was not
// given. Checked before anything changes.
void AccountCommands::CheckClusterGiven(Store &store) const {
    if (data_.cluster_redis)
        return;
    std::optional<std::string> redis = store.Setting(kClusterSetting);
    if (redis && !redis->empty())
        throw std::runtime_error("the nodes of a cluster (Redis " + LogText(*redis) +
                                 ") serve this store: give --cluster (or the settings file's cluster) so that the "
                                 "member's sessions end on whatever node they are");
}

int AccountCommands::Add(const std::string &name) {
    CheckName(name);
    auto store = OpenAsOwner();
    if (store->FindAccount(name))
        throw std::runtime_error("the screen name \"" + name + "\" is taken");
    std::string password = ReadPassword();
    if (store->AddAccount(name, HashPassword(password)) == Store::AddResult::taken)
        throw std::runtime_error("the screen name \"" + name + "\" is taken");
    std::cout << "added " << name << "\n";
    return 0;
}

int AccountCommands::Passwd(const std::string &name) {
    CheckEditable(name);
    auto store = OpenAsOwner();
    CheckClusterGiven(*store);
    if (!store->FindAccount(name))
        throw std::runtime_error("there is no account \"" + name + "\"");
    std::string password = ReadPassword();
    store->SetPasswordHash(name, HashPassword(password));
    const std::string registered = store->FindAccount(name)->name;
    std::cout << "changed the password of " << registered << "\n";
    return EndRunningSessions(registered);
}

int AccountCommands::Remove(const std::string &name) {
    CheckEditable(name);
    auto store = OpenAsOwner();
    CheckClusterGiven(*store);
    std::optional<Account> account = store->FindAccount(name);
    if (!account || !store->RemoveAccount(name))
        throw std::runtime_error("there is no account \"" + name + "\"");
    std::cout << "removed " << account->name << "\n";
    return EndRunningSessions(account->name);
}

// A suspended member keeps everything but may not sign on; suspending ends
// the sessions already open, so that it takes effect at once.
int AccountCommands::Suspend(const std::string &name, bool suspended) {
    CheckEditable(name);
    auto store = OpenAsOwner();
    if (suspended)
        CheckClusterGiven(*store);
    std::optional<Account> account = store->FindAccount(name);
    if (!account || !store->SetSuspended(name, suspended))
        throw std::runtime_error("there is no account \"" + name + "\"");
    std::cout << (suspended ? "suspended " : "unsuspended ") << account->name << "\n";
    return suspended ? EndRunningSessions(account->name) : 0;
}

int AccountCommands::List() {
    auto store = OpenAsOwner();
    for (const Account &a : store->Accounts())
        std::cout << a.name << (NormalName(a.name) == NormalName(kBotName) ? "  (built in)" : "")
                  << (a.suspended ? "  (suspended)" : "") << "\n";
    return 0;
}

// Lines NAME:PASSWORD; blank lines and lines starting with # are skipped.
// Every good line is imported; each bad one is reported and makes the exit
// code non-zero.
int AccountCommands::Import(const std::string &file) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    auto store = OpenAsOwner();
    struct Entry {
        int line;
        std::string name, password;
    };
    std::vector<Entry> entries;
    bool failed = false;
    std::string text;
    for (int line = 1; std::getline(in, text); line++) {
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.empty() || text[0] == '#')
            continue;
        auto colon = text.find(':');
        std::string name = text.substr(0, colon);
        std::string password = colon == std::string::npos ? "" : text.substr(colon + 1);
        std::string problem;
        if (!IsValidScreenName(name))
            problem = "not a valid screen name";
        else if (!IsValidPassword(password))
            problem = password.empty() ? "empty password"
                                       : "password longer than " + std::to_string(kPasswordMax) + " bytes";
        else if (store->FindAccount(name))
            problem = "screen name taken";
        else
            for (const Entry &e : entries)
                if (NormalName(e.name) == NormalName(name))
                    problem = "screen name given twice";
        if (!problem.empty()) {
            std::cerr << file << ":" << line << ": " << problem << " (" << name << ")\n";
            failed = true;
            continue;
        }
        entries.push_back({line, name, password});
    }
    // Hashing is the slow part: spread it over the machine's cores.
    std::vector<std::string> hashes(entries.size());
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::future<void>> running;
    for (unsigned w = 0; w < workers; w++)
        running.push_back(std::async(std::launch::async, [&, w] {
            for (std::size_t i = w; i < entries.size(); i += workers)
                hashes[i] = HashPassword(entries[i].password);
        }));
    for (auto &r : running)
        r.get();
    Store::Transaction t(*store);
    for (std::size_t i = 0; i < entries.size(); i++)
        store->AddAccount(entries[i].name, hashes[i]);
    t.Commit();
    std::cout << "imported " << entries.size() << " account(s)\n";
    return failed ? 1 : 0;
}

// From the running service's control channel.
int AccountCommands::Sessions() {
    std::optional<std::vector<std::string>> lines = AskService(data_.dir, "sessions");
    if (!lines)
        throw std::runtime_error("no service is running on " + data_.dir.string());
    for (const std::string &line : *lines) {
        auto tab = line.find('\t'), second = line.find('\t', tab + 1);
        if (tab == std::string::npos || second == std::string::npos)
            continue;
        std::time_t since = std::stoll(line.substr(tab + 1, second - tab - 1));
        std::tm tm{};
        localtime_r(&since, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        std::cout << line.substr(0, tab) << "  since " << stamp << "  from " << line.substr(second + 1) << "\n";
    }
    std::cout << lines->size() << (lines->size() == 1 ? " session\n" : " sessions\n");
    return 0;
}

// Into a new store only: the built-in accounts it was given at its first
// start are replaced by the source's.
int StoreCopy(const std::string &from, const std::string &to) {
    if (StoreUrl source_url = ParseStoreUrl(from);
        source_url.kind == StoreUrl::Kind::sqlite && !std::filesystem::exists(source_url.sqlite_file))
        throw std::runtime_error("there is no store at " + from);
    auto source = OpenStore(std::string_view(from), kCommandBusyTimeout);
    auto target = OpenStore(std::string_view(to), kCommandBusyTimeout);
    CopyCounts n = CopyStore(*source, *target, {std::string(kBotName), settings::demo_screen_name});
    std::cout << "copied " << n.accounts << " accounts, " << n.buddies << " buddies, " << n.mails << " mails, "
              << n.settings << " settings\n";
    return 0;
}

}  // namespace bwl
