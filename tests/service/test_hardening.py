"""The real bwl-service as a stranger and a failing machine would try it: a store
that fails mid-session, floods of connections and messages, a client that
vanishes, text that would forge log lines. Each case reproduces a fault as it
was seen and checks the behaviour that holds now."""

import os
import re
import resource
import socket
import sqlite3
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402
from test_oscar_service import ALICE, BOB, CAROL, ServiceCase  # noqa: E402

ERR_RATE, ERR_UNAVAILABLE, ERR_MAILBOX_FULL = 0x0003, 0x0005, 0x0017


def cpu_seconds(pid):
    """User plus system time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Case(ServiceCase):
    """The fixture of the OSCAR tests, with the web site on as well."""

    def setUp(self):
        self.service = s.Service(accounts=self.accounts, extra_args=self.extra_args, http=True)
        self.clients = []

    def restart(self, *extra):
        data = self.service.data
        self.service.stop()
        self.service = s.Service(data=data, extra_args=self.extra_args + tuple(extra), http=True)
        self.service.own_data = True

    def web_answers(self):
        url = "http://127.0.0.1:%d/" % self.service.http_port
        with urllib.request.urlopen(url, timeout=2) as r:
            return r.status == 200

    def lines(self, pattern):
        return [line for line in self.service.log().splitlines() if re.search(pattern, line)]

    def wait_line(self, pattern, timeout=5.0):
        """The log's lines that match, once there is one (a session's last line comes
        when its connection has closed, after its watchers saw it go)."""
        deadline = time.monotonic() + timeout
        while not self.lines(pattern) and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.lines(pattern)


@unittest.skipIf(s.ON_POSTGRES, "locks and reads the SQLite file of the data directory directly")
class StoreFailure(Case):
    """The database locked by another writer (an account command, a backup):
    requests that need it get an error SNAC at once, the rest goes on."""

    def test_a_locked_store_answers_with_errors_and_the_service_goes_on(self):
        alice = self.sign_on(ALICE)
        bob = self.sign_on(BOB)
        bob.add_buddy("Alice Smith")
        bob.wait_for(("online", "Alice Smith"))
        lock = sqlite3.connect(os.path.join(self.service.data, "service.db"), isolation_level=None)
        lock.execute("BEGIN EXCLUSIVE")
        try:
            started = time.monotonic()
            alice.add_buddy("Carol", request_id=301)
            alice.wait_for(("error", 3, ERR_UNAVAILABLE))
            alice.send_im("Carol", "kept later, or refused now")
            alice.wait_for(("error", 4, ERR_UNAVAILABLE))
            # Members online talk on; the network thread never waits long.
            alice.send_im("Bob", "still here")
            bob.wait_for(("im", "Alice Smith", "still here"))
            self.assertLess(time.monotonic() - started, 2.0)
            # The bot's answer to a member who left meanwhile cannot be kept:
            # that is logged, and the process lives on.
            alice.send_im("WittyCompass", "time")
            alice.close()
            bob.wait_for(("offline", "Alice Smith"))
            time.sleep(1.0)
            self.assertIsNone(self.service.proc.poll(), self.service.log())
            self.assertTrue(self.lines("store failure"))
        finally:
            lock.execute("ROLLBACK")
            lock.close()
        alice = self.sign_on(ALICE)
        alice.add_buddy("Carol")
        alice.send_im("Carol", "after the lock")
        alice.sync()
        self.assertEqual(alice.quiet_for(0.2), [])
        carol = self.sign_on(CAROL)
        carol.wait_for(("mail", 1))

    def test_messages_a_closing_session_owes_wait_for_the_store(self):
        self.restart("--message-rate", "0")
        alice = self.sign_on(ALICE)
        bob = self.sign_on(BOB)
        bob.sync()
        bob.bos.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        lock = sqlite3.connect(os.path.join(self.service.data, "service.db"), isolation_level=None)
        lock.execute("BEGIN EXCLUSIVE")
        try:
            for i in range(200):
                alice.send_im("Bob", "%03d " % i + "x" * 2000)
            alice.send_im("WittyCompass", "help")
            alice.wait_for(lambda e: e[:2] == ("im", "WittyCompass"), timeout=10)
            # Bob read nothing; now he is gone with most of it undelivered.
            bob.bos.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            bob.close()
            time.sleep(1.5)
            self.assertIsNone(self.service.proc.poll())
        finally:
            lock.execute("ROLLBACK")
            lock.close()
        # Once the store takes writes again, every message is there, in order.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.lines("kept .* as mail"):
            time.sleep(0.1)
        time.sleep(1.5)
        db = sqlite3.connect(os.path.join(self.service.data, "service.db"))
        bodies = [row[0] for row in db.execute("SELECT body FROM mail WHERE owner = 'bob' ORDER BY id")]
        db.close()
        self.assertGreater(len(bodies), 100)
        numbers = [int(b[:3]) for b in bodies]
        self.assertEqual(numbers, list(range(200 - len(numbers), 200)), "the undelivered tail, in order")


class Caps(Case):
    def flood(self, count, port, source="127.0.0.1"):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 512)), hard))
        socks = []
        for _ in range(count):
            c = socket.socket()
            c.setblocking(False)
            c.bind((source, 0))
            try:
                c.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            socks.append(c)
        return socks

    def still_open(self, socks, wait=1.0):
        """How many of the flood's connections the service still holds open."""
        time.sleep(wait)
        open_ = 0
        for c in socks:
            try:
                c.setblocking(False)
                data = c.recv(64, socket.MSG_PEEK)
                if data:
                    # A greeting; open unless a close follows it.
                    c.recv(64)
                    try:
                        if c.recv(64, socket.MSG_PEEK) == b"":
                            continue
                    except BlockingIOError:
                        pass
                    open_ += 1
            except BlockingIOError:
                open_ += 1
            except OSError:
                pass
        return open_

    def quick_sign_on(self, source):
        started = time.monotonic()
        reply, _ = s.authorize(self.service.host, self.service.auth_port, *ALICE, source=source)
        self.assertIn(6, reply)
        host, _, port = reply[5].decode().partition(":")
        bos = s.Connection(host, int(port), timeout=3, source=source)
        self.clients.append(bos)
        self.assertEqual(bos.recv()[0], 1)
        bos.send(1, b"\x00\x00\x00\x01" + s.tlv(6, reply[6]))
        bos.send(2, s.snac(0x13, 4, 1))
        self.assertEqual(bos.recv(timeout=3)[0], 2)
        return time.monotonic() - started

    def test_one_address_keeps_20_connections_that_never_sign_on(self):
        socks = self.flood(2000, self.service.auth_port) + self.flood(1000, self.service.bos_port)
        try:
            self.assertLessEqual(self.still_open(socks), 20)
            before = cpu_seconds(self.service.proc.pid)
            self.assertLess(self.quick_sign_on("127.0.0.2"), 1.0)
            self.assertTrue(self.web_answers())
            time.sleep(1.0)
            self.assertLess(cpu_seconds(self.service.proc.pid) - before, 0.5, "the accept loop does not spin")
            refusals = self.lines(r"refusing connections from 127\.0\.0\.1:")
            self.assertEqual(len(refusals), 1, "once a minute per address, not once per connection")
        finally:
            for c in socks:
                c.close()

    def test_web_connections_from_one_address_are_capped(self):
        baseline = open_fds(self.service.proc.pid)
        socks = self.flood(300, self.service.http_port)
        try:
            time.sleep(1.0)
            # 50 and a few descriptors of the store's and the TLS files'.
            self.assertLessEqual(open_fds(self.service.proc.pid) - baseline, 55)
            # Another address is served meanwhile.
            c = socket.create_connection(("127.0.0.1", self.service.http_port), timeout=2,
                                         source_address=("127.0.0.3", 0))
            c.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            self.assertTrue(c.recv(64).startswith(b"HTTP/1.1 200"))
            c.close()
        finally:
            for c in socks:
                c.close()

    def test_at_the_descriptor_limit_the_oldest_unsigned_connection_makes_room(self):
        self.service.cleanup()
        limit = 256
        self.service = s.Service(accounts=self.accounts, http=True,
                                 extra_args=("--max-pending-per-address", "100000"),
                                 preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        socks = self.flood(600, self.service.auth_port)
        try:
            time.sleep(1.0)
            self.assertLess(open_fds(self.service.proc.pid), limit)
            before = cpu_seconds(self.service.proc.pid)
            self.assertLess(self.quick_sign_on("127.0.0.2"), 1.0)
            self.assertTrue(self.web_answers())
            time.sleep(1.0)
            self.assertLess(cpu_seconds(self.service.proc.pid) - before, 0.5)
            self.assertIsNone(self.service.proc.poll())
        finally:
            for c in socks:
                c.close()


class MessageRate(Case):
    def test_a_sender_over_the_rate_gets_errors_and_the_log_one_line(self):
        alice = self.sign_on(ALICE)
        bob = self.sign_on(BOB)
        bob.sync()
        for i in range(60):
            alice.send_im("Bob", "burst %d" % i)
        events = alice.sync()
        refused = [e for e in events if e == ("error", 4, ERR_RATE)]
        self.assertGreaterEqual(len(refused), 25)
        self.assertLessEqual(len(refused), 30)
        got = [e for e in bob.quiet_for(0.5) if e[0] == "im"]
        self.assertEqual(len(got) + len(refused), 60)
        self.assertEqual([e[2] for e in got], ["burst %d" % i for i in range(len(got))])
        self.assertEqual(len(self.lines("limiting Alice Smith")), 1)


class Mailbox(Case):
    extra_args = ("--mailbox-max", "3")

    def test_a_full_mailbox_refuses_new_messages_and_keeps_the_old(self):
        alice = self.sign_on(ALICE)
        for i in range(5):
            alice.send_im("Carol", "message %d" % i)
        self.assertEqual(alice.sync(), [("error", 4, ERR_MAILBOX_FULL)] * 2)
        carol = self.sign_on(CAROL)
        carol.wait_for(("mail", 3))


class Vanished(Case):
    extra_args = ("--keepalive", "1", "--message-rate", "0")

    def test_a_client_that_stops_answering_is_ended_as_idle_and_its_messages_kept(self):
        alice = self.sign_on(ALICE)
        alice.add_buddy("Bob")
        bob = self.sign_on(BOB)
        alice.wait_for(("online", "Bob"))
        # Bob's network goes quiet: he neither reads nor answers keep-alives.
        bob.bos.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        started = time.monotonic()
        for i in range(100):
            alice.send_im("Bob", "%03d " % i + "y" * 1000)
        alice.wait_for(("offline", "Bob"), timeout=8)
        self.assertGreaterEqual(time.monotonic() - started, 2.0)
        self.assertTrue(self.wait_line(r"sign-off Bob .*: idle"))
        received = []
        try:
            while True:
                event = bob.next_event(timeout=3)
                if event[0] == "im":
                    received.append(int(event[2][:3]))
        except (s.Closed, ConnectionResetError, socket.timeout):
            pass
        bob = self.sign_on(BOB)
        bob.wait_for(lambda e: e[0] == "mail", timeout=5)
        self.assertEqual(len(received) + bob.last[1], 100, "delivered or kept, each once")


class Guesses(Case):
    extra_args = ("--max-pending-per-address", "100")

    def burst(self, attempts, source="127.0.0.1", workers=None):
        """Sign-on replies of `attempts` (name, password) sent at once, in order."""
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(max_workers=workers or len(attempts)) as pool:
            futures = [pool.submit(s.authorize, self.service.host, self.service.auth_port, name, pw, source)
                       for name, pw in attempts]
            return [f.result()[0] for f in futures]

    def test_guesses_sent_at_once_are_counted_as_they_arrive(self):
        replies = self.burst([(ALICE[0], "guess %d" % i) for i in range(39)] + [ALICE])
        self.assertLessEqual(len(self.lines("wrong screen name or password")), 5, "at most 5 checked")
        codes = [r.get(8) for r in replies]
        self.assertEqual(codes.count(b"\x00\x05"), len(self.lines("wrong screen name or password")))
        self.assertEqual(codes[-1], b"\x00\x18", "the right password, last, is held off too")
        self.assertNotIn(None, codes, "nobody signed on")
        # Another address is not held off, and was not kept waiting.
        started = time.monotonic()
        reply, _ = s.authorize(self.service.host, self.service.auth_port, *ALICE, source="127.0.0.2")
        self.assertIn(6, reply)
        self.assertLess(time.monotonic() - started, 1.0)

    def test_many_right_sign_ons_from_one_address_all_succeed(self):
        replies = self.burst([BOB] * 60, workers=20)
        self.assertTrue(all(6 in r for r in replies), [r.get(8) for r in replies if 6 not in r])

    def test_a_burst_from_one_address_does_not_hold_up_another(self):
        from concurrent.futures import ThreadPoolExecutor
        # One sign-on's time on this machine now, alone: the yardstick.
        alone = []
        for _ in range(3):
            started = time.monotonic()
            s.authorize(self.service.host, self.service.auth_port, *CAROL, source="127.0.0.4")
            alone.append(time.monotonic() - started)
        one = sorted(alone)[1]
        with ThreadPoolExecutor(max_workers=1) as pool:
            flood = pool.submit(self.burst, [BOB] * 60, "127.0.0.1", 20)
            time.sleep(0.3)
            started = time.monotonic()
            reply, _ = s.authorize(self.service.host, self.service.auth_port, *CAROL, source="127.0.0.3")
            waited = time.monotonic() - started
            flood.result()
        self.assertIn(6, reply)
        # Waiting behind the burst would take some 30 checks; a fair turn, one or two.
        self.assertLess(waited, 3 * one + 0.3, "alone %.3f s, beside the burst %.3f s" % (one, waited))


class AccountChanges(Case):
    def test_remove_and_passwd_end_the_members_session_at_once(self):
        bob = self.sign_on(BOB)
        bob.add_buddy("Alice Smith")
        bob.add_buddy("Carol")
        for command, account, stdin in [("passwd", ALICE, "new-pw\n"), ("remove", CAROL, "")]:
            with self.subTest(command=command):
                member = self.sign_on(account)
                member.add_buddy("Bob")
                member.sync()
                bob.wait_for(("online", account[0]))
                started = time.monotonic()
                r = self.service.account(command, account[0], stdin=stdin)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("ended %s's sessions" % account[0], r.stdout)
                member.wait_for(("close",), timeout=2)
                bob.wait_for(("offline", account[0]), timeout=2)
                self.assertLess(time.monotonic() - started, 1.5)
        self.assertTrue(self.wait_line(r"sign-off Carol .*: account changed"))
        # Whoever takes the removed name starts empty; Bob's list keeps it as typed.
        r = self.service.account("add", "Carol", stdin="other-pw\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        newcomer = self.sign_on(("Carol", "other-pw"), ready=False)
        event = newcomer.next_event()
        self.assertEqual((event[0], event[1][1:3]), ("list", b"\x00\x00"), "no buddies")
        newcomer.ready()
        self.assertEqual(newcomer.sync(), [], "no mail count")

    def test_suspend_ends_the_session_and_refuses_sign_on_until_unsuspended(self):
        bob = self.sign_on(BOB)
        bob.add_buddy("Alice Smith")
        alice = self.sign_on(ALICE)
        alice.sync()
        bob.wait_for(("online", "Alice Smith"))
        # A cookie handed out just before the suspension opens no session after it.
        issued, _ = s.authorize(self.service.host, self.service.auth_port, *ALICE, source="127.0.0.22")
        started = time.monotonic()
        r = self.service.account("suspend", "alicesmith")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("suspended Alice Smith\n", r.stdout)
        self.assertIn("ended Alice Smith's sessions", r.stdout)
        alice.wait_for(("close",), timeout=2)
        bob.wait_for(("offline", "Alice Smith"), timeout=2)
        self.assertLess(time.monotonic() - started, 1.5)
        late = self.bos_connection()
        late.send(1, b"\x00\x00\x00\x01" + s.tlv(6, issued[6]))
        self.assertEqual(late.recv(timeout=5)[0], 4)
        self.assertTrue(late.closed_within(3))

        # The right password learns of the suspension; a wrong one learns nothing.
        for source, password, code in [("127.0.0.20", ALICE[1], b"\x00\x11"), ("127.0.0.21", "wrong", b"\x00\x05")]:
            with self.subTest(password=password):
                reply, channel = s.authorize(self.service.host, self.service.auth_port, ALICE[0], password,
                                             source=source)
                self.assertEqual(channel, 4)
                self.assertEqual(reply[8], code)
                self.assertNotIn(5, reply)
                self.assertNotIn(6, reply)
                self.assertTrue(reply[4].decode().endswith("/lite/signin"), reply[4])
        self.assertTrue(self.wait_line(r"refused Alice Smith from 127\.0\.0\.20: suspended$"))
        self.assertTrue(self.wait_line(r"refused Alice Smith from 127\.0\.0\.21: wrong screen name or password$"))
        self.assertIn("Alice Smith  (suspended)\n", self.service.account("list").stdout)

        r = self.service.account("unsuspend", "Alice Smith")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "unsuspended Alice Smith\n")
        self.sign_on(ALICE).sync()
        bob.wait_for(("online", "Alice Smith"), timeout=2)

    def test_the_bot_and_unknown_names_cannot_be_suspended(self):
        for command in ("suspend", "unsuspend"):
            for name in ("WittyCompass", "Nobody Here"):
                with self.subTest(command=command, name=name):
                    r = self.service.account(command, name)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertEqual(r.stdout, "")
        self.assertNotIn("suspended", self.service.account("list").stdout)


class LogLines(Case):
    def test_names_from_outside_cannot_forge_a_line(self):
        forged = "Evil\n2026-01-01 00:00:00 sign-on Alice Smith from 10.0.0.1"
        s.authorize(self.service.host, self.service.auth_port, forged, "x", source="127.0.0.5")
        time.sleep(0.3)
        log = self.service.log()
        self.assertNotIn("\n2026-01-01", log)
        self.assertIn("Evil\\x0a2026-01-01", log)


class Shutdown(Case):
    extra_args = ("--message-rate", "0", "--mailbox-max", "0")

    def test_sigterm_in_a_flood_delivers_or_keeps_each_message_once(self):
        alice = self.sign_on(ALICE)
        bob = self.sign_on(BOB)
        bob.sync()
        bob.bos.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        for i in range(3000):
            alice.send_im("Bob", "%04d " % i + "z" * 300)
        alice.send_im("WittyCompass", "help")
        alice.wait_for(lambda e: e[:2] == ("im", "WittyCompass"), timeout=20)
        self.restart()
        received = []
        try:
            while True:
                event = bob.next_event(timeout=3)
                if event[0] == "im":
                    received.append(int(event[2][:4]))
        except (s.Closed, ConnectionResetError, socket.timeout):
            pass
        bob = self.sign_on(BOB)
        kept = 0
        if len(received) < 3000:
            bob.wait_for(lambda e: e[0] == "mail", timeout=5)
            kept = bob.last[1]
        self.assertEqual(received, list(range(len(received))))
        self.assertEqual(len(received) + kept, 3000)


if __name__ == "__main__":
    unittest.main()
