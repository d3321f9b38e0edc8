"""The settings file, against the real process: `--config FILE` for every
command, its [serve] section, the command line winning over it, a bad line
stopping the service with the file, the line and why, and `--config ''`."""

import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402

PACKAGED = os.path.join(s.ROOT, "service", "packaging", "bwl-service.conf")


def serve_options_and_defaults(help_text):
    """serve --help's long options (but --help) and each one's default, as
    the settings file writes it: None where there is none, "false" for a flag."""
    options = {}
    for line in help_text.splitlines():
        m = re.match(r"\s+--([a-z][a-z-]*)(.*)", line)
        if not m or m.group(1) == "help":
            continue
        rest = m.group(2)
        if not rest or rest.startswith("  "):  # no type: a flag
            options[m.group(1)] = "false"
            continue
        default = re.match(r"\s+\S.*?=(\S+)", rest)
        options[m.group(1)] = default.group(1) if default else None
    return options


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


class SettingsFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bwl-config-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.data = os.path.join(self.dir, "data")

    def write(self, text, name="bwl-service.conf"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_service(self, *args, stdin=""):
        return subprocess.run([s.SERVICE, *args], input=stdin, capture_output=True, text=True, timeout=30)

    def serve(self, config, *args):
        """serve with `config`; stopped at the end of the test."""
        os.makedirs(self.data, exist_ok=True)
        service = s.Service(data=self.data, config=config, extra_args=args)
        self.addCleanup(service.cleanup)
        return service

    def test_values_of_the_file_are_used_and_the_command_line_wins(self):
        file_port, line_port = s.free_port(), s.free_port()
        config = self.write("# a port that the command line does not give\n[serve]\n"
                            "max-pending-per-address = 1\n")
        # The fixture gives --auth-port on the command line; the file's own
        # port shows in a service started without one.
        service = self.serve(config)
        first = socket.create_connection(("127.0.0.1", service.auth_port), timeout=5)
        self.addCleanup(first.close)
        first.recv(10)  # the greeting: this connection has its place
        second = socket.create_connection(("127.0.0.1", service.auth_port), timeout=5)
        self.addCleanup(second.close)
        self.assertEqual(second.recv(10), b"", "the file's cap of one pending connection is not applied")
        service.stop()

        config = self.write("[serve]\ndata = %s\nlisten = 127.0.0.1\nauth-port = %d\nbos-port = %d\n"
                            "http-port = 0\nhttps-port = 0\n" % (self.data, file_port, s.free_port()))
        proc = subprocess.Popen([s.SERVICE, "serve", "--config", config], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            line = proc.stdout.readline()
            self.assertIn("serving sign-on on 127.0.0.1:%d" % file_port, line)
            self.assertIn("data in " + self.data, line)
        finally:
            proc.terminate()
            proc.communicate(timeout=10)
        proc = subprocess.Popen([s.SERVICE, "serve", "--config", config, "--auth-port", str(line_port)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            self.assertIn("serving sign-on on 127.0.0.1:%d" % line_port, proc.stdout.readline())
            self.assertFalse(listening(file_port))
        finally:
            proc.terminate()
            proc.communicate(timeout=10)

    def test_bad_files_stop_every_command_with_the_file_the_line_and_why(self):
        port = s.free_port()
        head = "# settings\n\n[serve]\nauth-port = %d\nhttp-port = 0\nhttps-port = 0\n" % port
        cases = [
            # name, text, expected message after "FILE"
            ("misspelt", head + "lisen = 0.0.0.0\n", ':7: unknown key "lisen" in [serve]'),
            ("not a key", head + "listen 0.0.0.0\n", ':7: expected "key = value"'),
            ("no value", head + "listen =\n", ':7: no value for "listen"'),
            ("not a number", head + "keepalive = soon\n", ':7: bad value "soon" for "keepalive"'),
            ("out of range", head + "bos-port = 70000\n", ':7: bad value "70000" for "bos-port"'),
            ("twice", head + "auth-port = 5190\n", ':7: "auth-port" given twice in [serve] (first on line 4)'),
            ("no section", "listen = 127.0.0.1\n" + head, ':1: key "listen" outside a section'),
            ("unknown section", head + "[server]\n", ":7: unknown section [server]"),
            ("open header", head + "[serve\n", ':7: a section header must end with "]"'),
            ("a directory", None, ": a directory, not a settings file"),
            ("missing", None, ": no such file"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                if name == "a directory":
                    path = self.dir
                elif name == "missing":
                    path = os.path.join(self.dir, "absent.conf")
                else:
                    path = self.write(text, name.replace(" ", "-") + ".conf")
                for command in (["serve", "--data", self.data, "--bos-port", str(s.free_port())],
                                ["account", "list", "--data", self.data]):
                    r = self.run_service(*command, "--config", path)
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn("bwl-service: " + path + message, r.stderr)
                    self.assertEqual(r.stdout, "")
                self.assertFalse(listening(port))

    def test_number_options_refuse_nan_and_infinities_on_the_command_line_and_in_the_file(self):
        os.makedirs(self.data, exist_ok=True)
        for option in ("message-rate", "keepalive", "mailbox-max", "auth-port", "max-connections"):
            for value in ("nan", "NaN", "inf", "-inf", "infinity"):
                with self.subTest(option=option, value=value, where="command line"):
                    r = self.run_service("serve", "--config", "", "--data", self.data, "--listen", "127.0.0.1",
                                         "--bos-port", str(s.free_port()), "--http-port", "0", "--https-port", "0",
                                         "--auth-port", str(s.free_port()), "--" + option, value)
                    self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("--" + option, r.stdout + r.stderr)
                    self.assertNotIn("serving", r.stdout)
                with self.subTest(option=option, value=value, where="settings file"):
                    path = self.write("[serve]\n%s = %s\n" % (option, value))
                    r = self.run_service("serve", "--config", path, "--data", self.data,
                                         "--bos-port", str(s.free_port()))
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertIn('%s:2: bad value "%s" for "%s"' % (path, value, option), r.stderr)

    def test_serve_and_the_account_commands_read_the_file_alike(self):
        # "#" starts a comment only at the start of a line: a value may hold one
        # (a URL's fragment, a directory's name); "[ serve ]" is [serve].
        data = os.path.join(self.dir, "data #1")
        os.mkdir(data)
        port = s.free_port()
        config = self.write("  # a comment, indented\n[ serve ]\n; another\ndata = %s\nlisten = 127.0.0.1\n"
                            "auth-port = %d\nbos-port = %d\nhttp-port = 0\nhttps-port = 0\n"
                            % (data, port, s.free_port()))
        r = self.run_service("account", "add", "Sunny Harbor", "--config", config, stdin="pw\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(data, "service.db")))
        proc = subprocess.Popen([s.SERVICE, "serve", "--config", config], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            line = proc.stdout.readline()
            self.assertIn("serving sign-on on 127.0.0.1:%d" % port, line)
            self.assertIn("data in " + data + ";", line)
            s.Client("127.0.0.1", port, "Sunny Harbor", "pw").close()
        finally:
            proc.terminate()
            proc.communicate(timeout=10)

    def test_the_account_commands_use_the_data_directory_of_the_serve_section(self):
        other = os.path.join(self.dir, "other")
        os.mkdir(other)
        os.mkdir(self.data)
        config = self.write("[serve]\ndata = %s\n" % self.data)
        r = self.run_service("account", "add", "Sunny Harbor", "--config", config, stdin="pw\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.data, "service.db")))
        self.assertIn("Sunny Harbor", self.run_service("account", "list", "--config", config).stdout)
        # --data wins over the file.
        r = self.run_service("account", "add", "Maple Rider", "--config", config, "--data", other, stdin="pw\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("Maple Rider", self.run_service("account", "list", "--config", config).stdout)
        self.assertIn("Maple Rider", self.run_service("account", "list", "--config", "", "--data", other).stdout)

    def test_the_packaged_settings_are_read_without_complaint(self):
        os.mkdir(self.data)
        r = self.run_service("account", "list", "--config", PACKAGED, "--data", self.data)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("WittyCompass", r.stdout)

    def test_the_packaged_file_names_every_option_of_serve_with_its_default(self):
        r = self.run_service("serve", "--help", "--config", "")
        self.assertEqual(r.returncode, 0, r.stderr)
        options = serve_options_and_defaults(r.stdout)
        self.assertIn("auth-port", options)
        with open(PACKAGED) as f:
            lines = f.read().splitlines()
        for key, default in options.items():
            with self.subTest(key=key):
                at = [i for i, line in enumerate(lines)
                      if re.fullmatch(r"#? ?%s = .*" % re.escape(key), line.strip())]
                self.assertTrue(at, "the packaged file does not name %s" % key)
                if default is None:
                    continue
                shown = [lines[i].strip() for i in at]
                if "# %s = %s" % (key, default) in shown:
                    continue
                # A key the package sets (listen, metrics) names the default in
                # the comment above it.
                first = at[0]
                above = first
                while above > 0 and lines[above - 1].startswith("#"):
                    above -= 1
                self.assertIn(default, "\n".join(lines[above:first]),
                              "the packaged file shows no default %s for %s" % (default, key))

    def test_an_empty_config_reads_no_file(self):
        os.mkdir(self.data)
        r = self.run_service("account", "list", "--config", "", "--data", self.data)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        # --config goes on either side of the subcommand.
        r = self.run_service("--config", "", "account", "list", "--data", self.data)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    @unittest.skipUnless(os.geteuid() == 0, "root runs the account commands as the data directory's owner")
    def test_root_works_on_another_users_data_directory_as_that_user(self):
        nobody = pwd.getpwnam("nobody")
        os.chmod(self.dir, 0o755)  # nobody must reach the data directory
        os.mkdir(self.data, 0o700)
        os.chown(self.data, nobody.pw_uid, nobody.pw_gid)
        r = self.run_service("account", "add", "Sunny Harbor", "--config", "", "--data", self.data, stdin="pw\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in os.listdir(self.data):
            st = os.stat(os.path.join(self.data, name))
            self.assertEqual((name, st.st_uid), (name, nobody.pw_uid))


if __name__ == "__main__":
    unittest.main()
