/*
 * Declares the commands and options with CLI11, most of them bound straight to fields of one
 * ServeOptions, and turns the parsed result into the options a command runs with. The settings
 * come in already read and reach CLI11 through SettingsFormatter, so the parse must come before
 * ServeOptionsGiven or AccountDataGiven is asked. Those two settle what no single option can
 * decide, such as the cluster's address with its password file, and throw on a mistake.
 * CheckConfigValue builds a throwaway CommandLine to try a single value against the same
 * declarations.
 */
#include "app/command_line.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "app/data_dir.h"
#include "app/secret_file.h"
#include "base/log_text.h"
#include "build_settings.h"
#include "store/store.h"

namespace bwl {

namespace {

// A number option's value must be a number: CLI11 reads "nan" and "inf" as
// doubles, and NaN passes every range check (each comparison is false).
const CLI::Validator kFinite(
    [](std::string &value) -> std::string {
        // strtod only has to find a number at the start: "abc" leaves `end` at the start and is
        // refused, and "1e400" overflows to infinity and is refused too. Text after the number, as
        // in "12abc", is left to the option's range check and conversion, which read the whole
        // value.
        char *end = nullptr;
        double number = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || !std::isfinite(number))
            return "a number, not \"" + value + "\"";
        return "";
    },
    "NUMBER");

// It goes into links, mail addresses and a certificate as it is.
const CLI::Validator kHostName(
    [](std::string &host) -> std::string {
        // An empty name, or one starting with a hyphen or a dot, fails before any character is
        // looked at.
        bool ok = !host.empty() && host.size() <= 253 && host.front() != '-' && host.front() != '.';
        // The cast matters: isalnum is undefined for a negative value, which a byte above 127 is
        // where char is signed.
        for (char c : host)
            ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
        return ok ? "" : "a host name has letters, digits, dots and hyphens";
    },
    "NAME");

// Checks the form only: the part before the colon must not be empty, but whether it is an address
// is not looked at here.
const CLI::Validator kAddressAndPort(
    [](std::string &at) -> std::string {
        // The last colon splits the value, so an address may hold colons itself: "::1:9464" gives
        // "::1" and "9464". A value such as ":9464" has its colon at 0 and is refused for want of
        // an address.
        auto colon = at.rfind(':');
        if (colon == std::string::npos || colon == 0)
            return "ADDR:PORT, e.g. 127.0.0.1:9464";
        std::string port = at.substr(colon + 1);
        // The order keeps stoi from throwing: it sees one to five digits and nothing else. So
        // "99999" gets as far as the comparison and fails there, while "123456" is refused by its
        // length.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(port) > 65535)
            return "the port after \":\" is a number from 0 to 65535";
        return "";
    },
    "ADDR:PORT");

const std::string kStoreHelp = "the store: sqlite:PATH or postgresql://... (default sqlite:DIR/service.db)";
const std::string kPasswordFileHelp = "a file whose first line is the password of the cluster's Redis";

// Hands CLI11 the values that ReadConfigFile read, so that serve and the
// account commands see one reading of the file (CLI11's own reader differs:
// it cuts a value at a "#" and knows no "[ serve ]").
class SettingsFormatter : public CLI::Config {
public:
    // Null stands for no settings at all, as in the trial that CheckConfigValue builds.
    explicit SettingsFormatter(const ConfigValues *values) : values_(values) {}
    std::string to_config(const CLI::App *, bool, bool, std::string) const override { return {}; }
    // The stream is ignored on purpose: CLI11 opens the file that --config names, but the values
    // handed over were taken from it beforehand.
    std::vector<CLI::ConfigItem> from_config(std::istream &) const override {
        std::vector<CLI::ConfigItem> items;
        if (values_ == nullptr)
            return items;
        for (const auto &[section, keys] : *values_)
            for (const auto &[key, value] : keys) {
                // A line "http-port = 8080" under [serve] becomes parents {"serve"}, name
                // "http-port" and inputs {"8080"}, which CLI11 resolves to the --http-port option
                // of the serve subcommand. The value is one input, even when it has spaces in it.
                CLI::ConfigItem &item = items.emplace_back();
                item.parents = {section};
                item.name = key;
                item.inputs = {value};
            }
        return items;
    }

private:
    // Not owned: the map must live until the parse is over, as from_config is called during it.
    const ConfigValues *values_;
};

// Shared by serve and the account commands, so that both take the same forms and refuse the same
// combinations. No value means no cluster, which is no error unless a password file was given for
// it.
std::optional<RedisSeeds> ReadClusterAddress(const DataOptions &data) {
    if (data.cluster.empty()) {
        if (!data.cluster_password_file.empty())
            throw std::runtime_error("--cluster-password-file goes with --cluster");
        return std::nullopt;
    }
    auto address = RedisSeeds::Parse(data.cluster);
    if (!address)
        throw std::runtime_error("--cluster takes redis://HOST[:PORT][,HOST[:PORT]...], not \"" +
                                 LogText(data.cluster) + "\"");
    // A password may come from the address or from the file, but not from both, so neither has to
    // win silently.
    if (!data.cluster_password_file.empty()) {
        if (!address->Password().empty())
            throw std::runtime_error(
                "the Redis password is given twice: in --cluster and in --cluster-password-file");
        std::string password = ReadPasswordFile(data.cluster_password_file);
        for (RedisAddress &seed : address->seeds)
            seed.password = password;
    }
    return address;
}

// A node's name in the cluster: as given, or the host's.
std::string NodeName(std::string node) {
    // The array starts as zeros and gethostname is told of one byte less, so the text ends in a
    // zero even when a long host name is cut.
    if (node.empty()) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        node = host;
    }
    // The host's own name has to pass as well: a host called "node 1" stops the start with this
    // message until --node gives another name.
    if (node.empty() || node.size() > 64 ||
        node.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
            std::string::npos)
        throw std::runtime_error("--node takes a name of letters, digits, '-', '_' and '.', at most 64");
    return node;
}

}  // namespace

// CLI11 keeps pointers to this object's fields and callbacks that capture `this`, so the object
// must stay where it was built. The data directory and its help text are set before the Add
// functions run, because these copy the text into each --data option.
CommandLine::CommandLine(const std::string &default_config, const ConfigValues *settings) {
    // Exactly one command per run, which is what lets the commands share fields.
    app.require_subcommand(1);
    // `serve --config FILE` and `account add NAME --config FILE`: the
    // subcommands hand --config to the top, which reads the file once.
    app.fallthrough();
    app.set_config("--config", default_config,
                   "settings file, its [serve] section holding serve's options; '' reads none (default " +
                       std::string(kConfigFile) + " when it exists)");
    // A key in the file that no option matches is an error instead of being passed over.
    app.allow_config_extras(CLI::config_extras_mode::error);
    app.config_formatter(std::make_shared<SettingsFormatter>(settings));
    serve_.data.dir = DefaultDataDir();
    data_help_ = "data directory (default " + serve_.data.dir.string() + ")";
    AddServe();
    AddAccountCommands();
    AddSessions();
    AddStoreCommands();
}

// Declares serve in groups. The certificate and key go through callbacks so that an empty value
// leaves the field as it was.
void CommandLine::AddServe() {
    serve_cmd = app.add_subcommand("serve", "run the service in the foreground");
    AddServeListeners();
    AddServeLimits();
    AddServeSite();
    AddServeCluster();
    auto *cert = serve_cmd->add_option_function<std::string>(
        "--tls-cert", [this](const std::string &v) { if (!v.empty()) serve_.web.tls_cert = v; },
        "certificate for HTTPS (PEM)");
    auto *key = serve_cmd->add_option_function<std::string>(
        "--tls-key", [this](const std::string &v) { if (!v.empty()) serve_.web.tls_key = v; },
        "private key for HTTPS (PEM)");
    // Each needs the other: a certificate without its key, or a key without its certificate, ends
    // the parse with an error.
    cert->needs(key);
    key->needs(cert);
}

void CommandLine::AddServeListeners() {
    serve_cmd->add_option("--data", serve_.data.dir, data_help_);
    serve_cmd->add_option("--store", serve_.data.store, kStoreHelp);
    serve_cmd->add_option("--listen", serve_.listen, "IPv4 address or name to listen on")->capture_default_str();
    // The two ports clients sign on through cannot be 0, unlike the web ports below, where 0 turns
    // the listener off.
    serve_cmd->add_option("--auth-port", serve_.oscar.auth_port, "sign-on port")
        ->capture_default_str()->check(kFinite)->check(CLI::Range(1, 65535));
    serve_cmd->add_option("--bos-port", serve_.oscar.bos_port, "BOS port")
        ->capture_default_str()->check(kFinite)->check(CLI::Range(1, 65535));
    // Both web port options are kept, because ServeOptionsGiven asks how often they were given.
    // The number alone cannot tell a port asked for from an equal default.
    http_ = serve_cmd->add_option("--http-port", serve_.web.http_port, "web site over HTTP (0: none)")
                ->capture_default_str()->check(kFinite)->check(CLI::Range(0, 65535));
    https_ = serve_cmd->add_option("--https-port", serve_.web.https_port, "web site over HTTPS (0: none)")
                 ->capture_default_str()->check(kFinite)->check(CLI::Range(0, 65535));
    serve_cmd->add_option("--advertise", serve_.oscar.advertise,
                          "BOS host handed to clients (default: the address each client reached)");
}

void CommandLine::AddServeLimits() {
    // Only a source of defaults for the help text: options with a callback have no variable that
    // capture_default_str could read. The callbacks are there to turn plain numbers into the
    // fields' own types.
    const FlapLimits flap;
    serve_cmd
        ->add_option_function<unsigned>(
            "--keepalive", [this](unsigned seconds) { serve_.oscar.flap.keepalive = std::chrono::seconds(seconds); },
            "seconds between keep-alive frames")
        ->default_str(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(flap.keepalive).count()))
        ->check(kFinite)->check(CLI::Range(1, 86400));
    // Counted in keep-alive intervals, so its effect in time moves with --keepalive: 3 intervals
    // of 60 seconds are 180 seconds of silence.
    serve_cmd
        ->add_option_function<unsigned>(
            "--idle-keepalives",
            [this](unsigned intervals) { serve_.oscar.flap.idle_keepalives = static_cast<int>(intervals); },
            "end a session that has sent nothing for this many keep-alive intervals (0: never)")
        ->default_str(std::to_string(flap.idle_keepalives))
        ->check(kFinite)->check(CLI::Range(0, 1000));
    serve_cmd->add_option("--max-pending-per-address", serve_.admission.pending_per_address,
                          "connections from one address that have not signed on")
        ->capture_default_str()->check(kFinite)->check(CLI::Range(1, 1000000));
    serve_cmd->add_option("--max-web-per-address", serve_.admission.web_per_address, "web connections from one address")
        ->capture_default_str()->check(kFinite)->check(CLI::Range(1, 1000000));
    serve_cmd->add_option("--max-connections", serve_.max_connections,
                          "connections in all (0: as many as the descriptor limit allows, less a reserve)")
        ->capture_default_str()->check(kFinite)->check(CLI::Range(0, 10000000));
    serve_cmd->add_option("--mailbox-max", serve_.hub.mailbox_max,
                          "mails a mailbox holds before messages to its offline owner are refused (0: no cap)")
        ->capture_default_str()->check(kFinite)->check(CLI::Range(0, 100000000));
    // Both bounds are size_t so that Range is made for that type and the shift is done in it; `1
    // << 50` would overflow an int.
    serve_cmd->add_option("--queue-budget", serve_.queue_budget,
                          "bytes the outgoing queues of all connections may hold together; beyond it the "
                          "connections holding the most are dropped, their messages kept as mail (0: a quarter "
                          "of the memory the process may use)")
        ->capture_default_str()->check(kFinite)->check(CLI::Range(std::size_t{0}, std::size_t{1} << 50));
    // The burst is cast to int because to_string on a floating-point value would print six
    // decimals in the help. The bounds are doubles, so a rate of 0.5, one message in two seconds,
    // is in range.
    serve_cmd->add_option("--message-rate", serve_.hub.message_rate,
                          "instant messages a second per sender after a burst of " +
                              std::to_string(static_cast<int>(serve_.hub.message_burst)) + " (0: no limit)")
        ->capture_default_str()->check(kFinite)->check(CLI::Range(0.0, 1e6));
}

void CommandLine::AddServeSite() {
    // IsMember lets just the two words through, so anything but "open" can be read as "closed".
    serve_cmd
        ->add_option_function<std::string>(
            "--signup", [this](const std::string &v) { serve_.web.signups_open = v == "open"; },
            "whether visitors may make accounts on the web site")
        ->default_str(serve_.web.signups_open ? "open" : "closed")
        ->check(CLI::IsMember({"open", "closed"}));
    serve_cmd->add_option("--host", serve_.web.host,
                          "the service's public name: the web pages' host, the mail domain, the sign-in "
                          "page's address and the self-signed certificate's name")
        ->capture_default_str()->check(kHostName);
    serve_cmd->add_flag("--demo", serve_.demo,
                        "make the demo account " + std::string(settings::demo_screen_name) +
                            " with its published password at the data directory's first start with this flag");
    serve_cmd->add_option("--metrics", serve_.metrics,
                          "serve /metrics for Prometheus on ADDR:PORT, e.g. 127.0.0.1:9464 (default: none)")
        ->check(kAddressAndPort);
}

// These only store text. The address is parsed, the password file read and the node name checked
// after the parse, when the options they depend on are known.
void CommandLine::AddServeCluster() {
    serve_cmd->add_option("--cluster", serve_.data.cluster,
                          "join the nodes that share this Redis (redis://HOST[:PORT], or a Redis Cluster's seeds: "
                          "redis://HOST[:PORT],HOST[:PORT]...) as one service; "
                          "needs a PostgreSQL store (default: a service of one)");
    serve_cmd->add_option("--cluster-password-file", serve_.data.cluster_password_file, kPasswordFileHelp);
    serve_cmd->add_option("--node", serve_.cluster.node, "this node's name in the cluster (default: the host name)");
}

// Each account command's --data and store; they share serve's fields, as
// only one command is parsed.
void CommandLine::AddDataOptions(CLI::App *cmd) {
    // A CLI11 option belongs to one command, so each command gets a --data of its own. They are
    // collected because AccountDataGiven must know whether whichever was used had a value.
    account_data_.push_back(cmd->add_option("--data", serve_.data.dir, data_help_));
    cmd->add_option("--store", serve_.data.store, kStoreHelp);
    cmd->add_option("--cluster", serve_.data.cluster,
                    "the cluster's Redis: a changed account's sessions end on whatever node they are");
    cmd->add_option("--cluster-password-file", serve_.data.cluster_password_file, kPasswordFileHelp);
}

void CommandLine::AddAccountCommands() {
    auto *account = app.add_subcommand("account", "manage accounts (the data directory: --data, or the "
                                                  "settings file's [serve] data)");
    account->require_subcommand(1);
    // Makes a command that takes a screen name. All of them write to the same `name`, and the
    // returned pointer is how a caller finds out which one was parsed.
    auto named = [&](const char *command, const char *help) {
        CLI::App *cmd = account->add_subcommand(command, help);
        cmd->add_option("NAME", name, "screen name")->required();
        AddDataOptions(cmd);
        return cmd;
    };
    add = named("add", "add an account; the password is read from standard input");
    passwd = named("passwd", "change a password, read from standard input");
    remove = named("remove", "remove an account with its buddy list and mail");
    suspend = named("suspend", "keep an account from signing on, ending its sessions");
    unsuspend = named("unsuspend", "let a suspended account sign on again");
    list = account->add_subcommand("list", "list the accounts");
    AddDataOptions(list);
    import = account->add_subcommand("import", "add the accounts of a file of NAME:PASSWORD lines");
    import->add_option("FILE", file, "file to read")->required();
    AddDataOptions(import);
}

// Takes --data alone, but joins account_data_ so that the settings file's directory applies to it
// as well.
void CommandLine::AddSessions() {
    sessions = app.add_subcommand("sessions", "who is signed on to the running service, since when and from where");
    account_data_.push_back(sessions->add_option("--data", serve_.data.dir, data_help_));
}

// Takes no --data or --store: both ends of the copy must be named in full.
void CommandLine::AddStoreCommands() {
    auto *store_cmd = app.add_subcommand("store", "move the service's data");
    store_cmd->require_subcommand(1);
    copy = store_cmd->add_subcommand("copy", "copy accounts, buddy lists, mail and settings into a new store");
    copy->add_option("--from", copy_from, "store to read (sqlite:PATH or postgresql://...)")->required();
    copy->add_option("--to", copy_to, "store to fill: one without member accounts")->required();
}

// Taken from the declared options, so a new serve option becomes a valid key without a second
// list. Long names are held without dashes: --auth-port gives "auth-port". Help is left out, as it
// is no setting.
std::map<std::string, std::set<std::string>> CommandLine::ConfigKeys() const {
    std::set<std::string> keys;
    for (const CLI::Option *o : serve_cmd->get_options())
        if (!o->get_lnames().empty() && o->get_configurable() && o->get_lnames().front() != "help")
            keys.insert(o->get_lnames().front());
    return {{"serve", keys}};
}

// Works on a copy, so the parsed fields stay as they were and it can be called again.
ServeOptions CommandLine::ServeOptionsGiven() const {
    ServeOptions serve = serve_;
    serve.web.http_port_given = http_->count() > 0;
    serve.web.https_port_given = https_->count() > 0;
    serve.data.cluster_redis = ReadClusterAddress(serve.data);
    // The node name is settled only in a cluster, so a service of one starts even on a host whose
    // name would be refused.
    if (serve.data.cluster_redis) {
        if (ParseStoreUrl(serve.data.store).kind != StoreUrl::Kind::postgresql)
            throw std::runtime_error("--cluster needs a store that every node shares: --store postgresql://...");
        serve.cluster.node = NodeName(serve.cluster.node);
    }
    return serve;
}

DataOptions CommandLine::AccountDataGiven(const ConfigValues &settings) const {
    DataOptions data = serve_.data;
    // Points into `settings`, or is null when the section or key is absent.
    auto setting = [&](const char *key) -> const std::string * {
        auto section = settings.find("serve");
        if (section == settings.end())
            return nullptr;
        auto value = section->second.find(key);
        return value == section->second.end() ? nullptr : &value->second;
    };
    // The directory has a default and is never empty, so emptiness, the test used for the store
    // and cluster below, would not show whether --data was given. The counts do.
    bool data_given = false;
    for (const CLI::Option *o : account_data_)
        data_given = data_given || o->count() > 0;
    if (const std::string *dir = setting("data"); !data_given && dir)
        data.dir = *dir;
    // And the same store: an account command on a PostgreSQL install reaches the service's database.
    if (const std::string *store = setting("store"); data.store.empty() && store)
        data.store = *store;
    // The file's password file is taken over here only along with the file's address, so that it
    // is not paired with another Redis.
    if (const std::string *cluster = setting("cluster"); data.cluster.empty() && cluster) {
        data.cluster = *cluster;
        if (const std::string *file = setting("cluster-password-file"); data.cluster_password_file.empty() && file)
            data.cluster_password_file = *file;
    }
    // Must follow the merging: a password file given on the command line is in order when the
    // address comes from the settings file.
    data.cluster_redis = ReadClusterAddress(data);
    return data;
}

// Tries the value as serve's only option. The empty default config keeps the trial from reading a
// settings file.
std::string CheckConfigValue(const std::string &, const std::string &key, const std::string &value) {
    CommandLine trial("");
    // Joined with "=" so that a value starting with a hyphen is still read as the value.
    std::vector<std::string> args{"--" + key + "=" + value, "serve"};  // CLI11 takes them last first
    try {
        // The three errors caught by name are about the value itself. Others are dropped: tls-cert
        // alone fails for want of tls-key, which may be on the file's next line.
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

// Looks for --config by hand, since the file has to be read before CLI11 parses. The first one
// found wins, and a bare "--" ends the search as it ends the options.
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
    // A missing file is fine and means no settings. A directory that may not be searched also
    // makes exists() false, so that case goes on to the access check and its message.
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

}  // namespace bwl
