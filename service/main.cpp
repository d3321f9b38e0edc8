// bwl-service: the service behind the desktop client.
//   bwl-service serve [OPTIONS]                               (runs the service; serve --help lists them)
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
// This file reads the settings file, parses the command line and runs the
// command; the commands live in app/.
#include <exception>
#include <iostream>

#include "app/account_commands.h"
#include "app/command_line.h"
#include "app/config_file.h"
#include "app/serve.h"

using namespace bwl;

namespace {

int RunCommand(const CommandLine &cli, const ConfigValues &settings) {
    if (*cli.serve_cmd)
        return Serve(cli.ServeOptionsGiven());
    // The account commands and `sessions` work on the data directory that serve uses.
    AccountCommands accounts(cli.AccountDataGiven(settings));
    if (*cli.add)
        return accounts.Add(cli.name);
    if (*cli.passwd)
        return accounts.Passwd(cli.name);
    if (*cli.remove)
        return accounts.Remove(cli.name);
    if (*cli.suspend)
        return accounts.Suspend(cli.name, true);
    if (*cli.unsuspend)
        return accounts.Suspend(cli.name, false);
    if (*cli.list)
        return accounts.List();
    if (*cli.import)
        return accounts.Import(cli.file);
    if (*cli.sessions)
        return accounts.Sessions();
    if (*cli.copy)
        return StoreCopy(cli.copy_from, cli.copy_to);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    ConfigValues settings;
    CommandLine cli(kConfigFile, &settings);
    try {
        if (std::string file = ConfigFileOf(argc, argv); !file.empty())
            settings = ReadConfigFile(file, cli.ConfigKeys(), CheckConfigValue);
    } catch (const ConfigFileError &e) {
        std::cerr << "bwl-service: " << e.what() << "\n";
        return 1;
    }
    CLI11_PARSE(cli.app, argc, argv);
    try {
        return RunCommand(cli, settings);
    } catch (const std::exception &e) {
        std::cerr << "bwl-service: " << e.what() << "\n";
        return 1;
    }
}
