"""The real bwl-service process and its data directory: one service per
directory, and the local control channel through which the account commands
reach the running service."""

import os
import resource
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402

SUNNY = ("Sunny Harbor", "harbor-pw")
MAPLE = ("Maple Rider", "maple-pw")
ENDED = "ended {}'s sessions on the running service"


def control_exchange(path, data, timeout=5.0):
    """Sends `data` on a new connection to the control socket; the answer, up to
    the service closing the connection ('' when it closed without one)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
        conn.settimeout(timeout)
        conn.connect(path)
        conn.sendall(data)
        answer = b""
        try:
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except ConnectionResetError:
            pass  # closed with our unread bytes still queued
        return answer.decode("latin-1")


class DataDirectory(unittest.TestCase):
    def setUp(self):
        self.service = s.Service(accounts=(SUNNY, MAPLE))
        self.addCleanup(self.service.cleanup)
        self.socket_path = os.path.join(self.service.data, "control.sock")

    def serve_again(self, data):
        """A second `serve` on its own free ports, run to its end."""
        return subprocess.run([s.SERVICE, "serve", "--config", "", "--data", data, "--listen", "127.0.0.1",
                               "--auth-port", str(s.free_port()), "--bos-port", str(s.free_port()),
                               "--http-port", "0", "--https-port", "0"],
                              capture_output=True, text=True, timeout=30)

    def sign_on(self, account):
        client = self.service.client(*account)
        self.addCleanup(client.close)
        client.sync()  # in the service's list of sessions once its buddy list is read
        return client

    def test_a_second_service_on_the_same_directory_is_refused(self):
        r = self.serve_again(self.service.data)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("bwl-service: another bwl-service (pid %d) is serving %s"
                      % (self.service.proc.pid, self.service.data), r.stderr)
        # The first one serves on, its control socket untouched.
        self.assertIsNone(self.service.proc.poll())
        self.assertEqual(self.sign_on(SUNNY).name, "Sunny Harbor")
        self.assertEqual(control_exchange(self.socket_path, b"end-sessions Maple Rider\n"), "ok\n")

    def test_the_control_socket_is_the_owners_only(self):
        mode = os.lstat(self.socket_path).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)

    def test_control_lines(self):
        cases = [
            # sent, answer ('' for none: the connection is ended), text in the log
            (b"end-sessions Sunny Harbor\n", "ok\n", "control: end-sessions Sunny Harbor"),
            (b"end-sessions maplerider\nend-sessions Nobody\n", "ok\n", "control: end-sessions maplerider"),
            (b"stop\n", "error unknown command\n", 'unknown command "stop"'),
            (b"end-sessions\n", "error unknown command\n", 'unknown command "end-sessions"'),
            (b"END-SESSIONS Sunny Harbor\n", "error unknown command\n", "END-SESSIONS"),
            (b"end-sessions 9lives\n", "error not a screen name\n", '"9lives", not a screen name'),
            # What came from outside reaches the log escaped, on one line.
            (b"bye\r\x00\x93\\\n", "error unknown command\n", r'unknown command "bye\x0d\x00\x93\\"'),
            (b"x" * 256 + b"\n", "error unknown command\n", 'unknown command "' + "x" * 256 + '"'),
            (b"x" * 257 + b"\n", "", "a line longer than 256 bytes"),
            (b"end-sessions Sunny Harbor", "", "no command within 2 s"),
            (b"", "", "no command within 2 s"),
        ]
        for sent, answer, logged in cases:
            with self.subTest(sent=sent[:40]):
                before = len(self.service.log())
                self.assertEqual(control_exchange(self.socket_path, sent), answer)
                deadline = time.monotonic() + 5
                while logged not in self.service.log()[before:] and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn(logged, self.service.log()[before:])
        log = self.service.log()
        self.assertNotIn("Nobody", log, "one line per connection")
        for line in log.splitlines():
            self.assertTrue(line[:4].isdigit(), "a line the service did not write: %r" % line)

    def test_the_account_commands_reach_the_running_service(self):
        self.sign_on(SUNNY)
        self.sign_on(MAPLE)
        r = self.service.account("passwd", "sunny harbor", stdin="new-pw\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(ENDED.format("Sunny Harbor"), r.stdout)
        r = self.service.account("remove", "MAPLE RIDER")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("removed Maple Rider", r.stdout)
        self.assertIn(ENDED.format("Maple Rider"), r.stdout)
        self.assertEqual(r.stderr, "")
        log = self.service.log()
        self.assertIn("control: end-sessions Sunny Harbor", log)
        self.assertIn("control: end-sessions Maple Rider", log)

    def sessions(self):
        return subprocess.run([s.SERVICE, "sessions", "--config", "", "--data", self.service.data],
                              capture_output=True, text=True, timeout=30)

    def test_sessions_lists_who_is_signed_on_since_when_and_from_where(self):
        self.assertEqual(self.sessions().stdout, "0 sessions\n")
        self.assertEqual(control_exchange(self.socket_path, b"sessions\n"), "ok\n")
        before = int(time.time())
        maple = self.sign_on(MAPLE)
        self.sign_on(SUNNY)
        after = int(time.time())
        lines = control_exchange(self.socket_path, b"sessions\n").split("\n")
        self.assertEqual(lines[2:], ["ok", ""])
        for line, name in zip(lines, ("Maple Rider", "Sunny Harbor")):
            who, since, address = line.split("\t")
            self.assertEqual((who, address), (name, "127.0.0.1"))
            self.assertTrue(before <= int(since) <= after, line)
        r = self.sessions()
        self.assertEqual(r.returncode, 0, r.stderr)
        shown = r.stdout.splitlines()
        self.assertEqual(len(shown), 3, shown)
        self.assertRegex(shown[0], r"^Maple Rider  since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d  from 127\.0\.0\.1$")
        self.assertTrue(shown[1].startswith("Sunny Harbor  since "), shown)
        self.assertEqual(shown[2], "2 sessions")
        maple.close()
        deadline = time.monotonic() + 5
        while "1 session\n" not in self.sessions().stdout and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(self.sessions().stdout.startswith("Sunny Harbor  since "))

        self.service.stop()
        r = self.sessions()
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "bwl-service: no service is running on %s\n" % self.service.data)

    def test_without_a_running_service_the_commands_work_as_before(self):
        self.assertEqual(self.service.stop(), 0)
        self.assertFalse(os.path.lexists(self.socket_path), "a clean stop removes the socket")
        r = self.service.account("passwd", "Sunny Harbor", stdin="pw-2\n")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "changed the password of Sunny Harbor\n", ""))

    def test_a_change_the_running_service_did_not_hear_of_has_an_exit_status_of_its_own(self):
        # A service that is there but does not answer: stopped (as a hung one
        # would be), with its control socket's queue empty or full.
        resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
        sunny = self.sign_on(SUNNY)
        self.service.proc.send_signal(signal.SIGSTOP)
        self.addCleanup(self.service.proc.send_signal, signal.SIGCONT)
        queued = []
        self.addCleanup(lambda: [c.close() for c in queued])
        cases = [
            # how the socket is, command, standard input, what the store holds after
            ("hung", ["suspend", "Sunny Harbor"], "", "Sunny Harbor  (suspended)"),
            ("hung", ["passwd", "Maple Rider"], "maple-pw-2\n", "Maple Rider"),
            ("full", ["remove", "Maple Rider"], "", None),
        ]
        for how, args, stdin, listed in cases:
            with self.subTest(how=how, command=args[0]):
                if how == "full":
                    while len(queued) < 100000:
                        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        conn.setblocking(False)
                        queued.append(conn)
                        try:
                            conn.connect(self.socket_path)
                        except BlockingIOError:
                            break
                r = self.service.account(*args, stdin=stdin)
                self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
                self.assertIn("the account changed, but the service serving %s did not" % self.service.data,
                              r.stderr)
                self.assertIn("may still be signed on", r.stderr)
                shown = self.service.account("list").stdout
                if listed:
                    self.assertIn(listed, shown)
                else:
                    self.assertNotIn("Maple Rider", shown)
        for conn in queued:
            conn.close()
        self.service.proc.send_signal(signal.SIGCONT)
        # Running again, the service is told, and the suspended member's session ends.
        r = self.service.account("suspend", "Sunny Harbor")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(ENDED.format("Sunny Harbor"), r.stdout)
        sunny.wait_for(("close",), timeout=10)

    def test_a_killed_service_leaves_nothing_in_the_way(self):
        self.service.stop(sig=signal.SIGKILL)
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.socket_path).st_mode), "the socket is left behind")
        # Nobody listens on the socket left behind: the command works as without a service.
        r = self.service.account("remove", "Maple Rider")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "removed Maple Rider\n", ""))
        # The next service takes the directory: the kernel let go of the lock,
        # and the socket left behind is replaced by a live one.
        again = s.Service(data=self.service.data)
        self.addCleanup(again.cleanup)
        self.assertEqual(control_exchange(self.socket_path, b"end-sessions Sunny Harbor\n"), "ok\n")
        r = again.account("passwd", "Sunny Harbor", stdin="pw-3\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(ENDED.format("Sunny Harbor"), r.stdout)
        with open(os.path.join(self.service.data, "serve.lock")) as f:
            self.assertEqual(f.read(), "%d\n" % again.proc.pid)


if __name__ == "__main__":
    unittest.main()
