// Every command and option of bwl-service, declared once for CLI11. The
// options write straight into ServeOptions (and the account commands' data
// options); the settings file's [serve] section holds serve's long options and
// is read by ReadConfigFile, then handed to CLI11, so that both agree.
#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/serve_options.h"

namespace bwl {

// The packaged settings file, read when it exists and no --config is given.
inline constexpr const char *kConfigFile = "/etc/bwl-service/bwl-service.conf";

// Built twice: once for the command line, and once per line of the settings
// file to check that line's value the way the command line would.
class CommandLine {
public:
    // `settings`: what the settings file holds, read before the parse.
    explicit CommandLine(const std::string &default_config, const ConfigValues *settings = nullptr);
    CommandLine(const CommandLine &) = delete;
    CommandLine &operator=(const CommandLine &) = delete;

    // The keys a settings file may hold: serve's long options.
    std::map<std::string, std::set<std::string>> ConfigKeys() const;

    // After the parse, for `serve`: its options, complete and checked (the
    // cluster's Redis read, a node name given or taken from the host).
    ServeOptions ServeOptionsGiven() const;
    // After the parse, for the account commands and `sessions`: the data
    // directory and store that serve uses, from the settings file where the
    // command line gives none.
    DataOptions AccountDataGiven(const ConfigValues &settings) const;

    CLI::App app{"bwl-service: sign-on, BOS, mail and web site of the Brightwaveline service"};
    CLI::App *serve_cmd = nullptr, *add = nullptr, *passwd = nullptr, *remove = nullptr, *suspend = nullptr,
             *unsuspend = nullptr, *list = nullptr, *import = nullptr, *sessions = nullptr, *copy = nullptr;
    std::string name, file;
    std::string copy_from, copy_to;

private:
    void AddServe();
    void AddServeListeners();
    void AddServeLimits();
    void AddServeSite();
    void AddServeCluster();
    void AddAccountCommands();
    void AddSessions();
    void AddStoreCommands();
    void AddDataOptions(CLI::App *cmd);

    ServeOptions serve_;
    std::string data_help_;
    CLI::Option *http_ = nullptr, *https_ = nullptr;
    std::vector<CLI::Option *> account_data_;  // each account command's --data
};

// Why `value` is no value for serve's --`key`, as the command line would say;
// empty when it is one. Other mistakes (an option needing another) are left
// to the real parse.
std::string CheckConfigValue(const std::string &section, const std::string &key, const std::string &value);

// The settings file this command line reads: --config's value, or the
// packaged file when it exists; empty for none. Throws ConfigFileError when
// the packaged file is there but may not be read.
std::string ConfigFileOf(int argc, char **argv);

}  // namespace bwl
