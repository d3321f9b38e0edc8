"""The real bwl-service process against scripted clients on loopback: sign-on,
BOS, presence, messages, mail, the bot, robustness and the command line."""

import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402

ALICE = ("Alice Smith", "alice-pw")
BOB = ("Bob", "bob-pw")
CAROL = ("Carol", "carol-pw")


class ServiceCase(unittest.TestCase):
    accounts = (ALICE, BOB, CAROL)
    extra_args = ()

    def setUp(self):
        self.service = s.Service(accounts=self.accounts, extra_args=self.extra_args)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.service.cleanup()

    def sign_on(self, account, ready=True):
        client = self.service.client(*account, ready=ready)
        self.clients.append(client)
        return client

    def bos_connection(self):
        conn = s.Connection(self.service.host, self.service.bos_port)
        self.clients.append(conn)
        self.assertEqual(conn.recv()[0], 1)
        return conn


class SignOn(ServiceCase):
    def test_credentials(self):
        cases = [
            # name as typed, password, signed on, registered name in the reply
            ("Alice Smith", "alice-pw", True, "Alice Smith"),
            ("alicesmith", "alice-pw", True, "Alice Smith"),
            ("ALICE  SMITH", "alice-pw", True, "Alice Smith"),
            ("Alice Smith", "Alice-pw", False, None),
            ("Alice Smith", "", False, None),
            ("Nobody Here", "alice-pw", False, None),
            ("WittyCompass", "", False, None),
            ("WittyCompass", "!", False, None),
            ("x" * 63, "pw", False, None),
        ]
        for i, (name, password, ok, registered) in enumerate(cases):
            with self.subTest(name=name, password=password):
                # Each case from an address of its own: failures are throttled per address.
                reply, channel = s.authorize(self.service.host, self.service.auth_port, name, password,
                                             source="127.0.0.%d" % (10 + i))
                self.assertEqual(channel, 4)
                if ok:
                    self.assertEqual(reply[1].decode(), registered)
                    self.assertEqual(reply[5].decode(), "127.0.0.1:%d" % self.service.bos_port)
                    self.assertGreaterEqual(len(reply[6]), 16)
                    self.assertNotIn(8, reply)
                else:
                    self.assertNotIn(5, reply)
                    self.assertNotIn(6, reply)
                    self.assertEqual(reply[8], b"\x00\x05")
                    self.assertTrue(reply[4].decode().endswith("/lite/signin"), reply[4])
                    self.assertIn(b"refused", self.service.log().encode())
        log = self.service.log()
        self.assertNotIn("alice-pw", log)
        self.assertNotIn("Alice-pw", log)

    def test_failures_hold_off_one_address_only(self):
        for _ in range(5):
            reply, _ = s.authorize(self.service.host, self.service.auth_port, "Alice Smith", "wrong")
            self.assertEqual(reply[8], b"\x00\x05")
        # Now even the right password is held off from this address...
        reply, _ = s.authorize(self.service.host, self.service.auth_port, *ALICE)
        self.assertEqual(reply[8], b"\x00\x18")
        self.assertNotIn(6, reply)
        # ...while another address signs on as usual, to the same account.
        reply, _ = s.authorize(self.service.host, self.service.auth_port, *ALICE, source="127.0.0.2")
        self.assertIn(6, reply)

    def test_cookie_is_good_once(self):
        reply, _ = s.authorize(self.service.host, self.service.auth_port, *ALICE)
        cookie = reply[6]
        first = self.bos_connection()
        first.send(1, b"\x00\x00\x00\x01" + s.tlv(6, cookie))
        first.send(2, s.snac(0x13, 4, 10))
        self.assertEqual(first.recv(timeout=5)[0], 2)  # the stored list: signed on
        for label, payload in [("used", cookie), ("unknown", b"\x01" * len(cookie)),
                               ("empty", b"")]:
            with self.subTest(cookie=label):
                conn = self.bos_connection()
                conn.send(1, b"\x00\x00\x00\x01" + s.tlv(6, payload))
                self.assertEqual(conn.recv(timeout=5)[0], 4)
                self.assertTrue(conn.closed_within(3))

    def test_stored_list_answers_the_list_request(self):
        alice = self.sign_on(ALICE)
        alice.add_buddy("Bob")
        alice.add_buddy("carol")
        alice.sync()
        alice.close()
        alice = self.sign_on(ALICE, ready=False)
        event = alice.next_event()
        self.assertEqual(event[0], "list")
        self.assertIn(b"Bob", event[1])
        self.assertIn(b"carol", event[1])

    def test_not_signed_on_within_30_seconds_is_closed(self):
        auth = s.Connection(self.service.host, self.service.auth_port)
        bos = self.bos_connection()
        self.clients.append(auth)
        self.assertEqual(auth.recv()[0], 1)
        start = time.monotonic()
        self.assertTrue(bos.closed_within(40))
        self.assertTrue(auth.closed_within(5))
        self.assertGreaterEqual(time.monotonic() - start, 25)


class Advertise(ServiceCase):
    extra_args = ("--advertise", "localhost")

    def test_bos_address_is_the_advertised_host(self):
        reply, _ = s.authorize(self.service.host, self.service.auth_port, *ALICE)
        self.assertEqual(reply[5].decode(), "localhost:%d" % self.service.bos_port)
        self.sign_on(ALICE)  # and the client follows it


class Presence(ServiceCase):
    def test_arrivals_and_departures(self):
        alice = self.sign_on(ALICE)
        alice.add_buddy("bob")
        alice.add_buddy("Carol")
        self.assertEqual(alice.quiet_for(0.3), [])
        bob = self.sign_on(BOB)
        alice.wait_for(("online", "Bob"))
        carol = self.sign_on(CAROL)
        alice.wait_for(("online", "Carol"))
        bob.close()
        alice.wait_for(("offline", "Bob"))
        # Nobody lists Alice: Carol hears nothing of anyone.
        self.assertEqual(carol.quiet_for(0.3), [])

    def test_online_buddies_reported_at_ready_and_at_addition(self):
        bob = self.sign_on(BOB)
        alice = self.sign_on(ALICE)
        alice.add_buddy("B O B")
        alice.wait_for(("online", "Bob"))
        alice.close()
        alice = self.sign_on(ALICE)
        alice.wait_for(("online", "Bob"))
        self.assertEqual(bob.quiet_for(0.3), [])

    def test_not_online_before_client_ready(self):
        alice = self.sign_on(ALICE)
        alice.add_buddy("Bob")
        bob = self.sign_on(BOB, ready=False)
        self.assertEqual(alice.quiet_for(0.4), [])
        bob.ready()
        alice.wait_for(("online", "Bob"))

    def test_second_sign_on_ends_the_first(self):
        alice = self.sign_on(ALICE)
        alice.add_buddy("Bob")
        first_bob = self.sign_on(BOB)
        alice.wait_for(("online", "Bob"))
        second_bob = self.sign_on(BOB)
        self.assertEqual(first_bob.wait_for(("close",)), [])
        self.assertTrue(first_bob.bos.closed_within(3))
        self.assertEqual(alice.wait_for(("online", "Bob")), [("offline", "Bob")])
        second_bob.send_im("Alice Smith", "still here")
        alice.wait_for(("im", "Bob", "still here"))

    def test_bot_is_always_online(self):
        alice = self.sign_on(ALICE)
        alice.add_buddy("witty compass")
        alice.wait_for(("online", "WittyCompass"))
        alice.close()
        alice = self.sign_on(ALICE)
        alice.wait_for(("online", "WittyCompass"))

    def test_buddy_list_holds_200_names(self):
        alice = self.sign_on(ALICE)
        for i in range(200):
            alice.add_buddy("Buddy%d" % i)
        alice.add_buddy("Buddy Extra", request_id=777)
        self.assertEqual(alice.wait_for(("error", 3, 0x000C)), [])
        alice.close()
        alice = self.sign_on(ALICE, ready=False)
        event = alice.next_event()
        self.assertEqual(event[0], "list")
        self.assertEqual(struct.unpack(">H", event[1][1:3])[0], 200)


class Messages(ServiceCase):
    def test_delivered_both_ways_in_the_clients_layout(self):
        alice = self.sign_on(ALICE)
        bob = self.sign_on(BOB)
        self.assertEqual(bob.next_event()[0], "list")
        alice.send_im("bob", "Hello Bob & <friends>")
        channel, payload = bob.bos.recv(timeout=5)
        self.assertEqual((channel, payload[:4]), (2, b"\x00\x04\x00\x07"))
        sender, text, info_types = s.parse_incoming_im(payload[10:])
        self.assertEqual((sender, text), ("Alice Smith", "Hello Bob & <friends>"))
        self.assertNotIn(2, info_types)
        bob.send_im("ALICESMITH", "Hi Alice")
        alice.wait_for(("im", "Bob", "Hi Alice"))

    def test_offline_message_becomes_mail_announced_at_sign_on(self):
        alice = self.sign_on(ALICE)
        alice.send_im("Bob", "while you were out")
        alice.send_im("Bob", "and again")
        alice.sync()
        bob = self.sign_on(BOB)
        self.assertEqual(bob.wait_for(("mail", 2)), [])
        # A sign-on without unread mail hears no count at all.
        carol = self.sign_on(CAROL)
        self.assertEqual(carol.quiet_for(0.4), [])
        # A message to someone who has just signed off waits as mail.
        carol.add_buddy("Alice Smith")
        carol.wait_for(("online", "Alice Smith"))
        alice.close()
        carol.wait_for(("offline", "Alice Smith"))
        carol.send_im("Alice Smith", "hello")
        carol.sync()
        self.assertEqual(self.sign_on(ALICE).wait_for(("mail", 1)), [])

    def test_refusals(self):
        alice = self.sign_on(ALICE)
        cases = [
            ("unknown recipient", "Nobody Here", "hi", 0x0004),
            # fits in the client's frame, not with the sender's details around it
            ("too large to deliver", "Bob", "x" * 8150, 0x000A),
        ]
        for label, recipient, text, code in cases:
            with self.subTest(label):
                alice.send_im(recipient, text, request_id=4242)
                self.assertEqual(alice.wait_for(("error", 4, code)), [])
        self.sign_on(BOB).quiet_for(0.2)  # nothing was kept for Bob either
        self.assertEqual(self.clients[-1].quiet_for(0.2), [])

    def test_bot_answers(self):
        alice = self.sign_on(ALICE)
        cases = [
            ("help", "weather"),
            ("weather Lisbon", "Simulated"),
            ("time", "The service's time is"),
            ("how are you?", ""),
        ]
        for text, expected in cases:
            with self.subTest(text):
                sent = time.monotonic()
                alice.send_im("WittyCompass", text)
                self.assertEqual(alice.wait_for(lambda e: e[0] == "im"), [])
                event = alice.last
                self.assertEqual(event[:2], ("im", "WittyCompass"))
                self.assertIn(expected, event[2])
                self.assertTrue(event[2])
                self.assertGreater(time.monotonic() - sent, 0.3)  # a short pause, like a person

    def test_keepalives(self):
        self.service.cleanup()
        self.service = s.Service(accounts=(ALICE,), keepalive=1)
        alice = self.sign_on(ALICE)
        channel, payload = alice.bos.recv(timeout=3)
        while channel == 2:
            channel, payload = alice.bos.recv(timeout=3)
        self.assertEqual((channel, payload), (5, b""))


class HoldsUp(ServiceCase):
    def test_broken_streams_close_only_that_connection(self):
        bob = self.sign_on(BOB)
        cases = [
            ("payload over 8 KiB", struct.pack(">BBHH", 0x2A, 2, 1, 8193) + b"\x00" * 8193),
            ("bad start byte", b"\x2B\x02\x00\x01\x00\x00"),
            ("length that lies", struct.pack(">BBHH", 0x2A, 2, 1, 2) + b"\x00" * 12),
        ]
        for label, data in cases:
            with self.subTest(label):
                alice = self.sign_on(ALICE)
                alice.send_im("Bob", "before")
                bob.wait_for(("im", "Alice Smith", "before"))
                alice.bos.send_raw(data)
                self.assertTrue(alice.bos.closed_within(3))
        # Bob's own connection never noticed.
        self.sign_on(ALICE).send_im("Bob", "after")
        bob.wait_for(("im", "Alice Smith", "after"))

    def test_malformed_and_unknown_snacs(self):
        alice = self.sign_on(ALICE)
        bob = self.sign_on(BOB)
        dropped = [
            b"\x00\x04",                                           # shorter than a SNAC header
            s.snac(4, 6, 1, b"\x00" * 5),                          # message cut short
            s.snac(4, 6, 1, s.im_data("Bob", "x")[:-3]),           # text TLV cut short
            s.snac(3, 4, 1, b"\x05Bo"),                            # buddy name cut short
            s.snac(4, 6, 1, s.im_data("Bob", "") ),                # empty text
        ]
        for payload in dropped:
            alice.bos.send(2, payload)
        alice.bos.send(2, s.snac(0x0077, 0x0001, 99))
        self.assertEqual(alice.wait_for(("error", 0x77, 1)), [])
        alice.bos.send(3, b"whatever")
        alice.send_im("Bob", "still fine")
        bob.wait_for(("im", "Alice Smith", "still fine"))
        self.assertEqual(alice.quiet_for(0.3), [])

    def test_a_client_that_stops_reading_is_dropped_and_keeps_its_messages(self):
        self.service.cleanup()
        self.service = s.Service(accounts=self.accounts, extra_args=("--message-rate", "0", "--mailbox-max", "0"))
        alice = self.sign_on(ALICE)
        slow = self.sign_on(BOB)
        slow.sync()
        slow.bos.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sent = 0
        deadline = time.monotonic() + 60
        # Bob reads nothing from here on; each text is numbered.
        while time.monotonic() < deadline and "not reading" not in self.service.log():
            for _ in range(500):
                alice.send_im("Bob", "%06d " % sent + "m" * 900)
                sent += 1
        self.assertIn("not reading", self.service.log())
        # Alice was never held up: the bot still answers her at once.
        alice.send_im("WittyCompass", "help")
        alice.wait_for(lambda e: e[:2] == ("im", "WittyCompass"), timeout=10)
        # What Bob's TCP took before the drop he can still read; the rest
        # waits as mail when he comes back, and nothing is both.
        received = []
        try:
            while True:
                event = slow.next_event(timeout=5)
                if event[0] == "im":
                    received.append(event[2][:6])
        except (s.Closed, ConnectionResetError, socket.timeout):
            pass
        bob = self.sign_on(BOB)
        bob.wait_for(lambda e: e[0] == "mail", timeout=10)
        kept = bob.last[1]
        self.assertGreater(kept, 0)
        self.assertEqual(len(received) + kept, sent, "each message delivered or kept, once")
        self.assertEqual(received, ["%06d" % i for i in range(len(received))], "in order, none twice")


class Shutdown(ServiceCase):
    def test_sigterm_ends_every_session_and_exits_0(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                alice = self.sign_on(ALICE)
                bob = self.sign_on(BOB)
                self.assertEqual(self.service.stop(sig), 0)
                for c in (alice, bob):
                    self.assertEqual(c.wait_for(("close",)), [])
                # The data survives: the next start knows the accounts.
                data = self.service.data
                self.service = s.Service(data=data)
                self.sign_on(ALICE)
        self.service.own_data = True

    def test_the_bots_replies_not_yet_sent_at_sigterm_are_kept_as_mail(self):
        alice = self.sign_on(ALICE)
        for n in range(20):
            alice.send_im("WittyCompass", "hello %d" % n, request_id=300 + n)
        alice.sync()
        self.assertEqual(self.service.stop(), 0)
        # A reply sent before the signal came as a message; the rest are mail.
        events = alice.wait_for(("close",), skip=("keepalive", "list", "online", "offline"))
        delivered = sum(1 for e in events if e[:2] == ("im", "WittyCompass"))
        data = self.service.data
        self.service = s.Service(data=data)
        self.service.own_data = True
        alice = self.sign_on(ALICE)
        alice.wait_for(lambda e: e[0] == "mail", timeout=10)
        kept = alice.last[1]
        self.assertEqual(delivered + kept, 20, "delivered %d, kept %d" % (delivered, kept))
        self.assertNotIn("not kept", self.service.log())


class CommandLine(unittest.TestCase):
    def run_service(self, *args, stdin=""):
        return subprocess.run([s.SERVICE, *args, "--config", ""], input=stdin, capture_output=True, text=True, timeout=60)

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="bwl-cli-")
        self.store = s.store_args(self.data)

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)
        s.drop_store(self.data)

    def test_accounts(self):
        d = ["--data", self.data, *self.store]
        cases = [
            # arguments, standard input, exit code zero, text in the output
            (["account", "add", "Sunny Harbor", *d], "pw1\n", True, "added Sunny Harbor"),
            (["account", "add", "sunnyharbor", *d], "pw2\n", False, "taken"),
            (["account", "add", "9lives", *d], "pw\n", False, "not a valid screen name"),
            (["account", "add", "Ab", *d], "pw\n", False, "not a valid screen name"),
            (["account", "add", "Two  Spaces", *d], "pw\n", False, "not a valid screen name"),
            (["account", "add", "Empty Pw", *d], "\n", False, "password is empty"),
            (["account", "add", "Long Pw", *d], "x" * 61 + "\n", False, "longer than 60"),
            (["account", "add", "WittyCompass", *d], "pw\n", False, "taken"),
            (["account", "passwd", "SUNNY HARBOR", *d], "newpw\n", True, "Sunny Harbor"),
            (["account", "passwd", "Nobody", *d], "newpw\n", False, "no account"),
            (["account", "list", *d], "", True, "Sunny Harbor"),
            (["account", "remove", "WittyCompass", *d], "", False, "built in"),
            (["account", "remove", "sunny harbor", *d], "", True, "removed Sunny Harbor"),
            (["account", "remove", "sunny harbor", *d], "", False, "no account"),
            (["account", "list", "--data", os.path.join(self.data, "missing")], "", False, "does not exist"),
            (["account", "add", "Pw On Line", "secret", *d], "", False, ""),
        ]
        for args, stdin, ok, text in cases:
            with self.subTest(args=args):
                r = self.run_service(*args, stdin=stdin)
                self.assertEqual(r.returncode == 0, ok, r.stdout + r.stderr)
                self.assertIn(text, r.stdout + r.stderr)

    def test_import_and_sign_on(self):
        path = os.path.join(self.data, "accounts.txt")
        with open(path, "w") as f:
            f.write("# two good lines, two bad ones\nMaple Rider:maple\nRiver:river\nbad!:x\nNoPassword:\n")
        r = self.run_service("account", "import", path, "--data", self.data, *self.store)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(":4:", r.stderr)
        self.assertIn(":5:", r.stderr)
        listed = self.run_service("account", "list", "--data", self.data, *self.store).stdout
        self.assertIn("Maple Rider", listed)
        self.assertIn("River", listed)
        service = s.Service(data=self.data, extra_args=("--demo",))
        try:
            service.client("maplerider", "maple").close()
            # The build's demo account exists from the first start with --demo.
            name = s.build_setting("BWL_DEMO_SCREEN_NAME", "QDXAyvmqc58")
            demo = service.client(name, s.build_setting("BWL_DEMO_PASSWORD", "lantern58"))
            self.assertEqual(demo.name, name)
            # ...with the bot on its list, online from the start.
            demo.wait_for(("online", "WittyCompass"))
            demo.close()
        finally:
            service.cleanup()

    def test_the_demo_account_only_with_demo(self):
        demo = s.build_setting("BWL_DEMO_SCREEN_NAME", "QDXAyvmqc58")
        for args, made in (((), False), (("--demo",), True)):
            with self.subTest(args=args):
                data = tempfile.mkdtemp(prefix="bwl-demo-", dir=self.data)
                self.addCleanup(s.drop_store, data)
                service = s.Service(data=data, extra_args=args)
                service.cleanup()
                listed = self.run_service("account", "list", "--data", data, *s.store_args(data)).stdout.split("\n")
                self.assertEqual(demo in listed, made, listed)
        # Made once: removed, a later start with --demo does not bring it back.
        self.assertEqual(self.run_service("account", "remove", demo, "--data", data, *s.store_args(data)).returncode, 0)
        s.Service(data=data, extra_args=("--demo",)).cleanup()
        self.assertNotIn(demo, self.run_service("account", "list", "--data", data, *s.store_args(data)).stdout)

    def test_host_names_the_service(self):
        service = s.Service(accounts=[("Sunny Harbor", "pw")], http=True,
                            extra_args=("--host", "im.example.net"))
        try:
            reply, _ = s.authorize(service.host, service.auth_port, "Sunny Harbor", "wrong")
            self.assertEqual(reply[4].decode(), "http://im.example.net:%d/lite/signin" % service.http_port)
            with urllib.request.urlopen("http://127.0.0.1:%d/" % service.http_port, timeout=10) as page:
                self.assertIn("im.example.net", page.read().decode("utf-8", "replace"))
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            with socket.create_connection(("127.0.0.1", service.https_port), timeout=10) as raw:
                with context.wrap_socket(raw) as tls:
                    self.assertIn(b"im.example.net", tls.getpeercert(binary_form=True))
        finally:
            service.cleanup()
        for bad in ("", "a b", "x\r\nSet-Cookie:", "-x"):
            with self.subTest(host=bad):
                r = self.run_service("serve", "--data", self.data, "--host", bad)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("--host", r.stderr)

    def test_a_port_in_use_is_a_clear_error(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            r = subprocess.run([s.SERVICE, "serve", "--config", "", "--data", self.data, *self.store, "--auth-port", str(port),
                                "--bos-port", str(s.free_port()), "--http-port", "0", "--https-port", "0"],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot listen", r.stderr)
        self.assertIn(str(port), r.stderr)


if __name__ == "__main__":
    unittest.main()
