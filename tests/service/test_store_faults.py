"""The store failing under a running service: the service killed during a flood
of messages that become mail (on whichever store the suite runs on), and a
PostgreSQL server stopped and started again under the service."""

import os
import socket
import sqlite3
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402

ALICE = ("Alice Smith", "alice-pw")
BOB = ("Bob", "bob-pw")
CAROL = ("Carol", "carol-pw")
DANA = ("Dana", "dana-pw")


class ErrorReader(threading.Thread):
    """Collects the request ids of the error SNACs a connection receives, until it closes."""

    def __init__(self, conn):
        super().__init__(daemon=True)
        self.conn = conn
        self.refused = set()

    def run(self):
        try:
            while True:
                channel, payload = self.conn.recv(timeout=30)
                if channel == 5:
                    continue
                if channel == 2 and struct.unpack(">HH", payload[:4]) == (4, 1):
                    self.refused.add(struct.unpack(">I", payload[6:10])[0])
        except (s.Closed, OSError):
            pass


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
        owed = [n for n, at in sent if at <= killed - 1.0 and n not in reader.refused]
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
        self.assertTrue(all(0x7FFFFFFF in r.refused for r in readers), "no answer to the last request")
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


if __name__ == "__main__":
    unittest.main()
