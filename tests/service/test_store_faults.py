"""The store failing under a running service: the service killed during a flood
of messages that become mail (on whichever store the suite runs on); a
PostgreSQL server stopped and started again, or hung, under the service; a
standby promoted when the primary is gone; and the one-service claim on a
database kept across a restart, or lost to another service loudly."""

import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402

ALICE = ("Alice Smith", "alice-pw")
BOB = ("Bob", "bob-pw")
CAROL = ("Carol", "carol-pw")
DANA = ("Dana", "dana-pw")
ERIN = ("Erin", "erin-pw")
SERVICE_LOCK = (0x62776C2D, 0x73657276)  # the claim's advisory lock key, as pg_locks shows it


MARKER = 0x40000000  # request ids of the markers, above any message's


class ErrorReader(threading.Thread):
    """Collects the request ids of the error SNACs a connection receives, until it closes,
    and when the answer to each marker (an unknown SNAC) came: the service handles a
    connection's SNACs in order, so by then it had accepted or refused all sent before it."""

    def __init__(self, conn):
        super().__init__(daemon=True)
        self.conn = conn
        self.refused = set()
        self.markers = {}  # request id -> when its answer came

    def run(self):
        try:
            while True:
                channel, payload = self.conn.recv(timeout=30)
                if channel == 5:
                    continue
                if channel != 2:
                    continue
                kind = struct.unpack(">HH", payload[:4])
                if kind == (4, 1):
                    self.refused.add(struct.unpack(">I", payload[6:10])[0])
                elif kind == (0x0077, 1):
                    self.markers[struct.unpack(">I", payload[6:10])[0]] = time.monotonic()
        except (s.Closed, OSError):
            pass


class Flood:
    """Senders that each send one offline message after another to `to`, with
    request ids counting up, collecting the ids refused, until stopped."""

    def __init__(self, clients, to):
        self.clients = clients
        self.to = to
        self.readers = [ErrorReader(c.bos) for c in clients]
        for r in self.readers:
            r.start()
        self.sent = [0] * len(clients)
        self.halt = threading.Event()
        self.threads = [threading.Thread(target=self._send, args=(i,)) for i in range(len(clients))]
        for t in self.threads:
            t.start()

    def _send(self, i):
        while not self.halt.is_set():
            self.sent[i] += 1
            self.clients[i].send_im(self.to, "%d-%d" % (i, self.sent[i]), request_id=self.sent[i])
            time.sleep(0.002)

    def stop(self, test):
        """Stops sending, and waits until every message sent has had its answer."""
        self.halt.set()
        for t in self.threads:
            t.join()
        # Every answer is in once the service has answered a last request.
        for c in self.clients:
            c.bos.send(2, s.snac(0x0004, 0x0006, 0x7FFFFFFF, s.im_data("Nobody Here", "last")))
        deadline = time.monotonic() + 30
        while any(0x7FFFFFFF not in r.refused for r in self.readers) and time.monotonic() < deadline:
            time.sleep(0.1)
        test.assertTrue(all(0x7FFFFFFF in r.refused for r in self.readers), "no answer to the last request")

    def check_kept(self, test, kept):
        """Every message whose sender saw no error is among `kept` (texts); the
        number refused."""
        unrefused = {"%d-%d" % (i, n) for i, r in enumerate(self.readers)
                     for n in range(1, self.sent[i] + 1) if n not in r.refused}
        test.assertEqual(sorted(unrefused - set(kept)), [], "accepted without an error, yet not kept")
        test.assertEqual(len(kept), len(set(kept)), "a message kept twice")
        return sum(len(r.refused) - 1 for r in self.readers)


def sign_on_time(service, account):
    """The sign-on's reply code (None for success) and how long it took."""
    began = time.monotonic()
    reply, _ = s.authorize(service.host, service.auth_port, *account)
    return (None if 6 in reply else reply.get(8)), time.monotonic() - began


def mailbox(service, owner):
    """The texts of `owner`'s mail in the order it was kept, read from the store itself."""
    if s.ON_POSTGRES:
        url = s.with_database(s.POSTGRES, s.store_database(service.data))
        rows = s.psql(url, "SELECT encode(body, 'escape') FROM mail WHERE owner = '%s' ORDER BY id" % owner)
        return rows.splitlines()
    with sqlite3.connect(os.path.join(service.data, "service.db")) as db:
        return [row[0] if isinstance(row[0], str) else bytes(row[0]).decode() for row in
                db.execute("SELECT body FROM mail WHERE owner = ? ORDER BY id", (owner,))]


class KilledDuringAFlood(unittest.TestCase):
    def test_what_was_accepted_a_second_before_a_kill_is_mail_after_the_restart(self):
        first = s.Service(accounts=(ALICE, BOB), extra_args=("--message-rate", "0", "--mailbox-max", "0"))
        self.addCleanup(first.cleanup)
        alice = first.client(*ALICE)
        alice.sync()
        reader = ErrorReader(alice.bos)
        reader.start()
        sent = []
        began = time.monotonic()
        number = 0
        # Messages for Bob, who is offline: every one a write to the store.
        while time.monotonic() - began < 3.0:
            for _ in range(20):
                number += 1
                alice.send_im("Bob", "m%d" % number, request_id=number)
                sent.append((number, time.monotonic()))
            # A sender knows its messages accepted once the service has
            # handled them: the service reads no faster than its store takes
            # them, so what is still in the socket was not accepted yet.
            alice.bos.send(2, s.snac(0x0077, 0x0001, MARKER + number))
            time.sleep(0.005)
        time.sleep(0.5)
        killed = time.monotonic()
        first.proc.kill()
        first.proc.wait()
        reader.join(timeout=10)

        if not s.ON_POSTGRES:
            with sqlite3.connect(os.path.join(first.data, "service.db")) as db:
                self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        again = s.Service(data=first.data)
        self.addCleanup(again.cleanup)
        kept = mailbox(again, "bob")
        numbers = [int(text[1:]) for text in kept]
        self.assertEqual(numbers, sorted(numbers), "kept in the order sent")
        self.assertEqual(len(numbers), len(set(numbers)), "none kept twice")
        handled = max([m - MARKER for m, at in reader.markers.items() if at <= killed - 1.0], default=0)
        owed = [n for n, _ in sent if n <= handled and n not in reader.refused]
        missing = sorted(set(owed) - set(numbers))
        self.assertEqual(missing, [], "accepted a second before the kill, yet not kept")
        self.assertGreater(len(owed), 500, "the flood was too small to tell anything")
        # Bob hears of all of it when he signs on.
        bob = again.client(*BOB)
        bob.wait_for(("mail", len(kept)))
        bob.close()
        sys.stderr.write("\n  flood: %d sent, %d refused, %d kept, %d owed by the second before the kill\n"
                         % (len(sent), len(reader.refused), len(kept), len(owed)))


@unittest.skipUnless(os.path.exists(os.path.join(s.PostgresServer.BIN, "initdb")), "PostgreSQL is not installed")
@unittest.skipIf(s.ON_POSTGRES, "runs once, with the suite on SQLite: it starts a server of its own")
class PostgresGoesAway(unittest.TestCase):
    def test_members_keep_talking_and_the_service_comes_back_by_itself(self):
        server = s.PostgresServer()
        self.addCleanup(server.cleanup)
        url = s.create_database(server.url, "bwl_faults")
        service = s.Service(accounts=(ALICE, BOB, CAROL, DANA), store=url)
        self.addCleanup(service.cleanup)
        alice = service.client(*ALICE)
        bob = service.client(*BOB)
        alice.sync()
        bob.sync()

        server.stop()
        # Members already signed on talk on.
        alice.send_im("Bob", "still here")
        bob.wait_for(("im", "Alice Smith", "still here"))
        bob.send_im("Alice Smith", "me too")
        alice.wait_for(("im", "Bob", "me too"))
        # A sign-on is refused as unavailable, not as a wrong password; a
        # message that must become mail is refused to its sender.
        for _ in range(3):
            reply, _ = s.authorize(service.host, service.auth_port, *CAROL)
            self.assertNotIn(6, reply)
            self.assertEqual(reply.get(8), b"\x00\x02")
        alice.send_im("Dana", "are you there?", request_id=300)
        alice.wait_for(("error", 4, 0x0005))
        self.assertEqual(service.log().count("the store is unreachable"), 1, service.log())

        server.start()
        deadline = time.monotonic() + 15
        while True:
            reply, _ = s.authorize(service.host, service.auth_port, *CAROL)
            if 6 in reply:
                break
            self.assertEqual(reply.get(8), b"\x00\x02")
            self.assertLess(time.monotonic(), deadline, "no sign-on after the server came back: " + service.log())
            time.sleep(0.25)
        self.assertIn("the store is reachable again", service.log())
        alice.send_im("Dana", "now it is kept", request_id=301)
        self.assertEqual(alice.sync(), [])
        dana = service.client(*DANA)
        dana.wait_for(("mail", 1))
        for c in (alice, bob, dana):
            c.close()


    def test_a_flood_through_an_outage_keeps_or_refuses_every_message(self):
        server = s.PostgresServer()
        self.addCleanup(server.cleanup)
        url = s.create_database(server.url, "bwl_flood")
        senders = [("Sender %d" % i, "sender-pw-%d" % i) for i in range(8)]
        service = s.Service(accounts=senders + [DANA], store=url,
                            extra_args=("--message-rate", "0", "--mailbox-max", "0"))
        self.addCleanup(service.cleanup)
        clients = [service.client(*account) for account in senders]
        for c in clients:
            c.sync()
        readers = [ErrorReader(c.bos) for c in clients]
        for r in readers:
            r.start()
        stop = threading.Event()
        sent = [0] * len(clients)

        def flood(i):
            while not stop.is_set():
                sent[i] += 1
                clients[i].send_im("Dana", "%d-%d" % (i, sent[i]), request_id=sent[i])
                time.sleep(0.001)

        threads = [threading.Thread(target=flood, args=(i,)) for i in range(len(clients))]
        for t in threads:
            t.start()
        time.sleep(1.5)
        server.stop()
        time.sleep(2.0)
        server.start()
        time.sleep(3.0)
        stop.set()
        for t in threads:
            t.join()
        # Every answer is in once the service has answered a last request.
        for c in clients:
            c.bos.send(2, s.snac(0x0004, 0x0006, 0x7FFFFFFF, s.im_data("Nobody Here", "last")))
        deadline = time.monotonic() + 30
        while any(0x7FFFFFFF not in r.refused for r in readers) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(all(0x7FFFFFFF in r.refused for r in readers), "no answer to the last request: " + "\n".join(
            line for line in service.log().splitlines() if "sign-o" not in line))
        self.assertIsNone(service.proc.poll(), "the service ended")
        kept = s.psql(url, "SELECT encode(body, 'escape') FROM mail WHERE owner = 'dana' ORDER BY id").split()
        refused = sum(len(r.refused) - 1 for r in readers)
        self.assertGreater(refused, 0, "nothing was refused while the server was down")
        self.assertEqual(len(kept), len(set(kept)), "a message kept twice")
        self.assertEqual(len(kept) + refused, sum(sent), "a message neither kept nor refused")
        for i, r in enumerate(readers):
            mine = [int(text.split("-")[1]) for text in kept if text.startswith("%d-" % i)]
            self.assertEqual(mine, sorted(mine), "one sender's messages out of order")
            self.assertFalse(set(mine) & r.refused, "a message both kept and refused")
        self.assertEqual(service.log().count("the store is unreachable"), 1)
        sys.stderr.write("\n  flood through an outage: %d sent, %d kept, %d refused\n" % (sum(sent), len(kept), refused))
        for c in clients:
            c.close()

    def test_a_hung_server_is_given_up_on_within_seconds(self):
        # SIGSTOP: the server's kernel still accepts connections and
        # acknowledges what is sent, so only a deadline of the service's own
        # ends each wait.
        server = s.PostgresServer()
        self.addCleanup(server.cleanup)
        url = s.create_database(server.url, "bwl_hung")
        service = s.Service(accounts=(ALICE, BOB, CAROL, DANA, ERIN), store=url,
                            extra_args=("--message-rate", "0", "--mailbox-max", "0"))
        self.addCleanup(service.cleanup)
        alice = service.client(*ALICE)
        bob = service.client(*BOB)
        erin = service.client(*ERIN)
        for c in (alice, bob, erin):
            c.sync()
        flood = Flood([erin], "Dana")
        time.sleep(1.0)
        server.freeze()
        frozen = time.monotonic()
        # Sign-ons are answered as unavailable within seconds, one after another.
        waits = []
        for _ in range(3):
            code, took = sign_on_time(service, CAROL)
            self.assertEqual(code, b"\x00\x02")
            waits.append(took)
        self.assertLess(max(waits), 5.0, "sign-on answers took %s s" % waits)
        # Members online talk on, the whole time.
        for n in range(3):
            alice.send_im("Bob", "still here %d" % n)
            bob.wait_for(("im", "Alice Smith", "still here %d" % n))
            bob.send_im("Alice Smith", "me too %d" % n)
            alice.wait_for(("im", "Bob", "me too %d" % n))
        self.assertIn("the store is unreachable", service.log())
        while time.monotonic() - frozen < 8:
            time.sleep(0.1)
        server.thaw()
        thawed = time.monotonic()
        while True:
            code, _ = sign_on_time(service, CAROL)
            if code is None:
                break
            self.assertLess(time.monotonic() - thawed, 10, "no sign-on after the server thawed: " + service.log())
            time.sleep(0.25)
        back = time.monotonic() - thawed
        time.sleep(1.0)
        flood.stop(self)
        kept = s.psql(url, "SELECT encode(body, 'escape') FROM mail WHERE owner = 'dana' ORDER BY id").split()
        refused = flood.check_kept(self, kept)
        self.assertGreater(refused, 0, "nothing was refused while the server was hung")
        self.assertIsNone(service.proc.poll(), "the service ended")
        sys.stderr.write("\n  hung server: sign-ons answered in %s s; back %.1f s after the thaw; "
                         "%d sent, %d kept, %d refused\n"
                         % ("/".join("%.2f" % w for w in waits), back, sum(flood.sent), len(kept), refused))
        for c in (alice, bob):
            c.close()


@unittest.skipUnless(os.path.exists(os.path.join(s.PostgresServer.BIN, "initdb")), "PostgreSQL is not installed")
@unittest.skipIf(s.ON_POSTGRES, "runs once, with the suite on SQLite: it starts servers of its own")
class StandbyTakesOver(unittest.TestCase):
    """A primary and its synchronous standby in one store URL: the primary lost
    (killed, or hung as a frozen host is), the standby promoted."""

    def test_sign_ons_come_back_within_seconds_of_the_promotion_and_nothing_is_lost(self):
        for how in os.environ.get("BWL_FAILOVER", "killed hung").split():
            with self.subTest(primary=how):
                self.fail_over(how)

    def fail_over(self, how):
        primary = s.PostgresServer()
        self.addCleanup(primary.cleanup)
        standby = s.PostgresServer(standby_of=primary)
        self.addCleanup(standby.cleanup)
        s.psql(primary.url, "ALTER SYSTEM SET synchronous_standby_names = '*'")
        s.psql(primary.url, "SELECT pg_reload_conf()")
        deadline = time.monotonic() + 30
        while s.psql(primary.url, "SELECT sync_state FROM pg_stat_replication").strip() != "sync":
            self.assertLess(time.monotonic(), deadline, "the standby never became synchronous")
            time.sleep(0.1)
        s.create_database(primary.url, "bwl_failover")
        url = "postgresql://bwl_test@127.0.0.1:%d,127.0.0.1:%d/bwl_failover?target_session_attrs=read-write" % (
            primary.port, standby.port)
        senders = [("Sender %d" % i, "sender-pw-%d" % i) for i in range(4)]
        service = s.Service(accounts=senders + [CAROL, DANA], store=url,
                            extra_args=("--message-rate", "0", "--mailbox-max", "0"))
        self.addCleanup(service.cleanup)
        clients = [service.client(*account) for account in senders]
        for c in clients:
            c.sync()
        flood = Flood(clients, "Dana")
        time.sleep(1.5)
        if how == "killed":
            primary.stop("immediate")
        else:
            primary.freeze()
        # As a watchdog would: a while later, the standby is promoted.
        time.sleep(2.0)
        standby.promote()
        promoted = time.monotonic()
        while True:
            code, _ = sign_on_time(service, CAROL)
            if code is None:
                break
            self.assertEqual(code, b"\x00\x02")
            self.assertLess(time.monotonic() - promoted, 30, "no sign-on after the promotion: " + service.log())
            time.sleep(0.1)
        back = time.monotonic() - promoted
        time.sleep(1.5)
        flood.stop(self)
        kept = s.psql(s.with_database(standby.url, "bwl_failover"),
                      "SELECT encode(body, 'escape') FROM mail WHERE owner = 'dana' ORDER BY id").split()
        refused = flood.check_kept(self, kept)
        self.assertIsNone(service.proc.poll(), "the service ended")
        sys.stderr.write("\n  failover, primary %s: first sign-on %.2f s after the promotion; "
                         "%d sent, %d kept, %d refused\n" % (how, back, sum(flood.sent), len(kept), refused))
        self.assertLess(back, 5.0, "sign-ons came back %.1f s after the promotion: %s" % (back, service.log()[-3000:]))
        for c in clients:
            c.close()


@unittest.skipUnless(os.path.exists(os.path.join(s.PostgresServer.BIN, "initdb")), "PostgreSQL is not installed")
@unittest.skipIf(s.ON_POSTGRES, "runs once, with the suite on SQLite: it starts a server of its own")
class OneServicePerDatabase(unittest.TestCase):
    def claim_holders(self, url):
        """The users of the backends that hold the service's claim."""
        return s.psql(url, "SELECT a.usename FROM pg_locks l JOIN pg_stat_activity a USING (pid) "
                           "WHERE l.locktype = 'advisory' AND l.granted AND l.classid = %d AND l.objid = %d"
                      % SERVICE_LOCK).split()

    def second_service(self, url):
        data = tempfile.mkdtemp(prefix="bwl-store-")
        self.addCleanup(shutil.rmtree, data, True)
        return subprocess.run([s.SERVICE, "serve", "--config", "", "--data", data, "--store", url, "--listen",
                               "127.0.0.1", "--auth-port", str(s.free_port()), "--bos-port", str(s.free_port()),
                               "--http-port", "0", "--https-port", "0"], capture_output=True, text=True, timeout=30)

    def test_the_claim_is_taken_again_at_once_after_a_restart(self):
        server = s.PostgresServer()
        self.addCleanup(server.cleanup)
        url = s.create_database(server.url, "bwl_claim")
        first = s.Service(accounts=(ALICE, CAROL), store=url)
        self.addCleanup(first.cleanup)
        self.assertEqual(self.claim_holders(url), ["bwl_test"])
        server.stop()
        server.start()
        restarted = time.monotonic()
        # No member does anything meanwhile: the service finds the lost
        # connection by itself.
        while not self.claim_holders(url):
            self.assertLess(time.monotonic() - restarted, 10, "the claim was not taken again: " + first.log())
            time.sleep(0.1)
        taken = time.monotonic() - restarted
        r = self.second_service(url)
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        self.assertIn("another bwl-service is serving this database", r.stderr)
        self.assertIsNone(first.proc.poll(), "the first service goes on")
        first.client(*CAROL).close()
        sys.stderr.write("\n  claim taken again %.1f s after the restart\n" % taken)

    def test_a_service_that_finds_its_claim_taken_stops_with_a_status_of_its_own(self):
        server = s.PostgresServer()
        self.addCleanup(server.cleanup)
        url = s.create_database(server.url, "bwl_claim")
        # The first service connects as a user of its own, whom the test can
        # shut out for a while: another service takes the claim meanwhile.
        s.psql(server.url, "CREATE ROLE bwl_first LOGIN SUPERUSER")
        first_url = url.replace("bwl_test@", "bwl_first@")
        first = s.Service(accounts=(ALICE, CAROL), store=first_url)
        self.addCleanup(first.cleanup)
        first.client(*ALICE).close()
        s.psql(url, "ALTER ROLE bwl_first NOLOGIN")
        s.psql(url, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'bwl_first'")
        deadline = time.monotonic() + 10
        while s.psql(url, "SELECT count(*) FROM pg_stat_activity WHERE usename = 'bwl_first'").strip() != "0":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        second = s.Service(accounts=(), store=url)
        self.addCleanup(second.cleanup)
        s.psql(url, "ALTER ROLE bwl_first LOGIN")
        try:
            status = first.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("the first service goes on serving: " + first.log())
        self.assertEqual(status, 4, first.log())
        self.assertIn("lost the claim on the database: another bwl-service is serving this database", first.log())
        # The second serves on.
        self.assertIsNone(second.proc.poll())
        second.client(*CAROL).close()
        self.assertEqual(self.claim_holders(url), ["bwl_test"])


if __name__ == "__main__":
    unittest.main()
