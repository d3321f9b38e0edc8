#!/usr/bin/env python3
"""A scripted OSCAR server for the tests of Brightwaveline: authorization and BOS.

The authorization server listens on 127.0.0.1:5190 (the port the client
always signs on to) and hands out "127.0.0.1:<bos port>" with a one-use
cookie. The BOS server takes the cookie, reads the client's two sign-on
SNACs and from then on can push buddy arrivals and departures, instant
messages, mail counts and keep-alives, while it decodes everything the
client sends. Every frame, both ways, is logged as hex with its meaning.

    tools/oscar_server.py --script FILE [--user NAME --password PW] [--bos-port N]

--script runs one scripted exchange (see run_script) and exits 0 when every
expectation held: a server that says exactly what a test wants, hostile or
odd replies included. The OscarServer class is the Python API that the
end-to-end test drives. The service that people use is bwl-service.

Standard library only.
"""

import argparse
import os
import random
import shlex
import socket
import struct
import sys
import threading
import time

AUTH_PORT = 5190
DEFAULT_BOS_PORT = 5191
HOST = "127.0.0.1"
DEMO_USER = "QDXAyvmqc58"
DEMO_PASSWORD = "lantern58"

FLAP_START = 0x2A
FLAP_VERSION = 1
MAX_PAYLOAD = 0xFFFF
ROAST_TABLE = bytes.fromhex("F32681C43986DB9271A3B9E6537A957C")

CH_LOGIN, CH_SNAC, CH_ERROR, CH_CLOSE, CH_KEEPALIVE = 1, 2, 3, 4, 5

# SNAC (family, subtype) pairs used here.
SNAC_CLIENT_READY = (0x0001, 0x0002)
SNAC_ADD_BUDDY = (0x0003, 0x0004)
SNAC_BUDDY_ONLINE = (0x0003, 0x000B)
SNAC_BUDDY_OFFLINE = (0x0003, 0x000C)
SNAC_IM_SEND = (0x0004, 0x0006)
SNAC_IM_INCOMING = (0x0004, 0x0007)
SNAC_LIST_REQUEST = (0x0013, 0x0004)
SNAC_MAIL_NOTICE = (0x0018, 0x0007)

SNAC_NAMES = {
    SNAC_CLIENT_READY: "client ready",
    SNAC_ADD_BUDDY: "add buddy",
    SNAC_BUDDY_ONLINE: "buddy arrived",
    SNAC_BUDDY_OFFLINE: "buddy departed",
    SNAC_IM_SEND: "send instant message",
    SNAC_IM_INCOMING: "incoming instant message",
    SNAC_LIST_REQUEST: "stored list request",
    SNAC_MAIL_NOTICE: "new-mail notice",
}

TLV_SCREEN_NAME, TLV_PASSWORD, TLV_CLIENT_ID = 0x0001, 0x0002, 0x0003
TLV_ERROR_URL, TLV_BOS_ADDRESS, TLV_COOKIE, TLV_ERROR_CODE = 0x0004, 0x0005, 0x0006, 0x0008
TLV_MESSAGE_DATA, TLV_FEATURES, TLV_MESSAGE_TEXT = 0x0002, 0x0501, 0x0101
ERROR_BAD_PASSWORD = 0x0005
COOKIE_BYTES = 256
SOCKET_TIMEOUT = 600.0  # an idle client is dropped after this long


# ---------------------------------------------------------------- encoding

def roast(data):
    """Roasting is its own inverse: the same XOR unroasts."""
    return bytes(b ^ ROAST_TABLE[i % len(ROAST_TABLE)] for i, b in enumerate(data))


def tlv(kind, value):
    return struct.pack(">HH", kind, len(value)) + value


def parse_tlvs(data):
    """A TLV chain as a list of (type, value); stops at a cut-short TLV."""
    out, pos = [], 0
    while pos + 4 <= len(data):
        kind, length = struct.unpack_from(">HH", data, pos)
        pos += 4
        if pos + length > len(data):
            break
        out.append((kind, data[pos:pos + length]))
        pos += length
    return out


def first_tlv(tlvs, kind):
    for k, v in tlvs:
        if k == kind:
            return v
    return None


def snac(family, subtype, data=b"", request_id=0, flags=0):
    return struct.pack(">HHHI", family, subtype, flags, request_id) + data


def user_info(name):
    """Screen name, warning level and a few user-information TLVs (class and
    sign-on time). Type 0x0002 is left out on purpose: the client takes the
    first TLV 0x0002 of an ICBM's whole chain as the message."""
    raw = name.encode("latin-1")
    tlvs = tlv(0x0001, struct.pack(">H", 0x0010)) + tlv(0x0003, struct.pack(">I", int(time.time())))
    return bytes([len(raw)]) + raw + struct.pack(">HH", 0, 2) + tlvs


def icbm_incoming(sender, text, cookie=None):
    """SNAC data of 0x0004/0x0007: one plain-text message on ICBM channel 1."""
    body = text if isinstance(text, bytes) else text.encode("latin-1", "replace")
    message = tlv(TLV_FEATURES, b"\x01") + tlv(TLV_MESSAGE_TEXT, b"\0\0\0\0" + body)
    cookie = cookie if cookie is not None else os.urandom(8)
    return cookie + struct.pack(">H", 1) + user_info(sender) + tlv(TLV_MESSAGE_DATA, message)


def expected_im_send(recipient, text):
    """SNAC data of 0x0004/0x0006 exactly as the client lays it out."""
    name = recipient.encode("latin-1")
    body = text.encode("latin-1")
    message = tlv(TLV_FEATURES, b"\x01") + tlv(TLV_MESSAGE_TEXT, b"\0\0\0\0" + body)
    return bytes(8) + struct.pack(">H", 1) + bytes([len(name)]) + name + tlv(TLV_MESSAGE_DATA, message)


def decode_im_send(data):
    """The client's 0x0004/0x0006: (recipient, text, problems)."""
    problems = []
    if len(data) < 11:
        return None, None, ["too short"]
    if data[:8] != bytes(8):
        problems.append("cookie not all zero")
    if struct.unpack_from(">H", data, 8)[0] != 1:
        problems.append("ICBM channel not 1")
    n = data[10]
    if 11 + n > len(data):
        return None, None, problems + ["name runs past the data"]
    recipient = data[11:11 + n].decode("latin-1")
    chain = data[11 + n:]
    tlvs = parse_tlvs(chain)
    if [k for k, _ in tlvs] != [TLV_MESSAGE_DATA]:
        problems.append("TLVs after the name are %s, not one 0x0002" % ["%04X" % k for k, _ in tlvs])
    inner = first_tlv(tlvs, TLV_MESSAGE_DATA) or b""
    inner_tlvs = parse_tlvs(inner)
    if first_tlv(inner_tlvs, TLV_FEATURES) != b"\x01":
        problems.append("features TLV 0x0501 is not the one byte 01")
    text_value = first_tlv(inner_tlvs, TLV_MESSAGE_TEXT)
    if text_value is None or len(text_value) < 4:
        return recipient, None, problems + ["no message text TLV 0x0101"]
    if text_value[:4] != b"\0\0\0\0":
        problems.append("charset/subset not 0000 0000")
    return recipient, text_value[4:].decode("latin-1"), problems


def hexdump(data, indent="    "):
    lines = []
    for off in range(0, len(data), 16):
        chunk = data[off:off + 16]
        hexpart = " ".join("%02X" % b for b in chunk)
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in chunk)
        lines.append("%s%04X  %-47s  %s" % (indent, off, hexpart, text))
    return "\n".join(lines)


# --------------------------------------------------------------- framing

class Link:
    """One client connection: framed reads and writes with our own counter."""

    def __init__(self, server, sock, label):
        self.server, self.sock, self.label = server, sock, label
        self.sequence = random.randint(0, 0xFFFF)
        self.write_lock = threading.Lock()
        self.closed = False
        sock.settimeout(SOCKET_TIMEOUT)

    def _recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def recv_frame(self):
        """(channel, sequence, payload), or None when the client hung up or
        broke the framing."""
        try:
            header = self._recv_exact(6)
            if header is None:
                return None
            start, channel, seq, length = struct.unpack(">BBHH", header)
            if start != FLAP_START:
                self.server.log("%s: bad start byte %02X, dropping the client" % (self.label, start))
                return None
            payload = self._recv_exact(length) if length else b""
            if payload is None:
                return None
            return channel, seq, payload
        except OSError:
            return None

    def send_frame(self, channel, payload=b"", meaning=""):
        with self.write_lock:
            if self.closed:
                return False
            self.sequence = (self.sequence + 1) & 0xFFFF
            frame = struct.pack(">BBHH", FLAP_START, channel, self.sequence, len(payload)) + payload
            try:
                self.sock.sendall(frame)
            except OSError as exc:
                self.server.log("%s: send failed (%s)" % (self.label, exc))
                return False
        self.server.log("%s send ch%d seq=%d len=%d: %s" % (self.label, channel, self.sequence, len(payload), meaning),
                        payload)
        return True

    def close(self):
        with self.write_lock:
            if self.closed:
                return
            self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class BosSession:
    """A signed-on client on the BOS server."""

    def __init__(self, server, link, screen_name):
        self.server, self.link, self.screen_name = server, link, screen_name
        self.signed_on = False

    def send_snac(self, pair, data, meaning):
        return self.link.send_frame(CH_SNAC, snac(pair[0], pair[1], data),
                                    "SNAC %04X/%04X %s" % (pair[0], pair[1], meaning))

    def buddy_online(self, name):
        return self.send_snac(SNAC_BUDDY_ONLINE, user_info(name), "buddy arrived %s" % name)

    def buddy_offline(self, name):
        return self.send_snac(SNAC_BUDDY_OFFLINE, user_info(name), "buddy departed %s" % name)

    def send_im(self, sender, text):
        return self.send_snac(SNAC_IM_INCOMING, icbm_incoming(sender, text), "IM from %s: %r" % (sender, text))

    def mail_notice(self, count):
        return self.send_snac(SNAC_MAIL_NOTICE, struct.pack(">H", count), "new mail: %d" % count)

    def keepalive(self):
        return self.link.send_frame(CH_KEEPALIVE, b"", "keep-alive")

    def close(self):
        """The server's goodbye: a channel-4 frame, then the hang-up."""
        self.link.send_frame(CH_CLOSE, b"", "closing the connection")
        self.link.close()

    def hang_up(self):
        self.link.close()


# ---------------------------------------------------------------- server

class OscarServer:
    """Authorization and BOS servers on 127.0.0.1, observed through events.

    Every observation is appended to `events` as a dict with a "kind":
    login, login_refused, cookie, cookie_refused, snac, signed_on, im,
    add_buddy, keepalive_answer, frame (anything else), bos_closed. Hooks
    (on_signed_on, on_im, on_add_buddy) are called on the connection's own
    thread with the BosSession, so that a test can answer as a live service would.
    """

    def __init__(self, accounts=None, auth_port=AUTH_PORT, bos_port=DEFAULT_BOS_PORT,
                 host=HOST, log_file=None, quiet=False):
        self.accounts = dict(accounts or {DEMO_USER: DEMO_PASSWORD})
        self.host, self.auth_port, self.bos_port = host, auth_port, bos_port
        self.log_file, self.quiet = log_file, quiet
        self.events = []
        self.sessions = []
        self.cookies = {}
        self.lock = threading.Condition()
        self.listeners = []
        self.on_signed_on = self.on_im = self.on_add_buddy = None
        self.stopping = False

    # --- logging and events

    def log(self, text, data=None):
        line = "%s %s" % (time.strftime("%H:%M:%S"), text)
        if data:
            line += "\n" + hexdump(data)
        with self.lock:
            if not self.quiet:
                print(line, flush=True)
            if self.log_file:
                self.log_file.write(line + "\n")
                self.log_file.flush()

    def event(self, kind, **fields):
        fields["kind"] = kind
        fields["time"] = time.time()
        with self.lock:
            fields["index"] = len(self.events)
            self.events.append(fields)
            self.lock.notify_all()
        return fields

    def wait_for(self, kind, timeout=10.0, start=0, **match):
        """The first event at or after index `start` of this kind whose fields
        equal `match`, waiting up to `timeout` seconds; None if none came."""
        deadline = time.time() + timeout
        with self.lock:
            while True:
                for ev in self.events[start:]:
                    if ev["kind"] == kind and all(ev.get(k) == v for k, v in match.items()):
                        return ev
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def session(self, screen_name=None):
        """The newest signed-on BOS session (of that screen name)."""
        with self.lock:
            for s in reversed(self.sessions):
                if s.signed_on and not s.link.closed and screen_name in (None, s.screen_name):
                    return s
        return None

    # --- life

    def start(self):
        auth = self._listen(self.auth_port)
        bos = self._listen(self.bos_port)
        self.auth_port = auth.getsockname()[1]
        self.bos_port = bos.getsockname()[1]
        self.listeners = [auth, bos]
        for sock, handler, name in ((auth, self._serve_auth, "auth"), (bos, self._serve_bos, "bos")):
            threading.Thread(target=self._accept_loop, args=(sock, handler, name), daemon=True).start()
        self.log("listening: authorization %s:%d, BOS %s:%d; accounts: %s"
                 % (self.host, self.auth_port, self.host, self.bos_port, ", ".join(sorted(self.accounts))))
        return self

    def stop(self):
        self.stopping = True
        for sock in self.listeners:
            try:
                sock.close()
            except OSError:
                pass
        with self.lock:
            sessions = list(self.sessions)
        for s in sessions:
            s.link.close()

    def _listen(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, port))
        sock.listen(8)
        return sock

    def _accept_loop(self, listener, handler, name):
        while not self.stopping:
            try:
                sock, peer = listener.accept()
            except OSError:
                return
            link = Link(self, sock, "%s[%s:%d]" % (name, peer[0], peer[1]))
            threading.Thread(target=self._guarded, args=(handler, link), daemon=True).start()

    def _guarded(self, handler, link):
        """A client that hangs up or sends nonsense ends its own connection only."""
        try:
            handler(link)
        except (OSError, ValueError, IndexError, struct.error, UnicodeError) as exc:
            self.log("%s: dropped (%s: %s)" % (link.label, type(exc).__name__, exc))
        finally:
            link.close()

    # --- authorization

    def _serve_auth(self, link):
        self.log("%s: connected" % link.label)
        link.send_frame(CH_LOGIN, struct.pack(">I", FLAP_VERSION), "greeting (FLAP version 1)")
        frame = link.recv_frame()
        if frame is None:
            self.log("%s: hung up before logging in" % link.label)
            return
        channel, seq, payload = frame
        tlvs = parse_tlvs(payload[4:])
        name_raw = first_tlv(tlvs, TLV_SCREEN_NAME)
        roasted = first_tlv(tlvs, TLV_PASSWORD)
        client_id = first_tlv(tlvs, TLV_CLIENT_ID)
        version = struct.unpack_from(">I", payload)[0] if len(payload) >= 4 else None
        name = name_raw.decode("latin-1") if name_raw is not None else None
        password = roast(roasted).decode("latin-1") if roasted is not None else None
        # The log never holds the password, clear or roasted: only its length.
        self.log("%s recv ch%d seq=%d len=%d: login version=%s screen name=%r password=<%s bytes> client=%r"
                 % (link.label, channel, seq, len(payload), version, name,
                    len(roasted) if roasted is not None else "no",
                    client_id.decode("latin-1") if client_id is not None else None))
        info = dict(channel=channel, seq=seq, payload=payload, version=version, screen_name=name,
                    password=password, roasted=roasted, client_id=client_id, tlv_types=[k for k, _ in tlvs])
        if channel == CH_LOGIN and name and self._password_ok(name, password):
            cookie = os.urandom(COOKIE_BYTES)
            with self.lock:
                self.cookies[cookie] = name
            bos_address = "%s:%d" % (self.host, self.bos_port)
            self.event("login", cookie=cookie, **info)
            reply = tlv(TLV_SCREEN_NAME, name_raw) + tlv(TLV_BOS_ADDRESS, bos_address.encode()) + tlv(TLV_COOKIE, cookie)
            link.send_frame(CH_CLOSE, reply, "authorized %s, BOS %s, cookie of %d bytes" % (name, bos_address, len(cookie)))
        else:
            self.event("login_refused", **info)
            reply = (tlv(TLV_SCREEN_NAME, name_raw or b"") + tlv(TLV_ERROR_URL, b"http://localhost/errors")
                     + tlv(TLV_ERROR_CODE, struct.pack(">H", ERROR_BAD_PASSWORD)))
            link.send_frame(CH_CLOSE, reply, "refused: wrong screen name or password")
        link.close()

    def _password_ok(self, name, password):
        # Screen names compare without case and spaces, as the service did.
        key = name.replace(" ", "").lower()
        for account, pw in self.accounts.items():
            if account.replace(" ", "").lower() == key:
                return pw == password
        return False

    # --- BOS

    def _serve_bos(self, link):
        self.log("%s: connected" % link.label)
        link.send_frame(CH_LOGIN, struct.pack(">I", FLAP_VERSION), "greeting (FLAP version 1)")
        frame = link.recv_frame()
        if frame is None:
            self.log("%s: hung up before the cookie" % link.label)
            self.event("bos_closed", screen_name=None, signed_on=False)
            return
        channel, seq, payload = frame
        cookie = first_tlv(parse_tlvs(payload[4:]), TLV_COOKIE)
        with self.lock:
            name = self.cookies.pop(cookie, None) if cookie is not None else None
        self.log("%s recv ch%d seq=%d len=%d: cookie frame, %s" % (
            link.label, channel, seq, len(payload),
            "cookie of %s" % name if name else "unknown cookie"), payload)
        if channel != CH_LOGIN or name is None:
            self.event("cookie_refused", seq=seq, payload=payload)
            link.send_frame(CH_CLOSE, tlv(TLV_ERROR_CODE, struct.pack(">H", 0x0004)), "refused: bad cookie")
            return
        link.label = "bos[%s]" % name
        session = BosSession(self, link, name)
        with self.lock:
            self.sessions.append(session)
        self.event("cookie", seq=seq, payload=payload, cookie=cookie, screen_name=name)
        try:
            self._bos_loop(session)
        finally:
            link.close()
            self.log("%s: connection ended" % link.label)
            self.event("bos_closed", screen_name=name, signed_on=session.signed_on)
            session.signed_on = False

    def _bos_loop(self, session):
        link = session.link
        while True:
            frame = link.recv_frame()
            if frame is None:
                self.log("%s: client hung up" % link.label)
                return
            channel, seq, payload = frame
            if channel == CH_KEEPALIVE:
                self.log("%s recv ch5 seq=%d len=%d: keep-alive answer" % (link.label, seq, len(payload)), payload)
                self.event("keepalive_answer", seq=seq, payload=payload, screen_name=session.screen_name)
            elif channel == CH_SNAC and len(payload) >= 10:
                self._bos_snac(session, seq, payload)
            elif channel == CH_CLOSE:
                self.log("%s recv ch4 seq=%d len=%d: client signs off" % (link.label, seq, len(payload)), payload)
                self.event("frame", channel=channel, seq=seq, payload=payload)
                return
            else:
                self.log("%s recv ch%d seq=%d len=%d: not understood, ignored" % (link.label, channel, seq, len(payload)),
                         payload)
                self.event("frame", channel=channel, seq=seq, payload=payload)

    def _bos_snac(self, session, seq, payload):
        link = session.link
        family, subtype, flags, request_id = struct.unpack_from(">HHHI", payload)
        data = payload[10:]
        pair = (family, subtype)
        meaning = SNAC_NAMES.get(pair, "not understood, ignored")
        fields = dict(seq=seq, payload=payload, family=family, subtype=subtype, flags=flags,
                      request_id=request_id, data=data, screen_name=session.screen_name)
        if pair == SNAC_IM_SEND:
            recipient, text, problems = decode_im_send(data)
            meaning += " to %r: %r%s" % (recipient, text, "" if not problems else " LAYOUT PROBLEMS: " + "; ".join(problems))
            fields.update(recipient=recipient, text=text, problems=problems)
        elif pair == SNAC_ADD_BUDDY:
            n = data[0] if data else 0
            buddy = data[1:1 + n].decode("latin-1")
            meaning += " %r" % buddy
            fields.update(buddy=buddy, complete=(len(data) == 1 + n and n > 0))
        self.log("%s recv ch2 seq=%d len=%d: SNAC %04X/%04X flags=%04X id=%d %s"
                 % (link.label, seq, len(payload), family, subtype, flags, request_id, meaning), payload)
        self.event("snac", **fields)
        if pair == SNAC_CLIENT_READY and not session.signed_on:
            session.signed_on = True
            self.event("signed_on", screen_name=session.screen_name)
            self._hook(self.on_signed_on, session)
        elif pair == SNAC_IM_SEND and fields.get("text") is not None:
            self.event("im", **fields)
            self._hook(self.on_im, session, fields["recipient"], fields["text"])
        elif pair == SNAC_ADD_BUDDY:
            self.event("add_buddy", **fields)
            self._hook(self.on_add_buddy, session, fields["buddy"])

    def _hook(self, hook, *args):
        if hook:
            try:
                hook(*args)
            except Exception as exc:  # a test's hook must never take the connection down
                self.log("hook %s failed: %s" % (getattr(hook, "__name__", hook), exc))


# ---------------------------------------------------------------- script

def run_script(server, lines, default_timeout=15.0):
    """Runs a scripted exchange; returns the number of failed expectations.

    One command per line (shell quoting; "#" starts a comment):
      wait signon|im|add|closed [TIMEOUT]  wait for the next such event
      expect_im TO TEXT [TIMEOUT]          the next IM goes to TO with TEXT
      expect_add NAME [TIMEOUT]            the next buddy addition is NAME
      online NAME / offline NAME           buddy arrives / departs
      im FROM TEXT                         incoming message
      mail COUNT                           new-mail notice
      keepalive                            keep-alive frame (expects the answer)
      close / hangup                       channel-4 goodbye / plain hang-up
      sleep SECONDS
    """
    kinds = {"signon": "signed_on", "im": "im", "add": "add_buddy", "closed": "bos_closed"}
    failures, cursor = 0, {}

    def next_event(kind, timeout):
        ev = server.wait_for(kind, timeout, start=cursor.get(kind, 0))
        if ev is not None:
            cursor[kind] = ev["index"] + 1
        return ev

    for number, raw in enumerate(lines, 1):
        words = shlex.split(raw, comments=True)
        if not words:
            continue
        cmd, args = words[0], words[1:]
        ok = True
        session = server.session()
        try:
            if cmd == "sleep":
                time.sleep(float(args[0]))
            elif cmd == "wait":
                ok = next_event(kinds[args[0]], float(args[1]) if len(args) > 1 else default_timeout) is not None
            elif cmd == "expect_im":
                ev = next_event("im", float(args[2]) if len(args) > 2 else default_timeout)
                ok = ev is not None and ev["recipient"] == args[0] and ev["text"] == args[1] and not ev["problems"] \
                    and ev["data"] == expected_im_send(args[0], args[1])
            elif cmd == "expect_add":
                ev = next_event("add_buddy", float(args[1]) if len(args) > 1 else default_timeout)
                ok = ev is not None and ev["buddy"] == args[0]
            elif session is None:
                ok = False
                server.log("script line %d: no signed-on client for %r" % (number, cmd))
            elif cmd == "online":
                ok = session.buddy_online(args[0])
            elif cmd == "offline":
                ok = session.buddy_offline(args[0])
            elif cmd == "im":
                ok = session.send_im(args[0], args[1])
            elif cmd == "mail":
                ok = session.mail_notice(int(args[0]))
            elif cmd == "keepalive":
                start = len(server.events)
                ok = session.keepalive() and server.wait_for("keepalive_answer", default_timeout, start=start) is not None
            elif cmd == "close":
                session.close()
            elif cmd == "hangup":
                session.hang_up()
            else:
                raise ValueError("unknown command")
        except (IndexError, KeyError, ValueError) as exc:
            ok = False
            server.log("script line %d: %r: %s" % (number, raw.strip(), exc))
        server.log("script line %d: %s -> %s" % (number, raw.strip(), "ok" if ok else "FAILED"))
        failures += 0 if ok else 1
    return failures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--script", metavar="FILE", required=True,
                        help="run a scripted exchange, exit 0 when it all held")
    parser.add_argument("--user", default=DEMO_USER, help="the account's screen name (default %(default)s)")
    parser.add_argument("--password", default=DEMO_PASSWORD, help="the account's password (default %(default)s)")
    parser.add_argument("--account", action="append", default=[], metavar="NAME:PASSWORD", help="another account")
    parser.add_argument("--auth-port", type=int, default=AUTH_PORT, help=argparse.SUPPRESS)
    parser.add_argument("--bos-port", type=int, default=DEFAULT_BOS_PORT, help="BOS port (default %(default)s)")
    parser.add_argument("--log", metavar="FILE", help="also write the frame log to FILE")
    parser.add_argument("--quiet", action="store_true", help="no frame log on stdout")
    args = parser.parse_args(argv)

    accounts = {args.user: args.password}
    for entry in args.account:
        name, _, pw = entry.partition(":")
        accounts[name] = pw
    log_file = open(args.log, "a", encoding="latin-1") if args.log else None
    server = OscarServer(accounts, auth_port=args.auth_port, bos_port=args.bos_port,
                         log_file=log_file, quiet=args.quiet)
    try:
        server.start()
    except OSError as exc:
        print("oscar_server: cannot listen: %s" % exc, file=sys.stderr)
        return 2
    try:
        with open(args.script, encoding="latin-1") as f:
            failed = run_script(server, f.readlines())
        server.log("script done: %d failed" % failed)
        return 1 if failed else 0
    except KeyboardInterrupt:
        return 0
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
