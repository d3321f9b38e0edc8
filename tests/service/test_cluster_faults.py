"""A cluster losing a piece: a node killed with SIGKILL, a node stopped with
SIGTERM, and the Redis server stopped and started again under running nodes.
Members elsewhere hear of those who went, those who went sign on again through
a live node, and no message is lost in silence.

Runs in the test command's "service cluster" suite (PostgreSQL and Redis);
elsewhere, and with a build without cluster mode, it skips.
"""

import os
import signal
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

    def tearDown(self):
        for c in self.clients:
            c.close()

    def wait_online(self, watcher, *names):
        waiting = set(names)
        while waiting:
            watcher.wait_for(lambda e: e[0] == "online" and e[1] in waiting)
            waiting.discard(watcher.last[1])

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
    """A Redis server of the class's own, so that stopping it leaves the suite's alone."""

    @classmethod
    def setUpClass(cls):
        cls.redis = s.RedisServer()
        cls.addClassCleanup(cls.redis.cleanup)
        cls.cluster = s.Cluster(cls.__name__, accounts=cls.accounts, redis=cls.redis.url)
        cls.addClassCleanup(cls.cluster.cleanup)

    def test_a_node_goes_on_alone_and_the_cluster_mends_itself(self):
        alice = self.sign_on(ALICE, on=1)
        bob = self.sign_on(BOB, on=2)
        self.sign_on(CAROL, on=3)
        dana = self.sign_on(DANA, on=1)
        alice.add_buddy("Bob")
        alice.wait_for(("online", "Bob"))

        self.redis.stop()
        # Members of one node talk on.
        alice.send_im("Dana", "still here")
        dana.wait_for(("im", "Alice Smith", "still here"))
        dana.send_im("Alice Smith", "me too")
        alice.wait_for(("im", "Dana", "me too"))
        # A member of another node: mail, or a refusal, never silence.
        alice.send_im("Bob", "can you hear me?", request_id=901)
        outcome, _ = self.kept_or_refused(alice, "bob", "can you hear me?", 901)
        # Sign-ons are refused as temporarily unavailable, through every node.
        for node in self.cluster.nodes:
            reply, _ = s.authorize(node.host, self.cluster.AUTH_PORT, *ERIN)
            self.assertEqual(reply.get(8), b"\x00\x02", node.name)
            self.assertNotIn(6, reply)
        alice.close()

        self.redis.start()
        back = time.monotonic()
        # Within 15 s, and no node restarted: Alice, signing on anew to node1,
        # finds Bob on node2 online.
        while True:
            self.assertLess(time.monotonic() - back, 15, "presence not mended: " + self.cluster.logs())
            host = self.cluster.node(1).host
            reply, _ = s.authorize(host, self.cluster.AUTH_PORT, *ALICE)
            if 6 not in reply:
                self.assertEqual(reply.get(8), b"\x00\x02")
                time.sleep(0.25)
                continue
            alice = s.Client(host, self.cluster.AUTH_PORT, *ALICE, reply=reply)
            self.clients.append(alice)
            if self.cluster.number_of(alice) == 1 and ("online", "Bob") in alice.quiet_for(1.0):
                break
            alice.close()
            time.sleep(0.25)
        for node in self.cluster.nodes:
            self.assertTrue(node.running(), node.name + " ended")
        alice.send_im("Bob", "and now?")
        bob.wait_for(("im", "Alice Smith", "and now?"), timeout=10)
        sys.stderr.write("\n  a message across nodes with Redis down: %s\n" % outcome)


@skip_without_a_cluster
@skip_on_one_redis
class RedisPrimaryKilled(FaultCase):
    """A Redis Cluster of the class's own loses the primary that holds the registry and the
    cookies (the slot of {nodes}): its replica is promoted, and the nodes follow."""

    @classmethod
    def setUpClass(cls):
        cls.redis = s.RedisClusterServers()
        cls.addClassCleanup(cls.redis.cleanup)
        cls.cluster = s.Cluster(cls.__name__, accounts=cls.accounts, redis=cls.redis.url)
        cls.addClassCleanup(cls.cluster.cleanup)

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
        sent, delivered, refused, flowing = [], set(), set(), None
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
            for e in alice.quiet_for(0):
                if e[0] == "error" and e[1] == 4:
                    refused.add(alice.last_payload)
        for e in bob.quiet_for(6):  # past the acknowledgement wait: what is late has come or is mail
            if e[0] == "im":
                delivered.add(e[2])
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


if __name__ == "__main__":
    unittest.main()
