#!/usr/bin/env python3
"""Checks tools/oscar_server.py with a tiny client that speaks the client's
side byte for byte: login, cookie, the two sign-on SNACs, the reader's view
of buddy, message and mail SNACs, keep-alive answers, messages and buddy
additions. Runs on ephemeral ports, so it does not need 5190.

    python3 tests/e2e/test_oscar_server.py -v
"""

import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import oscar_server as osrv  # noqa: E402

CLIENT_ID = b"Brightwaveline 5.0 for Windows"
TIMEOUT = 5.0


class Client:
    """The client's half of the wire, written from the protocol tables rather
    than from the server's helpers, so that a shared mistake cannot hide."""

    def __init__(self):
        self.sequence = 0
        self.sock = None

    def connect(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)

    def send(self, channel, payload=b""):
        self.sequence = (self.sequence + 1) & 0xFFFF
        self.sock.sendall(bytes([0x2A, channel]) + struct.pack(">HH", self.sequence, len(payload)) + payload)

    def recv(self):
        """(channel, payload) or None at end of stream."""
        header = self._exact(6)
        if header is None:
            return None
        assert header[0] == 0x2A, header
        length = struct.unpack(">H", header[4:6])[0]
        payload = self._exact(length) if length else b""
        return header[1], payload

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def snac(self, family, subtype, request_id, data=b""):
        self.send(2, struct.pack(">HHHI", family, subtype, 0, request_id) + data)

    def close(self):
        if self.sock:
            self.sock.close()


def tlv(kind, value):
    return struct.pack(">HH", kind, len(value)) + value


def tlv_find(chain, kind):
    pos = 0
    while pos + 4 <= len(chain):
        k, n = struct.unpack_from(">HH", chain, pos)
        pos += 4
        if pos + n > len(chain):
            return None
        if k == kind:
            return chain[pos:pos + n]
        pos += n
    return None


def roast(password):
    table = bytes.fromhex("F32681C43986DB9271A3B9E6537A957C")
    return bytes(b ^ table[i % 16] for i, b in enumerate(password))


def login_payload(name, password):
    return struct.pack(">I", 1) + tlv(1, name) + tlv(2, roast(password[:60])) + tlv(3, CLIENT_ID)


def client_im(recipient, text):
    """SNAC data of 0x0004/0x0006 as the client builds it."""
    return (bytes(8) + b"\x00\x01" + bytes([len(recipient)]) + recipient
            + struct.pack(">HH", 2, len(text) + 13) + b"\x05\x01\x00\x01\x01"
            + struct.pack(">HH", 0x0101, len(text) + 4) + b"\x00\x00\x00\x00" + text)


def reader_view(payload):
    """What the client's reader loop makes of one SNAC payload: an event
    tuple, or None when it drops it."""
    if len(payload) < 10:
        return None
    family, subtype = struct.unpack(">HH", payload[:4])
    data = payload[10:]
    if family == 3 and subtype in (0x0B, 0x0C):
        if len(data) < 2 or not 1 <= data[0] <= 63 or data[0] + 1 > len(data):
            return None
        return ("online" if subtype == 0x0B else "offline", data[1:1 + data[0]].decode("latin-1"))
    if family == 4 and subtype == 7:
        if len(data) < 15:
            return None
        n = data[10]
        if not 1 <= n <= 63 or n + 15 > len(data):
            return None
        message = tlv_find(data[15 + n:], 2)
        if message is None or len(message) <= 4:
            return None
        text = tlv_find(message, 0x0101)
        if text is None or len(text) <= 4:
            return None
        return ("im", data[11:11 + n].decode("latin-1"), text[4:4 + 1023].decode("latin-1"))
    if family == 0x18 and subtype == 7 and len(data) >= 2:
        return ("mail", struct.unpack(">H", data[:2])[0])
    return None


class ServerCase(unittest.TestCase):
    accounts = {"QDXAyvmqc58": "lantern58", "Other Name": "pw"}

    def setUp(self):
        self.server = osrv.OscarServer(self.accounts, auth_port=0, bos_port=0, quiet=True).start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.server.stop()

    def client(self):
        c = Client()
        self.clients.append(c)
        return c

    def authorize(self, name=b"QDXAyvmqc58", password=b"lantern58", client=None):
        """Runs the authorization exchange; returns (reply channel, reply TLV payload, the client)."""
        c = client or self.client()
        c.connect(self.server.auth_port)
        channel, greeting = c.recv()
        self.assertEqual((channel, greeting), (1, b"\x00\x00\x00\x01"))
        c.send(1, login_payload(name, password))
        channel, reply = c.recv()
        self.assertIsNone(c.recv(), "the authorization server closes after its reply")
        c.close()
        return channel, reply, c

    def sign_on(self, name=b"QDXAyvmqc58", password=b"lantern58"):
        _, reply, c = self.authorize(name, password)
        host, port = tlv_find(reply, 5).decode().split(":")
        c.connect(int(port))
        self.assertEqual(c.recv()[0], 1)
        c.send(1, struct.pack(">I", 1) + tlv(6, tlv_find(reply, 6)))
        c.snac(0x13, 4, 10)
        c.snac(1, 2, 11)
        self.assertIsNotNone(self.server.wait_for("signed_on", TIMEOUT, screen_name=name.decode()))
        return c


class AuthorizationTest(ServerCase):
    def test_good_credentials_get_bos_address_and_cookie(self):
        channel, reply, _ = self.authorize()
        self.assertEqual(channel, 4)
        self.assertEqual(tlv_find(reply, 5), ("127.0.0.1:%d" % self.server.bos_port).encode())
        self.assertEqual(len(tlv_find(reply, 6)), osrv.COOKIE_BYTES)
        ev = self.server.wait_for("login", TIMEOUT)
        self.assertEqual((ev["screen_name"], ev["password"], ev["client_id"], ev["seq"], ev["version"]),
                         ("QDXAyvmqc58", "lantern58", CLIENT_ID, 1, 1))

    def test_refusals_carry_neither_address_nor_cookie(self):
        cases = [(b"QDXAyvmqc58", b"lantern59"), (b"QDXAyvmqc58", b""), (b"Nobody", b"lantern58"), (b"", b"")]
        for name, password in cases:
            with self.subTest(name=name, password=password):
                _, reply, _ = self.authorize(name, password)
                self.assertIsNone(tlv_find(reply, 5))
                self.assertIsNone(tlv_find(reply, 6))
        self.assertEqual(len([e for e in self.server.events if e["kind"] == "login_refused"]), len(cases))

    def test_name_compares_without_case_and_spaces_and_long_password_is_cut(self):
        self.server.accounts["LongPw"] = "x" * 60
        for name, password in [(b"qdxayvmqc58", b"lantern58"), (b"other name", b"pw"), (b"OtherName", b"pw"),
                               (b"LongPw", b"x" * 63)]:
            with self.subTest(name=name):
                _, reply, _ = self.authorize(name, password)
                self.assertIsNotNone(tlv_find(reply, 6))

    def test_password_is_unroasted_byte_for_byte(self):
        password = bytes(range(1, 40))
        self.server.accounts["Bytes"] = password.decode("latin-1")
        _, reply, _ = self.authorize(b"Bytes", password)
        self.assertIsNotNone(tlv_find(reply, 5))
        self.assertEqual(self.server.wait_for("login", TIMEOUT)["roasted"], roast(password))


class BosTest(ServerCase):
    def test_sign_on_sequence_is_observed_in_order(self):
        self.sign_on()
        snacs = [(e["family"], e["subtype"], e["request_id"], e["flags"], e["seq"])
                 for e in self.server.events if e["kind"] == "snac"]
        self.assertEqual(snacs, [(0x13, 4, 10, 0, 3), (1, 2, 11, 0, 4)])
        self.assertEqual(self.server.wait_for("cookie", 0)["seq"], 2)

    def test_cookie_is_one_use_and_unknown_cookies_are_refused(self):
        _, reply, c = self.authorize()
        cookie = tlv_find(reply, 6)
        for attempt, expect_ok in ((cookie, True), (cookie, False), (b"forged", False)):
            c = self.client()
            c.connect(self.server.bos_port)
            c.recv()
            c.send(1, struct.pack(">I", 1) + tlv(6, attempt))
            if expect_ok:
                self.assertIsNotNone(self.server.wait_for("cookie", TIMEOUT))
            else:
                self.assertEqual(c.recv()[0], 4)
                self.assertIsNone(c.recv())
        self.assertEqual(len([e for e in self.server.events if e["kind"] == "cookie_refused"]), 2)

    def test_pushed_snacs_read_as_the_client_reads_them(self):
        c = self.sign_on()
        s = self.server.session("QDXAyvmqc58")
        long_text = "y" * 2000
        s.buddy_online("SunnyHarbor")
        s.buddy_offline("SunnyHarbor")
        s.send_im("WittyCompass", "hello there")
        s.send_im("A" * 63, long_text)
        s.mail_notice(1)
        s.mail_notice(0xFFFF)
        seen = [reader_view(c.recv()[1]) for _ in range(6)]
        self.assertEqual(seen, [("online", "SunnyHarbor"), ("offline", "SunnyHarbor"),
                                ("im", "WittyCompass", "hello there"), ("im", "A" * 63, "y" * 1023),
                                ("mail", 1), ("mail", 65535)])

    def test_keepalive_answer_is_observed(self):
        c = self.sign_on()
        self.server.session().keepalive()
        self.assertEqual(c.recv(), (5, b""))
        c.send(5)
        ev = self.server.wait_for("keepalive_answer", TIMEOUT)
        self.assertEqual((ev["seq"], ev["payload"]), (5, b""))

    def test_client_im_and_add_buddy_are_decoded(self):
        c = self.sign_on()
        cases = [(b"abc", b"hi"), (b"WittyCompass", b"weather NYC"), (b"N" * 48, b"t" * 1000),
                 (b"Sunny Harbor", b"caf\xe9 <b>bold</b>")]
        for recipient, text in cases:
            with self.subTest(recipient=recipient):
                start = len(self.server.events)
                c.snac(4, 6, 200, client_im(recipient, text))
                ev = self.server.wait_for("im", TIMEOUT, start=start)
                self.assertEqual((ev["recipient"], ev["text"], ev["problems"], ev["request_id"]),
                                 (recipient.decode("latin-1"), text.decode("latin-1"), [], 200))
                self.assertEqual(ev["data"], osrv.expected_im_send(ev["recipient"], ev["text"]))
        c.snac(3, 4, 201, b"\x0aMapleRider")
        ev = self.server.wait_for("add_buddy", TIMEOUT)
        self.assertEqual((ev["buddy"], ev["complete"], ev["request_id"]), ("MapleRider", True, 201))

    def test_expected_im_matches_the_documented_example(self):
        example = bytes.fromhex("0000000000000000" "0001" "03" "616263" "0002000F" "0501000101"
                                "01010006" "00000000" "6869")
        self.assertEqual(osrv.expected_im_send("abc", "hi"), example)
        self.assertEqual(client_im(b"abc", b"hi"), example)

    def test_layout_problems_are_reported(self):
        good = client_im(b"abc", b"hi")
        cases = {
            "cookie": b"\x01" + good[1:],
            "channel": good[:8] + b"\x00\x02" + good[10:],
            "charset": good[:-6] + b"\x00\x03\x00\x00" + good[-2:],
            "trailing TLV": good + tlv(3, b""),
        }
        for name, data in cases.items():
            with self.subTest(name=name):
                _, _, problems = osrv.decode_im_send(data)
                self.assertTrue(problems)
        self.assertEqual(osrv.decode_im_send(good), ("abc", "hi", []))

    def test_client_sign_off_is_observed(self):
        c = self.sign_on()
        c.close()
        ev = self.server.wait_for("bos_closed", TIMEOUT)
        self.assertEqual((ev["screen_name"], ev["signed_on"]), ("QDXAyvmqc58", True))

    def test_server_close_sends_channel_4(self):
        c = self.sign_on()
        self.server.session().close()
        self.assertEqual(c.recv(), (4, b""))
        self.assertIsNone(c.recv())


class RobustnessTest(ServerCase):
    def test_rude_clients_do_not_stop_the_service(self):
        rude = [
            b"",                                   # connects and hangs up
            b"\x2a\x01\x00",                       # half a header
            b"GET / HTTP/1.0\r\n\r\n",             # not FLAP at all
            b"\x2a\x01\x00\x01\x00\x10abc",        # payload cut short
            b"\x2a\x01\x00\x01\x00\x02\xff\xff",   # login without any TLV
            b"\x2a\x01\x00\x01\x00\x0a\x00\x00\x00\x01\x00\x01\x00\x40ab",  # TLV running past the end
        ]
        for port in (self.server.auth_port, self.server.bos_port):
            for data in rude:
                with self.subTest(port=port, data=data):
                    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
                    s.recv(10)
                    if data:
                        s.sendall(data)
                    s.close()
        time.sleep(0.3)
        c = self.sign_on()
        for payload in (b"\x00\x04\x00\x06", struct.pack(">HHHI", 4, 6, 0, 200) + b"\x00" * 9,
                        struct.pack(">HHHI", 3, 4, 0, 201), struct.pack(">HHHI", 4, 6, 0, 200) + b"\x00" * 10 + b"\x40"):
            c.send(2, payload)
        c.send(3, b"junk")
        self.server.session().mail_notice(2)
        self.assertEqual(reader_view(c.recv()[1]), ("mail", 2))

    def test_push_to_departed_client_is_harmless(self):
        c = self.sign_on()
        s = self.server.session()
        c.close()
        self.server.wait_for("bos_closed", TIMEOUT)
        for _ in range(3):
            s.send_im("WittyCompass", "anyone there?")
        self.assertIsNone(self.server.session())


class ScriptTest(ServerCase):
    def test_script_drives_and_checks_an_exchange(self):
        c_holder = {}

        def client_side():
            c = self.sign_on()
            c_holder["c"] = c
            views = [reader_view(c.recv()[1]) for _ in range(2)]
            c_holder["views"] = views
            c.snac(4, 6, 200, client_im(b"SunnyHarbor", b"on my way"))
            c.snac(3, 4, 201, b"\x03Bob")
            self.assertEqual(c.recv(), (5, b""))
            c.send(5)
            self.assertEqual(c.recv(), (4, b""))

        t = threading.Thread(target=client_side)
        t.start()
        script = ["wait signon", "online SunnyHarbor", "im SunnyHarbor 'are you coming?'  # comment",
                  "expect_im SunnyHarbor 'on my way'", "expect_add Bob", "keepalive", "close", "wait closed"]
        failed = osrv.run_script(self.server, script)
        t.join(TIMEOUT)
        self.assertEqual(failed, 0)
        self.assertEqual(c_holder["views"], [("online", "SunnyHarbor"), ("im", "SunnyHarbor", "are you coming?")])

    def test_script_reports_unmet_expectations(self):
        self.assertEqual(osrv.run_script(self.server, ["wait signon 0.2", "bogus", "online X", "expect_im X y 0.1"]), 4)


if __name__ == "__main__":
    unittest.main()
