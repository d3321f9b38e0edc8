// bwl-service: the service behind the desktop client.
//   bwl-service serve [--data DIR] [--store URL] [--listen ADDR] [--auth-port N] [--bos-port N] [--host NAME] [--demo]
//                     [--http-port N] [--https-port N] [--advertise HOST] [--keepalive SECONDS]
//                     [--tls-cert FILE --tls-key FILE] [--cluster redis://HOST:PORT --node NAME] ...
//   bwl-service account add|passwd|remove NAME [--data DIR]   (password: one line on standard input)
//   bwl-service account suspend|unsuspend NAME [--data DIR]
//   bwl-service account list [--data DIR]
//   bwl-service account import FILE [--data DIR]              (lines NAME:PASSWORD)
//   bwl-service store copy --from URL --to URL                 (into a store without members)
//   bwl-service sessions [--data DIR]                         (asks the running service)
// Every command that opens the store takes --store URL: sqlite:PATH or a
// postgresql:// URI (default: sqlite:DIR/service.db).
// Every command takes --config FILE (default /etc/bwl-service/bwl-service.conf
// when it exists; '' for none).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <CLI/CLI.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "build_settings.h"
#include "net/admission.h"
#include "cluster/cluster.h"
#include "cluster/shared_state.h"
#include "app/config_file.h"
#include "app/control_channel.h"
#include "app/data_dir_lock.h"
#include "core/hub.h"
#include "base/log_text.h"
#include "metrics/metrics.h"
#include "metrics/metrics_listener.h"
#include "base/names.h"
#include "oscar/oscar_server.h"
#include "net/queue_budget.h"
#include "core/passwords.h"
#include "app/secret_file.h"
#include "core/services.h"
#include "store/store.h"
#include "store/store_workers.h"
#include "store/store_copy.h"
#include "app/systemd_notify.h"
#include "web/web_site.h"

namespace asio = boost::asio;
using namespace bwl;

namespace {

constexpr const char *kDatabaseFile = "service.db";
constexpr const char *kConfigFile = "/etc/bwl-service/bwl-service.conf";

std::filesystem::path DefaultDataDir() {
    if (geteuid() == 0)
        return "/var/lib/bwl-service";
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::filesystem::path(xdg) / "bwl-service";
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local/share/bwl-service";
    return "bwl-service-data";
}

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

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The built-in bot's name is always taken, so that nobody else can register
// it; no password opens it.
void ReserveBuiltIns(Store &store) {
    if (!store.FindAccount(kBotName))
        store.AddAccount(kBotName, "!");
}

void MakeDataDir(const std::filesystem::path &dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

// The account commands run beside a service that writes: they wait a few
// seconds for its lock, where the service itself gives up at once.
constexpr std::chrono::seconds kCommandBusyTimeout{5};

// `serve`'s longest wait for its PostgreSQL server, per connection attempt to
// a host and per statement: a sign-on is answered well within a client's
// patience, as unavailable, when the server hangs. The account commands,
// `store copy` and migrations wait as long as the server takes.
constexpr std::chrono::seconds kServeStoreWaitLimit{3};
// How often the connection that holds the claim on the database is probed
// when it has nothing else to do.
constexpr std::chrono::seconds kClaimProbe{2};
// `serve` stops with this status when another service serves its database,
// at its start or later (the claim taken by another while this one was
// disconnected); the packaged unit does not restart it into that conflict.
constexpr int kExitAnotherService = 4;

// --store: the store's URL; empty for the data directory's own SQLite file.
std::string store_url_option;
// --cluster: the Redis of the nodes that make one service; empty for a service of one.
std::string cluster_url_option;
// --cluster-password-file: a file whose first line is the Redis password, so
// that the password is on no command line and in no settings file.
std::string cluster_password_file_option;
// The cluster's Redis, with its password: read once, before an account
// command gives up root (the password file may be root's alone).
std::optional<RedisAddress> cluster_address;

// The store's setting that tells the account commands a cluster shares the
// store: the nodes' Redis (never its password), or empty.
constexpr const char *kClusterSetting = "cluster-redis";

// An account command that changed the store but could not tell the running
// service (or the cluster) to end the member's sessions.
constexpr int kExitServiceNotTold = 3;

std::optional<RedisAddress> ReadClusterAddress() {
    if (cluster_url_option.empty()) {
        if (!cluster_password_file_option.empty())
            throw Failure("--cluster-password-file goes with --cluster");
        return std::nullopt;
    }
    auto address = RedisAddress::Parse(cluster_url_option);
    if (!address)
        throw Failure("--cluster takes redis://HOST[:PORT], not \"" + LogText(cluster_url_option) + "\"");
    if (!cluster_password_file_option.empty()) {
        if (!address->password.empty())
            throw Failure("the Redis password is given twice: in --cluster and in --cluster-password-file");
        address->password = ReadPasswordFile(cluster_password_file_option);
    }
    return address;
}

// An account command that root runs on a data directory of another user's
// (the packaged service's) goes on as that user: a database or journal made by
// root would be one the service cannot write.
void BecomeOwnerOf(const std::filesystem::path &dir) {
    if (geteuid() != 0)
        return;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0)
        throw Failure("cannot look at " + dir.string() + ": " + std::strerror(errno));
    if (st.st_uid == 0)
        return;
    gid_t gid = st.st_gid;
    std::string home;
    if (const passwd *pw = getpwuid(st.st_uid)) {
        gid = pw->pw_gid;
        home = pw->pw_dir;
    }
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(st.st_uid) != 0)
        throw Failure("cannot run as the owner (uid " + std::to_string(st.st_uid) + ") of " + dir.string() + ": " +
                      std::strerror(errno) + "; run the command as that user");
    // libpq reads the password file in $HOME: the service's, as the service does.
    if (!home.empty())
        setenv("HOME", home.c_str(), 1);
}

std::unique_ptr<Store> OpenStore(const std::filesystem::path &dir,
                                 std::chrono::milliseconds busy_timeout = kCommandBusyTimeout,
                                 std::chrono::milliseconds wait_limit = {}) {
    std::string url = store_url_option;
    if (url.empty()) {
        if (!std::filesystem::is_directory(dir))
            throw Failure("the data directory " + dir.string() + " does not exist (bwl-service serve creates it)");
        url = "sqlite:" + (dir / kDatabaseFile).string();
    }
    auto store = bwl::OpenStore(std::string_view(url), busy_timeout, wait_limit);
    ReserveBuiltIns(*store);
    return store;
}

// Into a new store only: the built-in accounts it was given at its first
// start are replaced by the source's.
int StoreCopy(const std::string &from, const std::string &to) {
    if (from.rfind("sqlite:", 0) == 0 && !std::filesystem::exists(from.substr(7)))
        throw Failure("there is no store at " + from);
    auto source = bwl::OpenStore(std::string_view(from), kCommandBusyTimeout);
    auto target = bwl::OpenStore(std::string_view(to), kCommandBusyTimeout);
    CopyCounts n = CopyStore(*source, *target, {std::string(kBotName), settings::demo_screen_name});
    std::cout << "copied " << n.accounts << " accounts, " << n.buddies << " buddies, " << n.mails << " mails, "
              << n.settings << " settings\n";
    return 0;
}

// The account commands' store, opened as the data directory's owner.
std::unique_ptr<Store> OpenAccountStore(const std::filesystem::path &dir) {
    if (std::filesystem::is_directory(dir))
        BecomeOwnerOf(dir);
    return OpenStore(dir);
}

// A running service ends the member's sessions at once; without one there are none.
// In a cluster every node is told through Redis, whichever node holds them.
// Returns the command's exit status: a change the service did not hear of
// has a status of its own, so that a script can tell it from a failure that
// changed nothing.
int EndRunningSessions(const std::filesystem::path &dir, const std::string &name) {
    if (cluster_address) {
        std::string why;
        if (!TellClusterAccountChanged(*cluster_address, name, why)) {
            std::cerr << "bwl-service: the account changed, but the cluster at " << cluster_address->Shown()
                      << " could not be told to end " << name << "'s sessions (" << why
                      << "): the member may still be signed on\n";
            return kExitServiceNotTold;
        }
        std::cout << "ended " << name << "'s sessions on every node of the cluster\n";
        return 0;
    }
    try {
        if (TellService(dir, "end-sessions " + name))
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
void CheckClusterGiven(Store &store) {
    if (cluster_address)
        return;
    std::optional<std::string> redis = store.Setting(kClusterSetting);
    if (redis && !redis->empty())
        throw Failure("the nodes of a cluster (Redis " + LogText(*redis) +
                      ") serve this store: give --cluster (or the settings file's cluster) so that the member's "
                      "sessions end on whatever node they are");
}

std::string ReadPassword() {
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        throw Failure("the password is empty (give it as one line on standard input)");
    if (password.size() > kPasswordMax)
        throw Failure("the password is longer than " + std::to_string(kPasswordMax) + " bytes");
    return password;
}

void CheckName(const std::string &name) {
    if (!IsValidScreenName(name))
        throw Failure("\"" + name + "\" is not a valid screen name: 3 to 16 characters, letters, digits and "
                      "single spaces, starting with a letter");
}

void CheckEditable(const std::string &name) {
    if (NormalName(name) == NormalName(kBotName))
        throw Failure(std::string(kBotName) + " is built in and cannot be changed");
}

int AccountAdd(const std::filesystem::path &dir, const std::string &name) {
    CheckName(name);
    auto store = OpenAccountStore(dir);
    if (store->FindAccount(name))
        throw Failure("the screen name \"" + name + "\" is taken");
    std::string password = ReadPassword();
    if (store->AddAccount(name, HashPassword(password)) == Store::AddResult::taken)
        throw Failure("the screen name \"" + name + "\" is taken");
    std::cout << "added " << name << "\n";
    return 0;
}

int AccountPasswd(const std::filesystem::path &dir, const std::string &name) {
    CheckEditable(name);
    auto store = OpenAccountStore(dir);
    CheckClusterGiven(*store);
    if (!store->FindAccount(name))
        throw Failure("there is no account \"" + name + "\"");
    std::string password = ReadPassword();
    store->SetPasswordHash(name, HashPassword(password));
    const std::string registered = store->FindAccount(name)->name;
    std::cout << "changed the password of " << registered << "\n";
    return EndRunningSessions(dir, registered);
}

int AccountRemove(const std::filesystem::path &dir, const std::string &name) {
    CheckEditable(name);
    auto store = OpenAccountStore(dir);
    CheckClusterGiven(*store);
    std::optional<Account> account = store->FindAccount(name);
    if (!account || !store->RemoveAccount(name))
        throw Failure("there is no account \"" + name + "\"");
    std::cout << "removed " << account->name << "\n";
    return EndRunningSessions(dir, account->name);
}

// A suspended member keeps everything but may not sign on; suspending ends
// the sessions already open, so that it takes effect at once.
int AccountSuspend(const std::filesystem::path &dir, const std::string &name, bool suspended) {
    CheckEditable(name);
    auto store = OpenAccountStore(dir);
    if (suspended)
        CheckClusterGiven(*store);
    std::optional<Account> account = store->FindAccount(name);
    if (!account || !store->SetSuspended(name, suspended))
        throw Failure("there is no account \"" + name + "\"");
    std::cout << (suspended ? "suspended " : "unsuspended ") << account->name << "\n";
    return suspended ? EndRunningSessions(dir, account->name) : 0;
}

int AccountList(const std::filesystem::path &dir) {
    auto store = OpenAccountStore(dir);
    for (const Account &a : store->Accounts())
        std::cout << a.name << (NormalName(a.name) == NormalName(kBotName) ? "  (built in)" : "")
                  << (a.suspended ? "  (suspended)" : "") << "\n";
    return 0;
}

// Lines NAME:PASSWORD; blank lines and lines starting with # are skipped.
// Every good line is imported; each bad one is reported and makes the exit
// code non-zero.
int AccountImport(const std::filesystem::path &dir, const std::string &file) {
    std::ifstream in(file);
    if (!in)
        throw Failure("cannot read " + file);
    auto store = OpenAccountStore(dir);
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

// Who is signed on to the service running on `dir`, from its control channel.
int Sessions(const std::filesystem::path &dir) {
    std::optional<std::vector<std::string>> lines = AskService(dir, "sessions");
    if (!lines)
        throw Failure("no service is running on " + dir.string());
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

asio::ip::address ResolveV4(asio::io_context &io, const std::string &host, const char *what) {
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(asio::ip::tcp::v4(), host, "", ec);
    if (ec || results.empty())
        throw Failure(std::string("cannot resolve the ") + what + " address \"" + host + "\" to IPv4");
    return results.begin()->endpoint().address();
}

struct ServeOptions {
    std::filesystem::path data;
    std::string listen = "127.0.0.1";
    std::uint16_t auth_port = 5190, bos_port = 5191, http_port = 80, https_port = 443;
    bool http_given = false, https_given = false;
    std::string advertise;
    unsigned keepalive = 60;
    unsigned idle_keepalives = 3;
    std::string tls_cert, tls_key;
    std::size_t max_pending_per_address = 20;
    std::size_t max_web_per_address = 50;
    std::size_t max_connections = 0;  // 0: from the descriptor limit
    std::size_t mailbox_max = 1000;
    std::size_t queue_budget = 0;  // 0: a quarter of the memory the process may use
    double message_rate = 5;
    std::string signup = "open";
    std::string host = settings::service_host;
    bool demo = false;
    std::string metrics;  // ADDR:PORT, or empty for none
    std::string node;     // the name of this node in a cluster
};

// Descriptors kept back from connections: the store, its journal, the
// listeners, the control socket, TLS files and the like.
constexpr rlim_t kDescriptorHeadroom = 64;
// Connections to a PostgreSQL store, each with a thread of its own.
constexpr int kPostgresConnections = 4;

// Raises the soft descriptor limit to the hard one and returns how many
// connections fit well inside it.
std::size_t ConnectionsThatFit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1000;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
    return usable > 2 * kDescriptorHeadroom ? static_cast<std::size_t>(usable - kDescriptorHeadroom)
                                            : static_cast<std::size_t>(usable / 2);
}

int Serve(const ServeOptions &o) {
    std::signal(SIGPIPE, SIG_IGN);
    MakeDataDir(o.data);
    DataDirLock lock(o.data);
    const std::optional<RedisAddress> &cluster_redis = cluster_address;
    if (cluster_redis && store_url_option.rfind("postgres", 0) != 0)
        throw Failure("--cluster needs a store that every node shares: --store postgresql://...");
    std::string node = o.node;
    if (cluster_redis && node.empty()) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        node = host;
    }
    if (cluster_redis && (node.empty() || node.size() > 64 ||
                          node.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
                              std::string::npos))
        throw Failure("--node takes a name of letters, digits, '-', '_' and '.', at most 64");
    auto store = OpenStore(o.data, Store::kBusyTimeout, kServeStoreWaitLimit);
    // The nodes of a cluster share the database by design; a service of
    // one keeps it to itself.
    if (!cluster_redis && !store->ClaimForService()) {
        std::cerr << "bwl-service: another bwl-service is serving this database\n";
        return kExitAnotherService;
    }
    // The account commands learn from the store whether they must tell a
    // cluster; the address only, never the password. A service of one that
    // follows a cluster on its store clears it.
    if (cluster_redis)
        store->SetSetting(kClusterSetting, cluster_redis->Shown());
    else if (std::optional<std::string> recorded = store->Setting(kClusterSetting); recorded && !recorded->empty())
        store->SetSetting(kClusterSetting, "");
    if (o.demo && !store->Setting("demo-account-created")) {
        // Once per data directory, so that an operator who removes it is not
        // given it back: the account the Sign-On form offers, whose password
        // the program itself shows.
        if (IsValidScreenName(settings::demo_screen_name) && IsValidPassword(settings::demo_password) &&
            !store->FindAccount(settings::demo_screen_name)) {
            store->AddAccount(settings::demo_screen_name, HashPassword(settings::demo_password));
            // Its first sign-on finds someone online to talk to.
            store->AddBuddy(settings::demo_screen_name, kBotName);
        }
        store->SetSetting("demo-account-created", "1");
    }

    // Before the io_context: connections still held by its handlers at the
    // end leave the budget as they go.
    QueueBudget queue_budget(o.queue_budget == 0 ? DefaultQueueBudget() : o.queue_budget);
    asio::io_context io(1);
    // Before any port is bound: a signal that comes as soon as a client could
    // connect is already ours (Asio keeps it until it is waited for).
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::signal_set reload_signal(io, SIGHUP);
    constexpr std::size_t kWorkers = 2;
    asio::thread_pool workers(kWorkers);
    auto schedule = [&io](std::chrono::milliseconds delay, std::function<void()> task) {
        auto timer = std::make_shared<asio::steady_timer>(io, delay);
        timer->async_wait([timer, task = std::move(task)](boost::system::error_code ec) {
            if (ec)
                return;
            try {
                task();
            } catch (const std::exception &e) {
                Log("a timed task failed: " + LogText(e.what()));
            }
        });
    };
    Metrics metrics;
    // The store's threads: one for a SQLite file (one writer at a time is all
    // it allows), a few for PostgreSQL, each with a connection of its own;
    // the first holds the claim on the database.
    std::vector<std::unique_ptr<Store>> stores;
    bool postgres = store_url_option.rfind("postgres", 0) == 0;
    stores.push_back(std::move(store));
    // The others need no built-in accounts checked again, only a connection.
    for (int i = 1; postgres && i < kPostgresConnections; i++)
        stores.push_back(bwl::OpenStore(std::string_view(store_url_option), Store::kBusyTimeout, kServeStoreWaitLimit));
    // Every job the running service gives the store is timed.
    Histogram &store_seconds = metrics.Registry().AddHistogram(
        "bwl_store_operation_seconds", "Store jobs by their duration on a store thread.",
        {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1});
    Counter &store_failures = metrics.Registry().AddCounter("bwl_store_failures_total", "Store jobs that failed.");
    // Set once everything it stops is there; it runs on the network thread.
    std::function<void(std::string_view)> claim_lost;
    StoreWorkers store_workers(
        io.get_executor(), std::move(stores), Log,
        [&](double seconds, bool failed) {
            store_seconds.Observe(seconds);
            if (failed)
                store_failures.Add();
        },
        cluster_redis ? std::chrono::milliseconds{0} : std::chrono::milliseconds{kClaimProbe},
        [&](std::string_view why) { claim_lost(why); });
    FlapCounters flap_counters;
    HubOptions hub_options;
    hub_options.metrics = &metrics;
    hub_options.mailbox_max = o.mailbox_max;
    hub_options.message_rate = o.message_rate;
    Hub hub(store_workers, schedule, Log, hub_options);
    Throttle throttle;
    Admission::Limits caps;
    caps.pending_per_address = o.max_pending_per_address;
    caps.web_per_address = o.max_web_per_address;
    std::size_t fit = ConnectionsThatFit();
    caps.total = o.max_connections == 0 ? fit : std::min(o.max_connections, fit);
    Admission admission(caps, Log);
    PasswordChecks checks(io.get_executor(), workers, kWorkers);
    std::unique_ptr<Cluster> cluster;
    // What the hub, the caps and the transport know already is read at each scrape.
    MetricRegistry &registry = metrics.Registry();
    registry.AddGauge("bwl_members_signed_on", "Members signed on now (the bot not counted).",
                      [&hub] { return static_cast<double>(hub.SessionCount()); });
    registry.AddGauge("bwl_connections_open", "Connections open now, by kind.",
                      [&admission] { return static_cast<double>(admission.Open(Admission::Kind::oscar)); },
                      {{"kind", "oscar"}});
    registry.AddGauge("bwl_connections_open", "Connections open now, by kind.",
                      [&admission] { return static_cast<double>(admission.Open(Admission::Kind::web)); },
                      {{"kind", "web"}});
    registry.AddCounterFunction("bwl_received_bytes_total", "Bytes received on OSCAR connections.",
                                [&flap_counters] { return static_cast<double>(flap_counters.bytes_in); });
    registry.AddCounterFunction("bwl_sent_bytes_total", "Bytes sent on OSCAR connections.",
                                [&flap_counters] { return static_cast<double>(flap_counters.bytes_out); });
    registry.AddCounterFunction("bwl_dropped_not_reading_total",
                                "OSCAR connections ended because their client stopped reading.",
                                [&flap_counters] { return static_cast<double>(flap_counters.not_reading); });
    registry.AddCounterFunction("bwl_malformed_frames_total", "OSCAR connections ended for a malformed frame.",
                                [&flap_counters] { return static_cast<double>(flap_counters.malformed); });
    registry.AddGauge("bwl_store_jobs_waiting", "Store jobs handed to the store threads and not yet begun.",
                      [&store_workers] { return static_cast<double>(store_workers.Waiting()); });
    registry.AddGauge("bwl_mail_waiting_for_store", "Accepted messages the store has not yet taken as mail.",
                      [&hub] { return static_cast<double>(hub.MailWaiting()); });
    registry.AddGauge("bwl_password_checks_waiting", "Password checks waiting for their turn.",
                      [&checks] { return static_cast<double>(checks.Waiting()); });
    registry.AddGauge("bwl_password_checks_running", "Password checks under way.",
                      [&checks] { return static_cast<double>(checks.Running()); });
    Histogram &check_seconds = registry.AddHistogram(
        "bwl_password_check_seconds", "Password checks by the time from request to answer, waiting included.",
        {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
    checks.on_checked = [&check_seconds](double seconds) { check_seconds.Observe(seconds); };

    OscarOptions oscar;
    oscar.listen = ResolveV4(io, o.listen, "listen");
    oscar.auth_port = o.auth_port;
    oscar.bos_port = o.bos_port;
    if (!o.advertise.empty()) {
        ResolveV4(io, o.advertise, "advertised");
        oscar.advertise = o.advertise;
    }
    if (cluster_redis) {
        // Clients of every node are sent here by this address.
        std::string bos_host = o.advertise.empty() ? oscar.listen.to_string() : o.advertise;
        if (oscar.listen.is_unspecified() && o.advertise.empty())
            throw Failure("a node listening on every address needs --advertise: the BOS host handed to clients");
        ClusterOptions cluster_options;
        cluster_options.redis = *cluster_redis;
        cluster_options.node = node;
        cluster_options.bos = bos_host + ":" + std::to_string(o.bos_port);
        cluster = std::make_unique<Cluster>(io.get_executor(), cluster_options, hub, Log);
        hub.SetElsewhere(cluster.get());
        registry.AddGauge("bwl_cluster_members_elsewhere", "Members online on the other nodes of the cluster.",
                          [&cluster] { return static_cast<double>(cluster->RemoteCount()); });
        registry.AddGauge("bwl_cluster_messages_unacknowledged",
                          "Messages handed to other nodes and not yet acknowledged.",
                          [&cluster] { return static_cast<double>(cluster->AwaitingAck()); });
    }
    std::unique_ptr<OtherNodesSet> other_nodes = OtherNodesFor(cluster.get());
    SignOnGate gate(throttle, other_nodes->Get().tries);
    Services services{io, workers, store_workers, hub, gate, checks, admission, metrics, o.data, Log,
                      other_nodes->Get()};
    oscar.flap.keepalive = std::chrono::seconds(o.keepalive);
    oscar.flap.idle_keepalives = static_cast<int>(o.idle_keepalives);
    oscar.flap.counters = &flap_counters;
    oscar.flap.budget = &queue_budget;
    registry.AddGauge("bwl_queued_bytes", "Bytes the OSCAR connections' outgoing queues hold in memory, in all.",
                      [&queue_budget] { return static_cast<double>(queue_budget.Held()); });
    registry.AddGauge("bwl_queue_budget_bytes", "What the OSCAR connections' outgoing queues may hold in all.",
                      [&queue_budget] { return static_cast<double>(queue_budget.Limit()); });
    registry.AddCounterFunction("bwl_dropped_over_budget_total",
                                "OSCAR connections ended because the queues together went over their budget.",
                                [&queue_budget] { return static_cast<double>(queue_budget.Dropped()); });
    oscar.signin_url = "http://" + o.host +
                       (o.http_port == 80 || o.http_port == 0 ? "" : ":" + std::to_string(o.http_port)) + "/lite/signin";

    web::WebOptions web_options;
    web_options.listen = oscar.listen.to_string();
    web_options.mailbox_max = o.mailbox_max;
    web_options.signups_open = o.signup == "open";
    web_options.host = o.host;
    web_options.http_port = o.http_port;
    web_options.https_port = o.https_port;
    web_options.http_port_given = o.http_given;
    web_options.https_port_given = o.https_given;
    if (!o.tls_cert.empty())
        web_options.tls_cert = o.tls_cert;
    if (!o.tls_key.empty())
        web_options.tls_key = o.tls_key;

    std::unique_ptr<OscarServer> server;
    std::unique_ptr<web::WebSite> site;
    // `account remove`, `account passwd` and `account suspend` in another
    // process: the member's sessions end at once, so nobody goes on under a
    // password that changed, an account that is gone or a suspension.
    auto account_changed = [&](std::string_view name) {
        if (server)
            server->RevokeCookies(name);
        if (hub.EndMember(name, EndReason::account_changed))
            Log("ended the session of " + LogText(name) + ": account changed");
        if (site)
            site->EndMember(name);
    };
    // In a cluster the other nodes are told too (each then acts as above).
    ControlChannel control(
        io, o.data,
        [&](std::string_view name) {
            if (cluster)
                cluster->AccountChanged(name);
            else
                account_changed(name);
        },
        Log);
    if (cluster) {
        cluster->on_account_changed = account_changed;
        cluster->Start();
    }
    // `bwl-service sessions` in another process.
    control.OnSessions([&] {
        std::vector<std::string> lines;
        for (const SessionInfo &session : hub.Sessions()) {
            auto since = std::chrono::duration_cast<std::chrono::seconds>(session.since.time_since_epoch());
            lines.push_back(session.name + "\t" + std::to_string(since.count()) + "\t" + session.address);
        }
        return lines;
    });
    std::unique_ptr<MetricsListener> metrics_listener;
    try {
        // The sign-on port last: a client that reaches it finds the rest bound.
        site = std::make_unique<web::WebSite>(services, web_options);
        if (!o.metrics.empty()) {
            auto colon = o.metrics.rfind(':');
            asio::ip::tcp::endpoint at(ResolveV4(io, o.metrics.substr(0, colon), "metrics"),
                                       static_cast<std::uint16_t>(std::stoi(o.metrics.substr(colon + 1))));
            metrics_listener = std::make_unique<MetricsListener>(io, at, [&metrics] { return metrics.Render(); }, Log);
            Log("metrics on http://" + at.address().to_string() + ":" + std::to_string(metrics_listener->Port()) +
                "/metrics");
        }
        server = std::make_unique<OscarServer>(services, oscar);
    } catch (const std::exception &e) {
        throw Failure(e.what());
    }
    Log("serving sign-on on " + oscar.listen.to_string() + ":" + std::to_string(o.auth_port) + ", BOS on port " +
        std::to_string(o.bos_port) + ", data in " + o.data.string() + "; at most " + std::to_string(caps.total) +
        " connections, " + std::to_string(caps.pending_per_address) + " not signed on per address");

    // Under systemd (Type=notify): every listener is bound, the service is up.
    NotifyReady();

    // SIGHUP (systemctl reload): the HTTPS certificate and key are read again;
    // every connection stays.
    std::function<void()> wait_reload = [&] {
        reload_signal.async_wait([&](boost::system::error_code ec, int) {
            if (ec)
                return;
            Log("reloading on SIGHUP");
            NotifyReloading();
            site->ReloadTls();
            NotifyReady();
            wait_reload();
        });
    };
    wait_reload();

    // A signal ends every session with a channel-4 frame, waits briefly for
    // the frames to go out, and stops.
    asio::steady_timer drain(io);
    // The wait covers the mail that the ended sessions owe, too: it is
    // written before the service stops, unless the store cannot take it.
    std::function<void(int)> wait_drained = [&](int rounds) {
        if ((server->OpenConnections() == 0 && hub.MailWaiting() == 0) || rounds == 0) {
            if (hub.MailWaiting() > 0)
                Log("stopping with " + std::to_string(hub.MailWaiting()) +
                    " accepted message(s) the store did not take: they are lost");
            io.stop();
            return;
        }
        drain.expires_after(std::chrono::milliseconds(50));
        drain.async_wait([&, rounds](boost::system::error_code) { wait_drained(rounds - 1); });
    };
    int exit_status = 0;
    bool stopping = false;
    auto stop_serving = [&](const std::string &why) {
        if (stopping)
            return;
        stopping = true;
        Log(why);
        NotifyStopping();
        signals.cancel();
        reload_signal.cancel();
        control.Close();
        site->Close();
        if (metrics_listener)
            metrics_listener->Close();
        if (cluster)
            cluster->Leave();
        server->Shutdown();
        wait_drained(100);
    };
    signals.async_wait([&](boost::system::error_code ec, int signal) {
        if (ec)
            return;
        stop_serving(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    });
    // Two services on one database would each sign the same member on: the
    // one that lost the claim stops at once.
    claim_lost = [&](std::string_view why) {
        if (stopping)
            return;
        exit_status = kExitAnotherService;
        stop_serving("lost the claim on the database: " + LogText(why) + "; stopping with exit status " +
                     std::to_string(kExitAnotherService));
    };
    // Whatever a handler throws is logged and the service goes on: no fault
    // of one request ends everybody's sessions.
    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception &e) {
            Log("a handler failed: " + LogText(e.what()));
        }
    }
    if (cluster)
        cluster->Stop();
    workers.join();
    // Whatever the store threads had not begun is dropped with its answer.
    store_workers.Stop();
    Log("stopped");
    return exit_status;
}

// A number option's value must be a number: CLI11 reads "nan" and "inf" as
// doubles, and NaN passes every range check (each comparison is false).
const CLI::Validator kFinite(
    [](std::string &value) -> std::string {
        char *end = nullptr;
        double number = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || !std::isfinite(number))
            return "a number, not \"" + value + "\"";
        return "";
    },
    "NUMBER");

// Hands CLI11 the values that ReadConfigFile read, so that serve and the
// account commands see one reading of the file (CLI11's own reader differs:
// it cuts a value at a "#" and knows no "[ serve ]").
class SettingsFormatter : public CLI::Config {
public:
    explicit SettingsFormatter(const ConfigValues *values) : values_(values) {}
    std::string to_config(const CLI::App *, bool, bool, std::string) const override { return {}; }
    std::vector<CLI::ConfigItem> from_config(std::istream &) const override {
        std::vector<CLI::ConfigItem> items;
        if (values_ == nullptr)
            return items;
        for (const auto &[section, keys] : *values_)
            for (const auto &[key, value] : keys) {
                CLI::ConfigItem &item = items.emplace_back();
                item.parents = {section};
                item.name = key;
                item.inputs = {value};
            }
        return items;
    }

private:
    const ConfigValues *values_;
};

// Every command and option. Built twice: once for the command line, and once
// per line of the settings file to check that line's value the way the
// command line would.
struct CommandLine {
    CLI::App app{"bwl-service: sign-on, BOS, mail and web site of the Brightwaveline service"};
    ServeOptions serve;
    std::string data;
    std::string name, file;
    std::string config;
    std::string copy_from, copy_to;
    CLI::App *serve_cmd = nullptr, *add = nullptr, *passwd = nullptr, *remove = nullptr, *suspend = nullptr,
             *unsuspend = nullptr, *list = nullptr, *import = nullptr, *sessions = nullptr, *copy = nullptr;
    CLI::Option *http = nullptr, *https = nullptr;
    std::vector<CLI::Option *> account_data;  // each account command's --data

    // `settings`: what the settings file holds, read before the parse.
    explicit CommandLine(const std::string &default_config, const ConfigValues *settings = nullptr) {
        app.require_subcommand(1);
        // `serve --config FILE` and `account add NAME --config FILE`: the
        // subcommands hand --config to the top, which reads the file once.
        app.fallthrough();
        app.set_config("--config", default_config,
                       "settings file, its [serve] section holding serve's options; '' reads none (default " +
                           std::string(kConfigFile) + " when it exists)");
        app.allow_config_extras(CLI::config_extras_mode::error);
        app.config_formatter(std::make_shared<SettingsFormatter>(settings));
        std::string data_help = "data directory (default " + DefaultDataDir().string() + ")";

        serve.data = DefaultDataDir();
        data = serve.data.string();
        serve_cmd = app.add_subcommand("serve", "run the service in the foreground");
        serve_cmd->add_option("--data", data, data_help);
        std::string store_help = "the store: sqlite:PATH or postgresql://... (default sqlite:DIR/service.db)";
        serve_cmd->add_option("--store", store_url_option, store_help);
        serve_cmd->add_option("--listen", serve.listen, "IPv4 address or name to listen on")->capture_default_str();
        serve_cmd->add_option("--auth-port", serve.auth_port, "sign-on port")->capture_default_str()->check(kFinite)->check(CLI::Range(1, 65535));
        serve_cmd->add_option("--bos-port", serve.bos_port, "BOS port")->capture_default_str()->check(kFinite)->check(CLI::Range(1, 65535));
        http = serve_cmd->add_option("--http-port", serve.http_port, "web site over HTTP (0: none)")
                   ->capture_default_str()->check(kFinite)->check(CLI::Range(0, 65535));
        https = serve_cmd->add_option("--https-port", serve.https_port, "web site over HTTPS (0: none)")
                    ->capture_default_str()->check(kFinite)->check(CLI::Range(0, 65535));
        serve_cmd->add_option("--advertise", serve.advertise,
                              "BOS host handed to clients (default: the address each client reached)");
        serve_cmd->add_option("--keepalive", serve.keepalive, "seconds between keep-alive frames")
            ->capture_default_str()->check(kFinite)->check(CLI::Range(1, 86400));
        serve_cmd->add_option("--idle-keepalives", serve.idle_keepalives,
                              "end a session that has sent nothing for this many keep-alive intervals (0: never)")
            ->capture_default_str()->check(kFinite)->check(CLI::Range(0, 1000));
        serve_cmd->add_option("--max-pending-per-address", serve.max_pending_per_address,
                              "connections from one address that have not signed on")
            ->capture_default_str()->check(kFinite)->check(CLI::Range(1, 1000000));
        serve_cmd->add_option("--max-web-per-address", serve.max_web_per_address, "web connections from one address")
            ->capture_default_str()->check(kFinite)->check(CLI::Range(1, 1000000));
        serve_cmd->add_option("--max-connections", serve.max_connections,
                              "connections in all (0: as many as the descriptor limit allows, less a reserve)")
            ->capture_default_str()->check(kFinite)->check(CLI::Range(0, 10000000));
        serve_cmd->add_option("--mailbox-max", serve.mailbox_max,
                              "mails a mailbox holds before messages to its offline owner are refused (0: no cap)")
            ->capture_default_str()->check(kFinite)->check(CLI::Range(0, 100000000));
        serve_cmd->add_option("--queue-budget", serve.queue_budget,
                              "bytes the outgoing queues of all connections may hold together; beyond it the "
                              "connections holding the most are dropped, their messages kept as mail (0: a quarter "
                              "of the memory the process may use)")
            ->capture_default_str()->check(kFinite)->check(CLI::Range(std::size_t{0}, std::size_t{1} << 50));
        serve_cmd->add_option("--message-rate", serve.message_rate,
                              "instant messages a second per sender after a burst of 30 (0: no limit)")
            ->capture_default_str()->check(kFinite)->check(CLI::Range(0.0, 1e6));
        serve_cmd->add_option("--signup", serve.signup, "whether visitors may make accounts on the web site")
            ->capture_default_str()->check(CLI::IsMember({"open", "closed"}));
        serve_cmd->add_option("--host", serve.host,
                              "the service's public name: the web pages' host, the mail domain, the sign-in "
                              "page's address and the self-signed certificate's name")
            ->capture_default_str()
            ->check(CLI::Validator(
                [](std::string &host) -> std::string {
                    // It goes into links, mail addresses and a certificate as it is.
                    bool ok = !host.empty() && host.size() <= 253 && host.front() != '-' && host.front() != '.';
                    for (char c : host)
                        ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
                    return ok ? "" : "a host name has letters, digits, dots and hyphens";
                },
                "NAME"));
        serve_cmd->add_flag("--demo", serve.demo,
                            "make the demo account " + std::string(settings::demo_screen_name) +
                                " with its published password at the data directory's first start with this flag");
        serve_cmd->add_option("--metrics", serve.metrics,
                              "serve /metrics for Prometheus on ADDR:PORT, e.g. 127.0.0.1:9464 (default: none)")
            ->check(CLI::Validator(
                [](std::string &at) -> std::string {
                    auto colon = at.rfind(':');
                    if (colon == std::string::npos || colon == 0)
                        return "ADDR:PORT, e.g. 127.0.0.1:9464";
                    std::string port = at.substr(colon + 1);
                    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                        std::stoi(port) > 65535)
                        return "the port after \":\" is a number from 0 to 65535";
                    return "";
                },
                "ADDR:PORT"));
        serve_cmd->add_option("--cluster", cluster_url_option,
                              "join the nodes that share this Redis (redis://HOST[:PORT]) as one service; "
                              "needs a PostgreSQL store (default: a service of one)");
        std::string password_file_help = "a file whose first line is the password of the cluster's Redis";
        serve_cmd->add_option("--cluster-password-file", cluster_password_file_option, password_file_help);
        serve_cmd->add_option("--node", serve.node, "this node's name in the cluster (default: the host name)");
        auto *cert = serve_cmd->add_option("--tls-cert", serve.tls_cert, "certificate for HTTPS (PEM)");
        auto *key = serve_cmd->add_option("--tls-key", serve.tls_key, "private key for HTTPS (PEM)");
        cert->needs(key);
        key->needs(cert);

        auto *account = app.add_subcommand("account", "manage accounts (the data directory: --data, or the "
                                                      "settings file's [serve] data)");
        account->require_subcommand(1);
        auto add_data = [&](CLI::App *cmd) {
            account_data.push_back(cmd->add_option("--data", data, data_help));
            cmd->add_option("--store", store_url_option, store_help);
            cmd->add_option("--cluster", cluster_url_option,
                            "the cluster's Redis: a changed account's sessions end on whatever node they are");
            cmd->add_option("--cluster-password-file", cluster_password_file_option, password_file_help);
        };
        add = account->add_subcommand("add", "add an account; the password is read from standard input");
        add->add_option("NAME", name, "screen name")->required();
        add_data(add);
        passwd = account->add_subcommand("passwd", "change a password, read from standard input");
        passwd->add_option("NAME", name, "screen name")->required();
        add_data(passwd);
        remove = account->add_subcommand("remove", "remove an account with its buddy list and mail");
        remove->add_option("NAME", name, "screen name")->required();
        add_data(remove);
        suspend = account->add_subcommand("suspend", "keep an account from signing on, ending its sessions");
        suspend->add_option("NAME", name, "screen name")->required();
        add_data(suspend);
        unsuspend = account->add_subcommand("unsuspend", "let a suspended account sign on again");
        unsuspend->add_option("NAME", name, "screen name")->required();
        add_data(unsuspend);
        list = account->add_subcommand("list", "list the accounts");
        add_data(list);
        import = account->add_subcommand("import", "add the accounts of a file of NAME:PASSWORD lines");
        import->add_option("FILE", file, "file to read")->required();
        add_data(import);

        sessions = app.add_subcommand("sessions", "who is signed on to the running service, since when and from where");
        account_data.push_back(sessions->add_option("--data", data, data_help));

        auto *store_cmd = app.add_subcommand("store", "move the service's data");
        store_cmd->require_subcommand(1);
        copy = store_cmd->add_subcommand("copy", "copy accounts, buddy lists, mail and settings into a new store");
        copy->add_option("--from", copy_from, "store to read (sqlite:PATH or postgresql://...)")->required();
        copy->add_option("--to", copy_to, "store to fill: one without member accounts")->required();
    }

    // The keys a settings file may hold: serve's long options.
    std::map<std::string, std::set<std::string>> ConfigKeys() const {
        std::set<std::string> keys;
        for (const CLI::Option *o : serve_cmd->get_options())
            if (!o->get_lnames().empty() && o->get_configurable() && o->get_lnames().front() != "help")
                keys.insert(o->get_lnames().front());
        return {{"serve", keys}};
    }
};

// Why `value` is no value for serve's --`key`, as the command line would say;
// empty when it is one. Other mistakes (an option needing another) are left
// to the real parse.
std::string CheckConfigValue(const std::string &, const std::string &key, const std::string &value) {
    CommandLine trial("");
    std::vector<std::string> args{"--" + key + "=" + value, "serve"};  // CLI11 takes them last first
    try {
        trial.app.parse(args);
    } catch (const CLI::ConversionError &e) {
        return e.what();
    } catch (const CLI::ValidationError &e) {
        return e.what();
    } catch (const CLI::ArgumentMismatch &e) {
        return e.what();
    } catch (const CLI::Error &) {
    }
    return {};
}

// The settings file this command line reads: --config's value, or the
// packaged file when it exists; empty for none.
std::string ConfigFileOf(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg == "--")
            break;
        if (arg == "--config")
            return i + 1 < argc ? argv[i + 1] : "";
        if (arg.starts_with("--config="))
            return std::string(arg.substr(9));
    }
    std::error_code ec;
    if (!std::filesystem::exists(kConfigFile, ec) && ec != std::errc::permission_denied)
        return "";
    // The packaged file holds the store's and the cluster's addresses and is
    // for root and the service's group alone: a command run by anyone else
    // would otherwise go on with other settings than the service's.
    if (access(kConfigFile, R_OK) != 0)
        throw ConfigFileError(std::string(kConfigFile) + ": cannot read it: " + std::strerror(errno) +
                              " (it is for root and the group bwl-service; give --config FILE, or --config '' "
                              "for none)");
    return kConfigFile;
}

}  // namespace

int main(int argc, char **argv) {
    ConfigValues config;
    CommandLine cli(kConfigFile, &config);
    try {
        if (std::string file = ConfigFileOf(argc, argv); !file.empty())
            config = ReadConfigFile(file, cli.ConfigKeys(), CheckConfigValue);
    } catch (const ConfigFileError &e) {
        std::cerr << "bwl-service: " << e.what() << "\n";
        return 1;
    }
    CLI11_PARSE(cli.app, argc, argv);
    try {
        std::filesystem::path dir = cli.data;
        if (*cli.serve_cmd) {
            cluster_address = ReadClusterAddress();
            cli.serve.data = dir;
            cli.serve.http_given = cli.http->count() > 0;
            cli.serve.https_given = cli.https->count() > 0;
            return Serve(cli.serve);
        }
        // The account commands and `sessions` work on the data directory that serve uses.
        bool data_given = false;
        for (const CLI::Option *o : cli.account_data)
            data_given = data_given || o->count() > 0;
        if (!data_given && config.contains("serve") && config["serve"].contains("data"))
            dir = config["serve"]["data"];
        // And the same store: an account command on a PostgreSQL install reaches the service's database.
        if (store_url_option.empty() && config.contains("serve") && config["serve"].contains("store"))
            store_url_option = config["serve"]["store"];
        if (cluster_url_option.empty() && config.contains("serve") && config["serve"].contains("cluster")) {
            cluster_url_option = config["serve"]["cluster"];
            if (cluster_password_file_option.empty() && config["serve"].contains("cluster-password-file"))
                cluster_password_file_option = config["serve"]["cluster-password-file"];
        }
        cluster_address = ReadClusterAddress();
        if (*cli.add)
            return AccountAdd(dir, cli.name);
        if (*cli.passwd)
            return AccountPasswd(dir, cli.name);
        if (*cli.remove)
            return AccountRemove(dir, cli.name);
        if (*cli.suspend)
            return AccountSuspend(dir, cli.name, true);
        if (*cli.unsuspend)
            return AccountSuspend(dir, cli.name, false);
        if (*cli.list)
            return AccountList(dir);
        if (*cli.import)
            return AccountImport(dir, cli.file);
        if (*cli.sessions)
            return Sessions(dir);
        if (*cli.copy)
            return StoreCopy(cli.copy_from, cli.copy_to);
    } catch (const std::exception &e) {
        std::cerr << "bwl-service: " << e.what() << "\n";
        return 1;
    }
    return 1;
}
