"""A cluster losing a piece: a node killed with SIGKILL, a node stopped with
SIGTERM, and the Redis server stopped and started again under running nodes.
Members elsewhere hear of those who went, those who went sign on again through
a live node, and no message is lost in silence.

Runs in the test command's "service cluster" suite (PostgreSQL and Redis);
elsewhere, and with a build without cluster mode, it skips.
"""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402
from test_cluster import ALICE, BOB, CAROL, DANA, ERIN, ClusterCase, skip_without_a_cluster  # noqa: E402


def mail_texts(cluster, owner):
    """The texts of the mail kept for `owner` (normal name), read from the store itself."""
    rows = s.psql(cluster.store, "SELECT encode(body, 'escape') FROM mail WHERE owner = '%s' ORDER BY id" % owner)
    return rows.splitlines()


class FaultCase(ClusterCase):
    """Each class breaks its cluster: nothing to wait for after its test."""

    @classmethod
    def set_up_with_redis_of_its_own(cls, redis):
        """The class's cluster on a Redis of its own, so that breaking it leaves the suite's alone."""
        cls.redis = redis
        cls.addClassCleanup(cls.redis.cleanup)
        cls.cluster = s.Cluster(cls.__name__, accounts=cls.accounts, redis=cls.redis.url)
        cls.addClassCleanup(cls.cluster.cleanup)

    def tearDown(self):
        for c in self.clients:
            c.close()

    def wait_online(self, watcher, *names):
        waiting = set(names)
        while waiting:
            watcher.wait_for(lambda e: e[0] == "online" and e[1] in waiting)
            waiting.discard(watcher.last[1])

    def taking_sign_ons(self, nodes, seconds=30):
        """Waits until each of `nodes` hands out sign-ons (refusing meanwhile as temporarily
        unavailable); returns how long that took."""
        began = time.monotonic()
        for node in nodes:
            while True:
                reply, _ = s.authorize(node.host, self.cluster.AUTH_PORT, *ERIN)
                if 6 in reply:
                    break
                self.assertEqual(reply.get(8), b"\x00\x02")
                self.assertLess(time.monotonic() - began, seconds, "no sign-on through %s: %s"
                                % (node.name, self.cluster.logs()))
                time.sleep(0.25)
        return time.monotonic() - began

    def kept_or_refused(self, sender, owner, text, request_id, seconds=15):
        """Waits until the message is mail in the store or its sender has an error SNAC for it;
        returns which, with the other events the sender got meanwhile. A node may need a
        moment to learn that a recipient's node is gone, but never forgets the message."""
        deadline = time.monotonic() + seconds
        seen = []
        while time.monotonic() < deadline:
            if text in mail_texts(self.cluster, owner):
                return "kept", seen
            seen += sender.quiet_for(0.25)
            for e in seen:
                if e[0] == "error" and e[1] == 4:
                    return "refused", [other for other in seen if other is not e]
        self.fail("a message to %s neither refused nor kept as mail in %d s: %r" % (owner, seconds, seen))


@skip_without_a_cluster
class NodeKilled(FaultCase):
    def test_its_members_depart_everywhere_and_sign_on_again_through_a_live_node(self):
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        carol = self.sign_on(CAROL, on=3)
        dana = self.sign_on(DANA, on=2)
        watchers = {alice.name: alice, carol.name: carol}
        for w in watchers.values():
            w.add_buddy("Bob")
            w.add_buddy("Dana")
            self.wait_online(w, "Bob", "Dana")

        self.cluster.node(2).kill()
        killed = time.monotonic()
        seen = {name: [] for name in watchers}
        alice.send_im("Dana", "are you still there?", request_id=900)
        outcome, seen["Alice Smith"] = self.kept_or_refused(alice, "dana", "are you still there?", 900)
        # Bob comes back at once, and not to the node that is gone.
        bob.close()
        dana.close()
        again = self.sign_on(BOB, via=1)
        self.assertNotEqual(self.cluster.number_of(again), 2)
        again.send_im("Carol", "back again")
        seen["Carol"] += carol.wait_for(("im", "Bob", "back again"), timeout=10)

        for name, w in watchers.items():
            if ("offline", "Dana") not in seen[name]:
                seen[name] += w.wait_for(("offline", "Dana"), timeout=max(0.1, 15 - (time.monotonic() - killed)))
            seen[name] += w.quiet_for(1.0)
            # Bob is online again: whatever a watcher heard of him ends with that.
            about_bob = [e for e in seen[name] if e[1:] == ("Bob",)]
            self.assertIn(about_bob[-1:], ([], [("online", "Bob")]), name)
        dana = self.sign_on(DANA, via=3, ready=False)
        dana.ready()
        if outcome == "kept":
            self.assertEqual(dana.wait_for(("mail", 1)), [])
        sys.stderr.write("\n  a message to a member of the killed node: %s\n" % outcome)


@skip_without_a_cluster
class NodeStopped(FaultCase):
    def test_its_members_are_told_and_depart_everywhere_within_two_seconds(self):
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        carol = self.sign_on(CAROL, on=3)
        for w in (alice, carol):
            w.add_buddy("Bob")
            w.wait_for(("online", "Bob"))
        node = self.cluster.node(2)
        node.proc.terminate()
        stopped = time.monotonic()
        self.assertEqual(bob.wait_for(("close",), timeout=5), [])
        for w in (alice, carol):
            w.wait_for(("offline", "Bob"), timeout=max(0.1, 2 - (time.monotonic() - stopped)))
        self.assertEqual(node.proc.wait(timeout=15), 0)
        again = self.sign_on(BOB, via=1)
        self.assertNotEqual(self.cluster.number_of(again), 2)
        alice.wait_for(("online", "Bob"))


@skip_without_a_cluster
class NodePausedPastTheAcknowledgementWait(FaultCase):
    """The node of a message's recipient paused for 6 s: longer than the sender's node waits
    for an acknowledgement (5 s), shorter than the fence time. Each message arrives once: the
    sender's node keeps it as mail only if the recipient's node has not taken it, and the
    recipient's node drops what was kept so."""

    def test_each_message_arrives_exactly_once(self):
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        texts = ["while paused %d" % i for i in range(20)]
        node = self.cluster.node(2)
        node.proc.send_signal(signal.SIGSTOP)
        try:
            for i, text in enumerate(texts):
                alice.send_im("Bob", text, request_id=3000 + i)
                time.sleep(0.05)
            time.sleep(6 - 0.05 * len(texts))
        finally:
            node.proc.send_signal(signal.SIGCONT)
        events = bob.quiet_for(8)
        delivered = [e[2] for e in events if e[0] == "im"]
        refused = [e for e in alice.quiet_for(0.5) if e[0] == "error" and e[1] == 4]
        kept = mail_texts(self.cluster, "bob")
        twice = [t for t in texts if delivered.count(t) + kept.count(t) > 1]
        self.assertEqual(twice, [], "arrived twice (as a message and as mail, or twice either way)")
        self.assertEqual(len([t for t in texts if t in delivered or t in kept]) + len(refused), len(texts),
                         "every message delivered, kept or refused: %r %r" % (delivered, kept))
        sys.stderr.write("\n  a node paused 6 s: of %d messages %d delivered, %d kept as mail, %d refused, none twice; "
                         "its member's session %s\n" % (len(texts), len([t for t in texts if t in delivered]),
                                                        len([t for t in texts if t in kept]), len(refused),
                                                        "ended" if ("close",) in events else "kept"))


@skip_without_a_cluster
class NodeFrozen(FaultCase):
    def test_a_node_whose_beats_lag_keeps_its_members_and_gets_no_new_ones(self):
        alice = self.sign_on(ALICE, on=1)
        self.sign_on(DANA, on=1)
        self.sign_on(CAROL, on=3)
        bob = self.sign_on(BOB, on=2)
        alice.add_buddy("Bob")
        alice.wait_for(("online", "Bob"))
        node = self.cluster.node(2)
        # Two beats and more, but well inside the expiry: slow, not gone.
        node.proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(4.5)
            # node2 holds the fewest (with node3, before it by name), but its beat is late.
            erin = self.sign_on(ERIN, via=1, ready=False)
            self.assertEqual(self.cluster.number_of(erin), 3, "a lagging node gets no new member")
            alice.send_im("Bob", "waited for")
        finally:
            node.proc.send_signal(signal.SIGCONT)
        self.assertEqual(bob.wait_for(("im", "Alice Smith", "waited for"), timeout=10), [])
        self.assertEqual(alice.quiet_for(7), [], "Bob never departed")
        self.assertEqual(bob.quiet_for(0.5), [], "and got the message once")


def skip_on_a_redis_cluster(cls):
    """The suite runs twice, on one Redis and on a Redis Cluster: a test of one Redis of its
    own runs in the first."""
    if s.REDIS and s.redis_is_cluster(s.REDIS):
        return unittest.skip("runs with the suite on one Redis")(cls)
    return cls


def skip_on_one_redis(cls):
    if not s.REDIS or not s.redis_is_cluster(s.REDIS):
        return unittest.skip("runs with the suite on a Redis Cluster")(cls)
    return cls


@skip_without_a_cluster
@skip_on_a_redis_cluster
class RedisGoesAway(FaultCase):
    """A Redis server of the class's own, so that stopping it leaves the suite's alone. Away
    for less than the fence time (7 s since a node's last renewal) every session stays; for
    longer every node fences itself: the others would take its members for gone."""

    @classmethod
    def setUpClass(cls):
        cls.set_up_with_redis_of_its_own(s.RedisServer())

    def test_a_short_outage_keeps_every_session(self):
        logged = [len(node.log()) for node in self.cluster.nodes]
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        dana = self.sign_on(DANA, on=1)
        alice.add_buddy("Bob")
        alice.wait_for(("online", "Bob"))

        self.redis.stop()
        gone = time.monotonic()
        # Members of one node talk on.
        alice.send_im("Dana", "still here")
        self.assertEqual(dana.wait_for(("im", "Alice Smith", "still here")), [])
        # A member of another node: mail, or a refusal, never silence.
        alice.send_im("Bob", "can you hear me?", request_id=901)
        outcome, seen = self.kept_or_refused(alice, "bob", "can you hear me?", 901, seconds=2.5)
        # Sign-ons are refused as temporarily unavailable.
        reply, _ = s.authorize(self.cluster.node(3).host, self.cluster.AUTH_PORT, *ERIN)
        self.assertEqual(reply.get(8), b"\x00\x02")
        time.sleep(max(0, 3 - (time.monotonic() - gone)))
        self.redis.start()

        self.taking_sign_ons(self.cluster.nodes)
        for c in (alice, bob, dana):
            seen += c.quiet_for(0.5)
        self.assertNotIn(("close",), seen)
        alice.send_im("Bob", "and now?")
        self.assertEqual(bob.wait_for(("im", "Alice Smith", "and now?"), timeout=10), [])
        for node, at in zip(self.cluster.nodes, logged):
            self.assertNotIn("fenced", node.log()[at:], node.name)
        sys.stderr.write("\n  a message across nodes with Redis down: %s\n" % outcome)

    def test_a_long_outage_ends_every_session_and_the_nodes_take_sign_ons_again(self):
        members = [self.sign_on(ALICE, on=1), self.sign_on(BOB, on=2), self.sign_on(DANA, on=3)]
        self.redis.stop()
        gone = time.monotonic()
        for c in members:
            c.wait_for(("close",), timeout=12)
        ended = time.monotonic() - gone
        self.assertGreater(ended, 4.5, "not before the fence time")
        self.redis.start()
        back = self.taking_sign_ons(self.cluster.nodes, seconds=30)
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        alice.send_im("Bob", "together again")
        self.assertEqual(bob.wait_for(("im", "Alice Smith", "together again"), timeout=10), [])
        for node in self.cluster.nodes:
            self.assertIn("fenced: no lease renewal confirmed for", node.log(), node.name)
            self.assertTrue(node.running(), node.name + " ended")
        sys.stderr.write("\n  Redis away: sessions ended %.1f s after it went; sign-ons again %.1f s after "
                         "it was back\n" % (ended, back))


@skip_without_a_cluster
@skip_on_one_redis
class RedisPrimaryKilled(FaultCase):
    """A Redis Cluster of the class's own loses the primary that holds the registry and the
    cookies (the slot of {nodes}): its replica is promoted, and the nodes follow."""

    @classmethod
    def setUpClass(cls):
        cls.set_up_with_redis_of_its_own(s.RedisClusterServers())

    def test_the_nodes_follow_the_promoted_replica_and_nothing_is_lost(self):
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        alice.add_buddy("Bob")
        alice.wait_for(("online", "Bob"))
        alice.send_im("Bob", "before")
        bob.wait_for(("im", "Alice Smith", "before"))

        self.redis.kill(self.redis.primary_of("bwl:{nodes}:list"))
        killed = time.monotonic()
        # A message every half second until one arrives as a message again; each is
        # delivered, kept as mail or refused to its sender, never lost.
        sent, delivered, refused, flowing, closed = [], set(), set(), None, []
        while flowing is None:
            self.assertLess(time.monotonic() - killed, 20, "no message across nodes 20 s after the kill: " +
                            self.cluster.logs())
            text = "during %d" % len(sent)
            alice.send_im("Bob", text, request_id=1000 + len(sent))
            sent.append(text)
            for e in bob.quiet_for(0.5):
                if e[0] == "im":
                    delivered.add(e[2])
                    if flowing is None and e[2] == text:
                        flowing = time.monotonic() - killed
                closed += [("Bob", e)] if e[0] in ("close", "closed") else []
            for e in alice.quiet_for(0):
                if e[0] == "error" and e[1] == 4:
                    refused.add(alice.last_payload)
                closed += [("Alice", e)] if e[0] in ("close", "closed") else []
        for e in bob.quiet_for(6):  # past the acknowledgement wait: what is late has come or is mail
            if e[0] == "im":
                delivered.add(e[2])
        # A failover is well inside the fence time: no node fenced itself.
        closed += [("Alice", e) for e in alice.quiet_for(0) if e[0] in ("close", "closed")]
        self.assertEqual(closed, [], "sessions ended by the failover: " + self.cluster.logs())
        alice.send_im("Bob", "after")
        self.assertEqual(bob.wait_for(("im", "Alice Smith", "after"), timeout=10), [])
        kept = set(mail_texts(self.cluster, "bob"))
        lost = [t for t in sent if t not in delivered and t not in kept]
        self.assertLessEqual(len(lost), len(refused), "every message delivered, kept or refused: %r" % lost)
        # Sign-ons through every node.
        for node in self.cluster.nodes:
            deadline = time.monotonic() + 20
            while True:
                reply, _ = s.authorize(node.host, self.cluster.AUTH_PORT, *CAROL)
                if 6 in reply:
                    break
                self.assertLess(time.monotonic(), deadline, "no sign-on through %s" % node.name)
                time.sleep(0.25)
        sys.stderr.write("\n  a primary killed: messages across nodes again after %.1f s; of %d sent meanwhile "
                         "%d delivered, %d kept as mail, %d refused\n"
                         % (flowing, len(sent), len([t for t in sent if t in delivered]),
                            len([t for t in sent if t in kept]), len(refused)))



@skip_without_a_cluster
class OneProcessPerName(FaultCase):
    def test_a_second_process_under_a_live_name_gives_way(self):
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        # node2's name on another address: only the lease keeps it off.
        second = s.Node(self.cluster, 4)
        second.name = "node2"
        began = time.monotonic()
        with open(second.log_path, "w") as log:
            proc = subprocess.Popen(second.args(), stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            status = proc.wait(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        took = time.monotonic() - began
        self.assertNotEqual(status, 0)
        self.assertIn("another node is serving as node2 (its lease was renewed while this one waited)", second.log())
        self.assertLess(took, 15)
        shutil.rmtree(second.data, ignore_errors=True)
        alice.send_im("Bob", "still the one")
        self.assertEqual(bob.wait_for(("im", "Alice Smith", "still the one"), timeout=10), [])
        self.assertNotIn(("close",), alice.quiet_for(0.5) + bob.quiet_for(0))
        sys.stderr.write("\n  a second process as node2 gave way after %.1f s (exit status %d)\n" % (took, status))

    def test_a_node_killed_and_restarted_at_once_comes_back_once_its_lease_lapses(self):
        node = self.cluster.node(3)
        node.kill()
        killed = time.monotonic()
        node.start(wait_seconds=20)
        took = time.monotonic() - killed
        self.assertLess(took, 12.5, node.log()[-2000:])
        self.assertIn("waiting for it to lapse", node.log())
        self.sign_on(CAROL, on=3)
        sys.stderr.write("\n  node3 killed and restarted at once: joined again after %.1f s\n" % took)


@skip_without_a_cluster
class NodePaused(FaultCase):
    def test_a_node_paused_past_its_lease_ends_its_sessions_at_once_and_joins_again(self):
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        alice.add_buddy("Bob")
        alice.wait_for(("online", "Bob"))
        node = self.cluster.node(2)
        node.proc.send_signal(signal.SIGSTOP)
        stopped = time.monotonic()
        try:
            time.sleep(2)
            alice.send_im("Bob", "queued while you slept", request_id=910)
            self.assertEqual(alice.wait_for(("offline", "Bob"), timeout=15), [])
            # 20 s in all: well past the fence time and the expiry.
            time.sleep(max(0, 20 - (time.monotonic() - stopped)))
        finally:
            node.proc.send_signal(signal.SIGCONT)
        resumed = time.monotonic()
        seen = bob.wait_for(lambda e: e[0] in ("close", "closed"), timeout=2.5)
        ended = time.monotonic() - resumed
        self.assertEqual(seen, [], "nothing delivered before the end")
        self.assertEqual(bob.last, ("close",))
        self.taking_sign_ons([node], seconds=20)
        rejoined = time.monotonic() - resumed
        again = self.sign_on(BOB, on=2)
        self.assertIn("fenced: no lease renewal confirmed for", node.log())
        self.assertEqual(mail_texts(self.cluster, "bob"), ["queued while you slept"], "kept once, as mail")
        alice.send_im("Bob", "awake?")
        self.assertEqual(again.wait_for(("im", "Alice Smith", "awake?"), timeout=10), [])
        sys.stderr.write("\n  a node paused for 20 s: its sessions ended %.1f s after SIGCONT, it takes sign-ons "
                         "again after %.1f s\n" % (ended, rejoined))


if __name__ == "__main__":
    unittest.main()
