"""bwl-service as a cluster: three nodes on 127.0.0.1, .2 and .3 with the standard
ports, one PostgreSQL store and one Redis server, against scripted clients and
the web site. A member on any node is to everyone what a member on the same node
would be: sign-on placement, presence, messages, mail, the bot, the web site,
the account commands and the sign-on throttle.

Runs in the test command's "service cluster" suite, which sets BWL_TEST_STORE
and BWL_TEST_REDIS; elsewhere, and with a build without cluster mode, it skips.
"""

import http.client
import os
import re
import struct
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402

ALICE = ("Alice Smith", "alice-pw")
BOB = ("Bob", "bob-pw")
CAROL = ("Carol", "carol-pw")
DANA = ("Dana", "dana-pw")
ERIN = ("Erin", "erin-pw")
BOT = "WittyCompass"


def skip_without_a_cluster(cls):
    missing = s.cluster_missing()
    return unittest.skip(missing)(cls) if missing else cls


class ClusterCase(unittest.TestCase):
    """One cluster for the whole class; each test starts with nobody online."""

    accounts = (ALICE, BOB, CAROL, DANA, ERIN)
    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.cluster = s.Cluster(cls.__name__, accounts=cls.accounts, extra_args=cls.extra_args)
        cls.addClassCleanup(cls.cluster.cleanup)

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.cluster.wait_until_alone()

    def sign_on(self, account, via=1, on=None, ready=True, seconds=10):
        """Signs on through node `via`; or, with `on`, onto node `on`: through it, and again
        until the cluster puts the member there. A node's count of its members may lag a
        moment behind a member's going, and these tests are about what follows a placement
        (Placement tests the placing). Buddies hear of the member only once placed. A member
        made ready is returned once every node lists them online; what came before the
        sync is left out, so a test that waits for the mail count signs on not ready."""
        deadline = time.monotonic() + seconds
        while True:
            client = self.cluster.client(account, via=on or via, ready=False)
            self.clients.append(client)
            if on is None or self.cluster.number_of(client) == on:
                break
            client.close()
            self.assertLess(time.monotonic(), deadline, "%s never placed on node%d" % (account[0], on))
            time.sleep(0.2)
        if ready:
            client.ready()
        client.sync()
        if ready:
            self.cluster.wait_listed([client.name])
        return client


@skip_without_a_cluster
class Placement(ClusterCase):
    def test_each_sign_on_goes_to_the_least_loaded_node(self):
        # Even loads: the node asked; then by name. A cookie counts at once.
        cases = [(ALICE, 1, 1), (BOB, 1, 2), (CAROL, 1, 3), (DANA, 3, 3), (ERIN, 2, 2)]
        ring = []
        for account, via, on in cases:
            client = self.cluster.client(account, via=via)
            self.clients.append(client)
            self.assertEqual(client.bos_address, "%s:%d" % (self.cluster.node(on).host, self.cluster.BOS_PORT),
                             "%s through node%d" % (account[0], via))
            ring.append(client)
        self.cluster.wait_listed([c.name for c in ring])
        # Each works where it was sent: a ring of messages across the nodes.
        for sender, recipient in zip(ring, ring[1:] + ring[:1]):
            sender.send_im(recipient.name, "from " + sender.name)
        for sender, recipient in zip(ring, ring[1:] + ring[:1]):
            self.assertEqual(recipient.wait_for(("im", sender.name, "from " + sender.name)), [])


@skip_without_a_cluster
class SignOn(ClusterCase):
    def test_failed_sign_ons_from_one_address_count_on_every_node(self):
        stranger = "127.0.0.50"
        for via in (1, 2, 3, 1, 2):
            reply, _ = s.authorize(self.cluster.node(via).host, self.cluster.AUTH_PORT, "Erin", "wrong",
                                   source=stranger)
            self.assertEqual(reply.get(8), b"\x00\x05", "guess through node%d" % via)
        for node in self.cluster.nodes:
            reply, _ = s.authorize(node.host, self.cluster.AUTH_PORT, *ERIN, source=stranger)
            self.assertEqual(reply.get(8), b"\x00\x18", node.name)
            self.assertNotIn(6, reply)

    def test_a_sign_on_through_another_node_ends_the_first(self):
        first = self.sign_on(BOB, on=1)
        carol = self.sign_on(CAROL, on=2)
        carol.add_buddy("Bob")
        carol.wait_for(("online", "Bob"))
        # The least loaded node: node3, unless node1 or node2 still counts an earlier member.
        second = self.sign_on(BOB, via=3)
        self.assertNotEqual(self.cluster.number_of(second), 1)
        self.assertEqual(first.wait_for(("close",)), [])
        self.assertTrue(first.bos.closed_within(3))
        self.assertEqual(carol.wait_for(("online", "Bob")), [("offline", "Bob")])
        second.send_im("Carol", "the newer one")
        carol.wait_for(("im", "Bob", "the newer one"))
        self.assertEqual(carol.quiet_for(0.5), [])


@skip_without_a_cluster
class OneSession(ClusterCase):
    def test_two_sign_ons_at_once_through_two_nodes_leave_one_session(self):
        import threading
        rounds = 20
        for round_ in range(rounds):
            barrier = threading.Barrier(2)
            replies = [None, None]

            def authorize(i, via):
                barrier.wait()
                replies[i] = s.authorize(self.cluster.node(via).host, self.cluster.AUTH_PORT, *CAROL)[0]

            threads = [threading.Thread(target=authorize, args=(i, via)) for i, via in enumerate((1, 2))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            # Both cookies redeemed at the same moment, wherever each was sent.
            clients = [None, None]
            barrier = threading.Barrier(2)

            def redeem(i):
                barrier.wait()
                clients[i] = s.Client(None, None, *CAROL, reply=replies[i])

            threads = [threading.Thread(target=redeem, args=(i,)) for i in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.clients += clients
            # The one that lost is told with channel 4 (or its connection closes).
            left = [c for c in clients
                    if not {("close",), ("closed",)} & set(e[:1] for e in c.quiet_for(1.0))]
            self.assertEqual(len(left), 1, "round %d: %d sessions of one member" % (round_, len(left)))
            for c in clients:
                c.close()
            self.cluster.wait_until_alone()
        sys.stderr.write("\n  two sign-ons at once through two nodes, %d rounds: one session each time\n" % rounds)


@skip_without_a_cluster
class Presence(ClusterCase):
    def test_arrivals_and_departures_are_the_frames_of_one_node(self):
        alice = self.sign_on(ALICE, on=1)
        dana = self.sign_on(DANA, on=2)
        carol = self.sign_on(CAROL, on=3)
        watchers = (alice, dana, carol)
        for w in watchers:
            w.add_buddy("bob")
            w.sync()
        bob = self.sign_on(BOB, on=2)
        arrivals = []
        for w in watchers:
            self.assertEqual(w.wait_for(("online", "Bob")), [], w.name)
            arrivals.append(w.last_payload)
        bob.close()
        departures = []
        for w in watchers:
            self.assertEqual(w.wait_for(("offline", "Bob")), [], w.name)
            departures.append(w.last_payload)
        # Dana shares Bob's node: what she got is what one node sends.
        self.assertEqual(arrivals, [arrivals[1]] * 3)
        self.assertEqual(departures, [departures[1]] * 3)

    def test_the_list_at_ready_shows_buddies_on_every_node(self):
        erin = self.sign_on(ERIN)
        erin.add_buddy("Bob")
        erin.add_buddy("carol")
        erin.add_buddy("Dana")  # stays away
        erin.sync()
        erin.close()
        self.cluster.wait_until_alone()
        self.sign_on(BOB, on=1)
        self.sign_on(CAROL, on=2)
        erin = self.sign_on(ERIN, ready=False, on=3)
        erin.ready()
        online = set()
        while online != {"Bob", "Carol"}:
            erin.wait_for(lambda e: e[0] in ("online", "offline"))
            self.assertEqual(erin.last[0], "online")
            online.add(erin.last[1])
        self.assertEqual(erin.quiet_for(0.5), [])

    def test_the_bot_is_online_on_every_node(self):
        for n, account in enumerate((ALICE, BOB, CAROL), start=1):
            c = self.sign_on(account, on=n)
            c.add_buddy("witty compass")
            c.wait_for(("online", BOT))


@skip_without_a_cluster
class PresenceWhereWatched(ClusterCase):
    """A node follows the presence of the members its own members watch, and no other:
    it reads nothing of the others' comings and goings beyond its own beat."""

    def redis_bytes(self):
        return [node.metric("bwl_redis_read_bytes_total") for node in self.cluster.nodes]

    def test_a_node_whose_members_watch_nobody_reads_nothing_of_arrivals_and_departures(self):
        alice = self.sign_on(ALICE, on=1, ready=False)
        alice.add_buddy("Bob")
        alice.ready()
        alice.sync()
        self.sign_on(ERIN, on=3, ready=False).ready()  # node3: a member who watches no one
        # No web page is asked for from here on: the people page reads Redis too.
        baseline_seconds = 4.0
        before = self.redis_bytes()
        time.sleep(baseline_seconds)
        idle = [b - a for a, b in zip(before, self.redis_bytes())]
        events = 0
        started = time.monotonic()
        before = self.redis_bytes()
        for _ in range(10):
            bob = self.cluster.client(BOB, via=2)
            bob.sync()
            alice.wait_for(("online", "Bob"))
            bob.close()
            alice.wait_for(("offline", "Bob"))
            events += 2
        churn = [b - a for a, b in zip(before, self.redis_bytes())]
        seconds = time.monotonic() - started
        per_event = [(c - i * seconds / baseline_seconds) / events for c, i in zip(churn, idle)]
        sys.stderr.write("\n  bytes read from Redis per arrival or departure, nodes 1-3: %s (beats alone: %s "
                         "bytes/s)\n" % (", ".join("%.1f" % b for b in per_event),
                                         ", ".join("%.0f" % (i / baseline_seconds) for i in idle)))
        # A beat or two more or less in the window is at most a few hundred bytes in all.
        self.assertLess(per_event[2], 25, "node3 watches no one")
        self.assertGreater(per_event[0], 25, "node1 watches Bob: it hears of him")


@skip_without_a_cluster
class Messages(ClusterCase):
    extra_args = ("--message-rate", "0")

    def test_delivered_across_nodes_as_on_one_node(self):
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        carol = self.sign_on(CAROL, on=3)
        dana = self.sign_on(DANA, on=1)
        text = "Hello & <friends> \xe9t\xe9"
        alice.send_im("bob", text.encode("cp1252"))
        alice.send_im("DANA", text.encode("cp1252"))
        bob.wait_for(("im", "Alice Smith", text))
        dana.wait_for(("im", "Alice Smith", text))
        # Dana shares Alice's node: her frame is the one-node frame.
        self.assertEqual(bob.last_payload, dana.last_payload)
        bob.send_im("alicesmith", "back from node2")
        alice.wait_for(("im", "Bob", "back from node2"))
        carol.send_im("Bob", "and from node3")
        bob.wait_for(("im", "Carol", "and from node3"))
        for c in (alice, bob, carol, dana):
            self.assertEqual(c.quiet_for(0.3), [], c.name)

    def test_one_senders_messages_arrive_in_order(self):
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        for i in range(200):
            alice.send_im("Bob", "%03d" % i, request_id=1000 + i)
        got = []
        while len(got) < 200:
            bob.wait_for(lambda e: e[0] == "im", timeout=15)
            got.append(bob.last[2])
        self.assertEqual(got, ["%03d" % i for i in range(200)])
        self.assertEqual(alice.sync(), [], "no refusal")

    def test_to_someone_away_it_is_mail_and_to_no_one_an_error(self):
        alice = self.sign_on(ALICE, on=1)
        erin = self.sign_on(ERIN, on=2)
        alice.add_buddy("Erin")
        alice.wait_for(("online", "Erin"))
        erin.close()
        alice.wait_for(("offline", "Erin"))
        alice.send_im("Erin", "while you were out")
        alice.send_im("Erin", "and again")
        self.assertEqual(alice.sync(), [])
        alice.send_im("Nobody Here", "hi", request_id=4242)
        self.assertEqual(alice.wait_for(("error", 4, 0x0004)), [])
        self.assertEqual(struct.unpack(">I", alice.last_payload[6:10])[0], 4242)
        erin = self.sign_on(ERIN, on=3, ready=False)
        erin.ready()
        self.assertEqual(erin.wait_for(("mail", 2)), [])


class Browser:
    """A visitor of one node's web site, whose cookies it may carry to another node."""

    def __init__(self, cluster, number):
        self.cluster = cluster
        self.host = cluster.node(number).host
        self.cookies = {}

    def request(self, method, path, form=None):
        conn = http.client.HTTPConnection(self.host, self.cluster.http_port, timeout=15)
        try:
            headers = {}
            if self.cookies:
                headers["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
            body = None
            if form is not None:
                body = urllib.parse.urlencode(form, encoding="cp1252")
                headers["Content-Type"] = "application/x-www-form-urlencoded"
            conn.request(method, path, body=body, headers=headers)
            res = conn.getresponse()
            data = res.read().decode("cp1252", errors="replace")
            for value in res.headers.get_all("Set-Cookie") or []:
                name, _, rest = value.partition("=")
                self.cookies[name] = rest.split(";", 1)[0]
            return res.status, res.headers, data
        finally:
            conn.close()

    def get(self, path):
        return self.request("GET", path)

    def token(self):
        return hidden(self.get("/")[2], "csrf")

    def sign_in(self, account):
        body = self.get("/lite/signin")[2]
        return self.request("POST", "/lite/signin", {"csrf": hidden(body, "csrf"), "next": "/lite/mail",
                                                     "screen_name": account[0], "password": account[1]})


def hidden(body, name):
    found = re.search(r'name="%s" value="([^"]*)"' % re.escape(name), body)
    return found.group(1) if found else ""


@skip_without_a_cluster
class WebSite(ClusterCase):
    def test_mail_written_on_one_node_chimes_on_another(self):
        dana = self.sign_on(DANA, on=1)
        writer = Browser(self.cluster, 3)
        self.assertEqual(writer.sign_in(CAROL)[0], 303)
        status, headers, _ = writer.request("POST", "/lite/mail/write", {
            "csrf": writer.token(), "to": "dana", "subject": "Ding", "body": "Hear this on node1?"})
        self.assertEqual((status, headers["Location"]), (303, "/lite/mail?sent=Dana"))
        self.assertEqual(dana.wait_for(("mail", 1)), [])

    def test_every_node_shows_everyone_online_and_the_bot_once(self):
        members = [self.sign_on(account, on=n) for n, account in enumerate((ALICE, BOB, CAROL), start=1)]
        for node in self.cluster.nodes:
            with self.subTest(node=node.name):
                self.assertEqual(self.cluster.online_count(node.number), 4)
                self.assertEqual(sorted(self.cluster.online_names(node.number)),
                                 sorted([BOT] + [m.name for m in members]))

    def test_the_bot_answers_on_every_node(self):
        for n, account in enumerate((ALICE, BOB, CAROL), start=1):
            with self.subTest(node=n):
                c = self.sign_on(account, on=n)
                c.send_im("witty compass", "weather Lisbon")
                self.assertEqual(c.wait_for(lambda e: e[0] == "im", timeout=10), [])
                self.assertEqual(c.last[1], BOT)
                self.assertIn("Simulated", c.last[2])

    def test_a_web_session_made_on_one_node_holds_on_another(self):
        browser = Browser(self.cluster, 1)
        status, headers, _ = browser.sign_in(ERIN)
        self.assertEqual((status, headers["Location"]), (303, "/lite/mail"))
        browser.host = self.cluster.node(2).host
        status, _, body = browser.get("/lite/mail")
        self.assertEqual(status, 200)
        self.assertIn("Mailbox of Erin", body)
        self.assertIn("Signed in as", browser.get("/")[2])


@skip_without_a_cluster
class AccountCommands(ClusterCase):
    def test_passwd_and_remove_end_the_session_on_its_node(self):
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        erin = self.sign_on(ERIN, on=3)
        alice.add_buddy("Bob")
        alice.add_buddy("Erin")
        alice.sync()

        r = self.cluster.account("passwd", "bob", stdin="bob-new\n", cluster=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(bob.wait_for(("close",), timeout=10), [])
        alice.wait_for(("offline", "Bob"))
        reply, _ = s.authorize(self.cluster.node(2).host, self.cluster.AUTH_PORT, *BOB)
        self.assertEqual(reply.get(8), b"\x00\x05")
        self.sign_on(("Bob", "bob-new"), via=2)

        r = self.cluster.account("remove", "Erin", cluster=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(erin.wait_for(("close",), timeout=10), [])
        alice.wait_for(("offline", "Erin"))
        reply, _ = s.authorize(self.cluster.node(3).host, self.cluster.AUTH_PORT, *ERIN)
        self.assertEqual(reply.get(8), b"\x00\x05")


if __name__ == "__main__":
    unittest.main()
