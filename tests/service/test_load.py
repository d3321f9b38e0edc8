"""The load generator (bwl-load) and its baseline relay (bwl-relay).

A short run against the relay, on one thread and on several, clients sent to
BOS at two addresses, idle clients, the frames bwl-load sends as seen by
scripted authorization and BOS servers, members watching each other through
a churn of departures and arrivals, its refusal to go on when sign-on
fails (a table of broken servers), and the relay's survival of bad input.

Run from the repository root after building the two programs:
    python3 -m unittest tests/service/test_load.py
BWL_SERVICE_BUILD names another directory that holds them.
"""
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import traceback
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("BWL_SERVICE_BUILD", ROOT / "build" / "service"))
LOAD = BUILD / "bwl-load"
RELAY = BUILD / "bwl-relay"

LAST_LINE = re.compile(
    r"^messages/s (\d+(?:\.\d+)?) p50_ms (\d+(?:\.\d+)?) p99_ms (\d+(?:\.\d+)?) "
    r"sent (\d+) delivered (\d+) lost (\d+)$")
ROAST = bytes.fromhex("F32681C43986DB9271A3B9E6537A957C")
CLIENT_ID = b"Brightwaveline 5.0 for Windows"
ACCOUNTS = [("Load User0", "pw:zero"), ("load user1", "pw-one")]


def frame(channel, payload=b"", sequence=0, length=None):
    n = len(payload) if length is None else length
    return struct.pack(">BBHH", 0x2A, channel, sequence, n) + payload


def tlv(kind, value):
    return struct.pack(">HH", kind, len(value)) + value


def snac(family, subtype, data=b"", request_id=0):
    return struct.pack(">HHHI", family, subtype, 0, request_id) + data


def tlvs(chain):
    out, pos = {}, 0
    while pos + 4 <= len(chain):
        kind, n = struct.unpack_from(">HH", chain, pos)
        out.setdefault(kind, chain[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_frame(conn):
    start, channel, sequence, n = struct.unpack(">BBHH", recv_exact(conn, 6))
    assert start == 0x2A, start
    return channel, sequence, recv_exact(conn, n)


def wait_closed(conn):
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ScriptedServer:
    """Runs handler(conn) for every connection, each on its own thread;
    whatever a handler raises is kept in errors."""

    def __init__(self, handler):
        self.handler = handler
        self.errors = []
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        with conn:
            conn.settimeout(20)
            try:
                self.handler(conn)
            except Exception:
                self.errors.append(traceback.format_exc())

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.sock.close()


class LoadTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [str(p) for p in (LOAD, RELAY) if not os.access(p, os.X_OK)]
        if missing:
            raise AssertionError("not built: %s (cmake --build build/service --target bwl-load bwl-relay)"
                                 % ", ".join(missing))

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def accounts_file(self, accounts):
        path = Path(self.tmp.name) / "accounts.txt"
        path.write_text("".join("%s:%s\n" % a for a in accounts))
        return path

    def server(self, handler):
        s = ScriptedServer(handler)
        self.addCleanup(s.close)
        return s

    def start_relay(self):
        relay = subprocess.Popen([str(RELAY), "--port", "0"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(relay.stdout.close)
        self.addCleanup(relay.wait, 10)
        self.addCleanup(relay.terminate)
        line = relay.stdout.readline()
        m = re.match(r"bwl-relay listening on 127\.0\.0\.1:(\d+)$", line.strip())
        self.assertIsNotNone(m, line)
        return relay, int(m.group(1))

    def two_relays(self):
        """Two relays, on 127.0.0.1 and 127.0.0.2, standing for two nodes: each with its
        `host:port` as the authorization server hands it out."""
        relays = []
        for host in ("127.0.0.1", "127.0.0.2"):
            relay = subprocess.Popen([str(RELAY), "--port", "0", "--listen", host], stdout=subprocess.PIPE, text=True)
            self.addCleanup(relay.stdout.close)
            self.addCleanup(relay.wait, 10)
            self.addCleanup(relay.terminate)
            m = re.match(r"bwl-relay listening on ([\d.]+):(\d+)$", relay.stdout.readline().strip())
            self.assertIsNotNone(m)
            relays.append((relay, ("%s:%s" % m.groups()).encode()))
        return relays

    def run_load(self, port, accounts, clients, seconds, *extra):
        return subprocess.run(
            [str(LOAD), "--host", "127.0.0.1", "--port", str(port),
             "--accounts", str(self.accounts_file(accounts)),
             "--clients", str(clients), "--seconds", str(seconds), *extra],
            capture_output=True, text=True, timeout=120)

    def figures(self, result):
        lines = result.stdout.strip().splitlines()
        self.assertTrue(lines, result.stderr)
        m = LAST_LINE.match(lines[-1])
        self.assertIsNotNone(m, "last line: %r" % lines[-1])
        rate, p50, p99 = (float(g) for g in m.groups()[:3])
        sent, delivered, lost = (int(g) for g in m.groups()[3:])
        return rate, p50, p99, sent, delivered, lost


class AgainstRelay(LoadTestCase):
    def test_four_clients_deliver_every_message(self):
        relay, port = self.start_relay()
        accounts = [("Bench User%d" % i, "secret%d" % i) for i in range(4)]
        result = self.run_load(port, accounts, 4, 2)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rate, p50, p99, sent, delivered, lost = self.figures(result)
        self.assertGreater(delivered, 0)
        self.assertEqual(lost, 0)
        self.assertEqual(sent, delivered + lost)
        self.assertLessEqual(p50, p99)
        # The rate is the deliveries over the two seconds of sending.
        self.assertAlmostEqual(rate * 2 / delivered, 1.0, delta=0.1)
        self.assertIn("signed on 4 clients", result.stdout)
        self.assertIsNone(relay.poll())

    def test_relay_survives_bad_frames_and_serves_afterwards(self):
        relay, port = self.start_relay()
        bad_inputs = [  # what the client sends after the greeting; whether the relay hangs up
            (b"#\x01\x00\x01\x00\x04\x00\x00\x00\x01", True),       # wrong start byte
            (frame(1, length=9000) + b"\x00" * 100, True),           # a length over 8 KiB
            (frame(2, b"\x00\x00\x00\x01"), True),                 # not a sign-on frame
            (frame(1, b"\x00\x00\x00\x01" + tlv(0x0007, b"x")), True),  # neither name nor cookie
            (frame(1, b"\x00\x00\x00\x01" + tlv(0x0006, b"x"))[:9], False),  # cut short: we hang up
        ]
        for data, hangs_up in bad_inputs:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
                channel, _, _ = read_frame(conn)
                self.assertEqual(channel, 1)
                conn.sendall(data)
                if hangs_up:
                    self.assertEqual(conn.recv(4096), b"", data)
        # An empty name is refused with an error code, not signed on.
        with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
            read_frame(conn)
            conn.sendall(frame(1, b"\x00\x00\x00\x01" + tlv(1, b"") + tlv(2, b"") + tlv(3, CLIENT_ID)))
            _, _, reply = read_frame(conn)
            fields = tlvs(reply)
            self.assertNotIn(0x0005, fields)
            self.assertEqual(fields.get(0x0008), b"\x00\x05")
        result = self.run_load(port, ACCOUNTS, 2, 1)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        _, _, _, _, delivered, lost = self.figures(result)
        self.assertGreater(delivered, 0)
        self.assertEqual(lost, 0)
        self.assertIsNone(relay.poll())


class Threads(LoadTestCase):
    def test_pairs_spread_over_threads_deliver_every_message(self):
        relay, port = self.start_relay()
        # Four pairs over three threads: one thread holds two pairs.
        accounts = [("Bench User%d" % i, "secret%d" % i) for i in range(8)]
        result = self.run_load(port, accounts, 8, 2, "--threads", "3")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rate, p50, p99, sent, delivered, lost = self.figures(result)
        self.assertGreater(delivered, 0)
        self.assertEqual((lost, sent), (0, delivered))
        self.assertLessEqual(p50, p99)
        self.assertAlmostEqual(rate * 2 / delivered, 1.0, delta=0.1)
        self.assertIn("3 threads", result.stdout)
        self.assertIn("signed on 8 clients", result.stdout)
        self.assertEqual(result.stdout.count("messages/s"), 1)
        self.assertIsNone(relay.poll())

    def test_more_threads_than_pairs_is_refused(self):
        result = self.run_load(closed_port(), ACCOUNTS, 2, 1, "--threads", "2")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--threads is at most the number of pairs, 1", result.stderr)

    def test_each_client_goes_to_the_bos_host_and_port_it_is_given(self):
        """Two relays, on 127.0.0.1 and 127.0.0.2, stand for two nodes; the
        authorization server sends alternate pairs to each. A client that
        kept the first host, or took the wrong port, finds nothing there."""
        relays = self.two_relays()
        accounts = [("Node User%d" % i, "secret%d" % i) for i in range(8)]
        names = [a[0] for a in accounts]
        sent_to = {}

        def auth(conn):
            conn.sendall(frame(1, b"\x00\x00\x00\x01"))
            _, _, payload = read_frame(conn)
            name = tlvs(payload[4:])[0x0001].decode()
            address = relays[names.index(name) // 2 % 2][1]
            sent_to[name] = address
            conn.sendall(frame(2, tlv(0x0005, address) + tlv(0x0006, name.encode())))
            wait_closed(conn)

        auth_server = self.server(auth)
        result = self.run_load(auth_server.port, accounts, 8, 1, "--threads", "2")
        self.assertEqual(auth_server.errors, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        _, _, _, sent, delivered, lost = self.figures(result)
        self.assertGreater(delivered, 0)
        self.assertEqual((lost, sent), (0, delivered))
        self.assertEqual(sorted(set(sent_to.values())), sorted(r[1] for r in relays))
        for relay, _ in relays:
            self.assertIsNone(relay.poll())


class Idle(LoadTestCase):
    def test_clients_stay_signed_on_without_messages(self):
        relay, port = self.start_relay()
        # An odd number over two threads: idle clients have no partners.
        accounts = [("Idle User%d" % i, "secret%d" % i) for i in range(5)]
        result = self.run_load(port, accounts, 5, 1, "--idle", "--threads", "2")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = result.stdout.strip().splitlines()
        self.assertIn("signed on 5 clients", result.stdout)
        self.assertRegex(lines[-1], r"^idle: 5 clients signed on for 1\.\d s, 0 lost their connection$")
        self.assertNotIn("messages/s", result.stdout)
        self.assertIsNone(relay.poll())

    def test_a_session_ended_by_the_server_is_counted(self):
        def bos(conn):
            conn.sendall(frame(1, b"\x00\x00\x00\x01"))
            read_frame(conn)
            conn.sendall(frame(4))
            wait_closed(conn)

        bos_server = self.server(bos)

        def auth(conn):
            conn.sendall(frame(1, b"\x00\x00\x00\x01"))
            read_frame(conn)
            conn.sendall(frame(2, tlv(0x0005, b"127.0.0.1:%d" % bos_server.port) + tlv(0x0006, b"c")))
            wait_closed(conn)

        auth_server = self.server(auth)
        result = self.run_load(auth_server.port, ACCOUNTS, 2, 1, "--idle")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("2 clients lost their connection during the run; client 0 (Load User0)", result.stdout)
        self.assertTrue(result.stdout.strip().endswith("2 lost their connection"), result.stdout)


CHURN_LINE = re.compile(
    r"^presence: churn: (\d+) departures and (\d+) arrivals in [\d.]+ s; watchers told of (\d+) of (\d+) "
    r"departures and (\d+) of (\d+) arrivals; (\d+) arrivals placed on another node than before$")


class Presence(LoadTestCase):
    """Members watching each other, then some signing off and on again, one
    at a time: every watcher hears both, on one relay and on two relays that
    stand for two nodes."""

    def churn(self, result):
        lines = result.stdout.strip().splitlines()
        self.assertTrue(lines, result.stderr)
        m = CHURN_LINE.match(lines[-1])
        self.assertIsNotNone(m, "last line: %r" % lines[-1])
        return [int(g) for g in m.groups()]

    def test_watchers_hear_every_departure_and_arrival(self):
        relay, port = self.start_relay()
        accounts = [("Watch User%d" % i, "secret%d" % i) for i in range(12)]
        result = self.run_load(port, accounts, 11, 0.2, "--presence", "--buddies", "4", "--churn", "15")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("presence: watching: 11 members on 1 nodes (127.0.0.1:%d 11), 44 watches, 0 of a member "
                      "on another node" % port, result.stdout)
        self.assertIn("presence: idle over after 0.2 s", result.stdout)
        departures, arrivals, dep_told, dep_due, arr_told, arr_due, moved = self.churn(result)
        self.assertEqual((departures, arrivals, moved), (15, 15, 0))
        # Four buddies each among eleven: on average four watchers each.
        self.assertGreater(dep_due, 0)
        self.assertEqual((dep_told, arr_told, arr_due), (dep_due, dep_due, dep_due))
        self.assertIsNone(relay.poll())

    def test_own_graph_keeps_to_the_node(self):
        """Two relays, on 127.0.0.1 and 127.0.0.2, for two nodes, as the
        authorization server places each member; a watch across them would
        never be answered, so every member must watch members of its own."""
        relays = [address for _, address in self.two_relays()]
        accounts = [("Own User%d" % i, "secret%d" % i) for i in range(10)]
        names = [a[0] for a in accounts]

        def auth(conn):
            conn.sendall(frame(1, b"\x00\x00\x00\x01"))
            _, _, payload = read_frame(conn)
            name = tlvs(payload[4:])[0x0001].decode()
            conn.sendall(frame(2, tlv(0x0005, relays[names.index(name) % 2]) + tlv(0x0006, name.encode())))
            wait_closed(conn)

        auth_server = self.server(auth)
        result = self.run_load(auth_server.port, accounts, 10, 0.2, "--presence", "--graph", "own",
                               "--buddies", "3", "--churn", "6", "--seed", "7")
        self.assertEqual(auth_server.errors, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"presence: watching: 10 members on 2 nodes \(127\.0\.0\.1:\d+ 5, "
                                        r"127\.0\.0\.2:\d+ 5\), 30 watches, 0 of a member on another node")
        departures, arrivals, dep_told, dep_due, arr_told, arr_due, moved = self.churn(result)
        self.assertEqual((departures, arrivals, moved), (6, 6, 0))
        # Three buddies each: three watchers each on average, by the seed's draw.
        self.assertGreater(dep_due, 0)
        self.assertEqual((dep_told, arr_told, arr_due), (dep_due, dep_due, dep_due))

    def test_more_than_one_thread_is_refused(self):
        result = self.run_load(closed_port(), ACCOUNTS, 2, 1, "--presence", "--threads", "2")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--presence runs on one thread", result.stderr)


class FramesSent(LoadTestCase):
    """Scripted servers on two ports check every frame of sign-on, the buddy
    addition, the keep-alive answer and the first message, then end each
    session; the messages in flight are then reported lost."""

    WINDOW = 3

    def test_signon_pairing_keepalive_and_message_frames(self):
        names = [a[0] for a in ACCOUNTS]

        def bos(conn):
            conn.sendall(frame(1, b"\x00\x00\x00\x01\xAA\xBB"))  # a longer greeting
            channel, seq, payload = read_frame(conn)
            assert (channel, seq) == (1, 2), (channel, seq)
            assert payload[:4] == b"\x00\x00\x00\x01", payload
            cookie = tlvs(payload[4:])[0x0006]
            assert cookie.startswith(b"\x00ck-"), cookie
            me = names.index(cookie[4:].decode())
            partner = names[me ^ 1].encode()
            assert read_frame(conn) == (2, 3, snac(0x0013, 0x0004, request_id=10))
            assert read_frame(conn) == (2, 4, snac(0x0001, 0x0002, request_id=11))
            expected = snac(0x0003, 0x0004, bytes([len(partner)]) + partner, request_id=201)
            assert read_frame(conn) == (2, 5, expected)
            conn.sendall(frame(5, b"\x01\x02"))
            assert read_frame(conn) == (5, 6, b"")
            # Arrival in another spelling of the name: names compare loosely.
            shown = partner.upper().replace(b" ", b"")
            conn.sendall(frame(2, snac(0x0003, 0x000B, bytes([len(shown)]) + shown + b"\x00\x00\x00\x00")))
            channel, seq, payload = read_frame(conn)
            assert (channel, seq) == (2, 7), (channel, seq)
            head, data = payload[:10], payload[10:]
            assert head == snac(0x0004, 0x0006, request_id=200), head
            L = len(partner)
            assert data[:11 + L] == b"\x00" * 8 + b"\x00\x01" + bytes([L]) + partner, data
            text = data[11 + L + 4 + 5 + 4 + 4:]
            assert len(text) == 64, text
            assert data[11 + L:11 + L + 4 + 5 + 4 + 4] == (
                b"\x00\x02" + struct.pack(">H", 64 + 13) + b"\x05\x01\x00\x01\x01"
                + b"\x01\x01" + struct.pack(">H", 64 + 4) + b"\x00\x00\x00\x00"), data
            assert text.startswith(b"bwl-load %d 0 " % me), text
            conn.sendall(frame(4))
            wait_closed(conn)

        bos_server = self.server(bos)

        def auth(conn):
            conn.sendall(frame(1, b"\x00\x00\x00\x01"))
            channel, seq, payload = read_frame(conn)
            assert (channel, seq) == (1, 1), (channel, seq)
            assert payload[:4] == b"\x00\x00\x00\x01", payload
            fields = tlvs(payload[4:])
            name = fields[0x0001].decode()
            password = dict(ACCOUNTS)[name].encode()
            assert fields[0x0002] == bytes(b ^ ROAST[i % 16] for i, b in enumerate(password)), fields
            assert fields[0x0003] == CLIENT_ID, fields
            assert len(payload) == 46 + len(name) + len(password), payload
            # The reply may come on any channel.
            address = b"127.0.0.1:%d" % bos_server.port
            conn.sendall(frame(2, tlv(0x0005, address) + tlv(0x0006, b"\x00ck-" + name.encode())))
            wait_closed(conn)

        auth_server = self.server(auth)
        result = self.run_load(auth_server.port, ACCOUNTS, 2, 1, "--window", str(self.WINDOW))
        self.assertEqual(auth_server.errors + bos_server.errors, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("keep-alives answered: 2", result.stdout)
        self.assertIn("lost their connection", result.stdout)
        self.assertIn("channel-4", result.stdout)
        _, _, _, sent, delivered, lost = self.figures(result)
        self.assertEqual((sent, delivered, lost), (2 * self.WINDOW, 0, 2 * self.WINDOW))


class SignOnFailures(LoadTestCase):
    """Every way sign-on can fail ends the run with a reason and exit code 1."""

    def test_broken_servers(self):
        greeting = frame(1, b"\x00\x00\x00\x01")

        def after_login(reply):
            def handler(conn):
                conn.sendall(greeting)
                read_frame(conn)
                conn.sendall(reply)
                wait_closed(conn)
            return handler

        def send_then_wait(data):
            def handler(conn):
                conn.sendall(data)
                wait_closed(conn)
            return handler

        def bos_at(address):
            return after_login(frame(4, tlv(0x0005, address) + tlv(0x0006, b"c")))

        def close_after_login(conn):
            conn.sendall(greeting)
            read_frame(conn)

        dead = closed_port()
        cases = [
            ("nothing listening", None, None,
             "connecting to the authorization server: Connection refused"),
            ("greeting on channel 2", send_then_wait(frame(2, b"\x00\x00\x00\x01")), None,
             "greeting came on channel 2, not 1"),
            ("wrong start byte", send_then_wait(b"#\x01\x00\x00\x00\x00"), None,
             "reading the authorization server's greeting: a frame without the start byte"),
            ("greeting longer than 8 KiB", send_then_wait(frame(1, length=0xFFFF)), None,
             "a frame of 65535 bytes, over 8192"),
            ("reply of 8193 bytes", after_login(frame(4, b"\x00" * 8193)), None,
             "reading the authorization reply: a frame of 8193 bytes, over 8192"),
            ("empty reply", after_login(frame(4)), None, "the authorization reply is empty"),
            ("refused", after_login(frame(4, tlv(1, b"x") + tlv(4, b"http://h/") + tlv(8, b"\x00\x05"))),
             None, "refused by 127.0.0.1:{port} with error code 0x0005"),
            ("reply cut inside its cookie", after_login(frame(4, tlv(5, b"127.0.0.1:1") + b"\x00\x06\x00\x09ab")),
             None, "without a BOS address and cookie"),
            ("closed after the login", close_after_login, None,
             "reading the authorization reply: End of file"),
            ("silent", send_then_wait(b""), None,
             "no progress within 1 s while reading the authorization server's greeting"),
            ("BOS unreachable", bos_at(b"127.0.0.1:%d" % dead), None,
             "cannot reach BOS at 127.0.0.1:%d" % dead),
            ("BOS address of 128 bytes", bos_at(b"h" * 128), None,
             "the BOS address in the reply is 128 bytes long"),
            ("BOS port 0", bos_at(b"127.0.0.1:"), None, "the BOS address names port 0"),
            ("BOS greeting on channel 3", "bos", send_then_wait(frame(3, b"\x00\x00\x00\x01")),
             "the BOS greeting came on channel 3, not 1"),
            ("BOS frame too long", "bos", send_then_wait(frame(1, length=8193)),
             "reading the BOS greeting: a frame of 8193 bytes, over 8192"),
        ]
        for name, auth, bos, expected in cases:
            with self.subTest(name):
                if auth == "bos":
                    bos_server = self.server(bos)
                    auth = bos_at(b"127.0.0.1:%d" % bos_server.port)
                port = self.server(auth).port if auth else dead
                result = self.run_load(port, ACCOUNTS, 2, 1, "--signon-timeout", "1")
                out = result.stdout
                self.assertEqual(result.returncode, 1, out + result.stderr)
                self.assertIn("sign-on failed for 2 of 2 clients", out)
                self.assertIn(expected.format(port=port), out)
                self.assertNotIn("messages/s", out)


if __name__ == "__main__":
    unittest.main()
