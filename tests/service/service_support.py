"""Scripted OSCAR clients and a bwl-service process for the service's tests.

The client speaks exactly what the desktop client speaks: the login frame with
a roasted password on the sign-on port, the cookie frame and the two sign-on
SNACs on BOS, keep-alive answers, instant messages and buddy additions.
Standard library only.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE = os.environ.get("BWL_SERVICE", os.path.join(ROOT, "build", "service", "bwl-service"))

# The store of every Service: the data directory's SQLite file, or, with
# BWL_TEST_STORE set to a PostgreSQL server's URL (as tools/pg.sh starts one),
# a fresh database on that server for each data directory, dropped with it.
POSTGRES = os.environ.get("BWL_TEST_STORE", "")
if POSTGRES and not POSTGRES.startswith(("postgresql://", "postgres://")):
    raise RuntimeError("BWL_TEST_STORE is not a postgresql:// URL: " + POSTGRES)
ON_POSTGRES = bool(POSTGRES)

ROAST = bytes.fromhex("F32681C43986DB9271A3B9E6537A957C")
CLIENT_ID = b"Brightwaveline 5.0 for Windows"


def build_setting(name, default):
    """A CMake cache value of the service's build (the demo account, for one)."""
    try:
        with open(os.path.join(os.path.dirname(SERVICE), "CMakeCache.txt")) as f:
            for line in f:
                if line.split("=", 1)[0].split(":")[0] == name:
                    return line.split("=", 1)[1].rstrip("\n")
    except OSError:
        pass
    return default


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def with_database(url, name):
    """A PostgreSQL URL with its database replaced by `name`."""
    scheme, rest = url.split("://", 1)
    authority = re.split(r"[/?]", rest, 1)[0]
    query = rest[rest.index("?"):] if "?" in rest else ""
    return "%s://%s/%s%s" % (scheme, authority, name, query)


def psql(url, sql):
    """One statement through psql; its rows as text, one a line, fields split by |."""
    r = subprocess.run(["psql", url, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("psql: " + sql + ": " + r.stderr)
    return r.stdout


def create_database(server, name):
    if not psql(server, "SELECT 1 FROM pg_database WHERE datname = '%s'" % name).strip():
        # UTF8, as Debian's clusters are: a byte that is no text fails there.
        psql(server, "CREATE DATABASE %s TEMPLATE template0 ENCODING 'UTF8'" % name)
    return with_database(server, name)


def drop_database(server, name):
    psql(server, "DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)


def store_database(data):
    return "bwl_" + re.sub(r"[^a-z0-9]", "_", os.path.basename(os.path.normpath(data)).lower())


def store_args(data):
    """The --store option for a data directory: none on SQLite; on
    PostgreSQL the directory's own database, created on first use."""
    if not ON_POSTGRES:
        return []
    return ["--store", create_database(POSTGRES, store_database(data))]


def drop_store(data):
    if ON_POSTGRES:
        drop_database(POSTGRES, store_database(data))


def roast(data):
    return bytes(b ^ ROAST[i % 16] for i, b in enumerate(data))


def tlv(kind, value):
    return struct.pack(">HH", kind, len(value)) + value


def tlvs(data):
    """The TLVs of a chain, in order, as (type, value); stops where one is cut short."""
    out, pos = [], 0
    while len(data) - pos >= 4:
        kind, length = struct.unpack_from(">HH", data, pos)
        pos += 4
        if length > len(data) - pos:
            break
        out.append((kind, data[pos:pos + length]))
        pos += length
    return out


def tlv_map(data):
    found = {}
    for kind, value in tlvs(data):
        found.setdefault(kind, value)
    return found


def snac(family, subtype, request_id, data=b""):
    return struct.pack(">HHHI", family, subtype, 0, request_id) + data


def login_payload(name, password):
    name = name.encode() if isinstance(name, str) else name
    password = password.encode() if isinstance(password, str) else password
    return (b"\x00\x00\x00\x01" + tlv(1, name) + tlv(2, roast(password[:60])) + tlv(3, CLIENT_ID))


def im_data(recipient, text):
    recipient = recipient.encode() if isinstance(recipient, str) else recipient
    text = text.encode() if isinstance(text, str) else text
    message = tlv(0x0501, b"\x01") + tlv(0x0101, b"\x00\x00\x00\x00" + text)
    return b"\x00" * 8 + b"\x00\x01" + bytes([len(recipient)]) + recipient + tlv(2, message)


def parse_incoming_im(data):
    """(sender, text, user-information TLV types) of a 0x0004/0x0007."""
    name_len = data[10]
    sender = data[11:11 + name_len].decode("latin-1")
    pos = 11 + name_len
    _warning, count = struct.unpack_from(">HH", data, pos)
    pos += 4
    info_types = []
    for _ in range(count):
        kind, length = struct.unpack_from(">HH", data, pos)
        info_types.append(kind)
        pos += 4 + length
    message = tlv_map(data[pos:])[2]
    text = tlv_map(message)[0x0101][4:]
    return sender, text.decode("latin-1"), info_types


class Closed(Exception):
    pass


class Connection:
    """One TCP connection that reads and writes FLAP frames."""

    def __init__(self, host, port, timeout=10.0, source=None, receive_buffer=None):
        if receive_buffer:
            # Set before connecting, so that the window the client offers stays small.
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
            self.sock.settimeout(timeout)
            if source:
                self.sock.bind((source, 0))
            self.sock.connect((host, port))
        else:
            self.sock = socket.create_connection((host, port), timeout=timeout,
                                                 source_address=(source, 0) if source else None)
        self.sequence = 100
        self.buffer = b""

    def send(self, channel, payload=b""):
        self.sock.sendall(self.frame(channel, payload))

    def frame(self, channel, payload):
        self.sequence = (self.sequence + 1) & 0xFFFF
        return struct.pack(">BBHH", 0x2A, channel, self.sequence, len(payload)) + payload

    def send_raw(self, data):
        self.sock.sendall(data)

    def _fill(self, need):
        while len(self.buffer) < need:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed("the server closed the connection")
            self.buffer += chunk

    def recv(self, timeout=None):
        """The next frame as (channel, payload)."""
        if timeout is not None:
            self.sock.settimeout(timeout)
        self._fill(6)
        start, channel, _seq, length = struct.unpack(">BBHH", self.buffer[:6])
        assert start == 0x2A, "bad start byte from the server"
        self._fill(6 + length)
        payload = self.buffer[6:6 + length]
        self.buffer = self.buffer[6 + length:]
        return channel, payload

    def closed_within(self, seconds):
        """True when the server closes the connection within `seconds` (frames before it are skipped)."""
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                self.recv(timeout=max(0.05, deadline - time.monotonic()))
        except (Closed, ConnectionResetError):
            return True
        except socket.timeout:
            return False
        return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def authorize(host, port, name, password, source=None):
    """The sign-on exchange: returns the reply's TLVs (a dict) and the reply's channel."""
    conn = Connection(host, port, source=source)
    try:
        channel, greeting = conn.recv()
        assert channel == 1 and greeting == b"\x00\x00\x00\x01", (channel, greeting)
        conn.send(1, login_payload(name, password))
        channel, reply = conn.recv()
        return tlv_map(reply), channel
    finally:
        conn.close()


class Client:
    """A signed-on client, as the desktop client is after SIGN ON."""

    def __init__(self, host, auth_port, name, password, ready=True, reply=None, receive_buffer=None):
        # `reply`: an authorization reply the caller already has, whose cookie this redeems.
        # `receive_buffer`: a small one stands for a client that stops reading.
        if reply is None:
            reply, _ = authorize(host, auth_port, name, password)
        if 5 not in reply or 6 not in reply:
            raise AssertionError("sign-on refused: %r" % (reply,))
        self.name = reply[1].decode()
        # Where the service sent this client: a cluster hands out any node.
        self.bos_address = address = reply[5].decode()
        bos_host, _, bos_port = address.partition(":")
        self.bos = Connection(bos_host, int(bos_port or 5191), receive_buffer=receive_buffer)
        channel, _ = self.bos.recv()
        assert channel == 1
        self.bos.send(1, b"\x00\x00\x00\x01" + tlv(6, reply[6]))
        self.bos.send(2, snac(0x0013, 0x0004, 10))
        if ready:
            self.ready()
        self.events = []

    def ready(self):
        self.bos.send(2, snac(0x0001, 0x0002, 11))

    def send_im(self, recipient, text, request_id=200):
        self.bos.send(2, snac(0x0004, 0x0006, request_id, im_data(recipient, text)))

    def add_buddy(self, name, request_id=201):
        raw = name.encode()
        self.bos.send(2, snac(0x0003, 0x0004, request_id, bytes([len(raw)]) + raw))

    def sync(self, timeout=5.0):
        """Returns once the service has handled everything sent so far: it handles a
        connection's SNACs in order, and answers an unknown one with an error SNAC.
        Returns the events that came before that answer."""
        self.bos.send(2, snac(0x0077, 0x0001, 0xBEEF))
        return self.wait_for(("error", 0x0077, 1), timeout=timeout)

    def next_event(self, timeout=5.0):
        """The next frame, decoded: ('online', name), ('offline', name), ('im', sender, text),
        ('mail', count), ('error', family, code), ('list', raw), ('keepalive',), ('close',), or
        ('snac', family, subtype, data)."""
        channel, payload = self.bos.recv(timeout=timeout)
        self.last_payload = payload
        if channel == 5:
            self.bos.send(5)
            return ("keepalive",)
        if channel == 4:
            return ("close",)
        family, subtype = struct.unpack(">HH", payload[:4])
        data = payload[10:]
        if (family, subtype) == (3, 0x0B):
            return ("online", data[1:1 + data[0]].decode())
        if (family, subtype) == (3, 0x0C):
            return ("offline", data[1:1 + data[0]].decode())
        if (family, subtype) == (4, 7):
            sender, text, _ = parse_incoming_im(data)
            return ("im", sender, text)
        if (family, subtype) == (0x18, 7):
            return ("mail", struct.unpack(">H", data[:2])[0])
        if subtype == 1:
            return ("error", family, struct.unpack(">H", data[:2])[0])
        if (family, subtype) == (0x13, 6):
            return ("list", data)
        return ("snac", family, subtype, data)

    def wait_for(self, wanted, timeout=5.0, skip=("keepalive", "list")):
        """Reads events until one equal to `wanted` arrives (a tuple, or a function that accepts
        the event); returns those seen before it."""
        matches = wanted if callable(wanted) else (lambda event: event == wanted)
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("waited for %r, saw %r" % (wanted, seen))
            try:
                event = self.next_event(timeout=left)
            except socket.timeout:
                raise AssertionError("waited for %r, saw %r" % (wanted, seen))
            if matches(event):
                self.last = event
                return seen
            if event[0] not in skip:
                seen.append(event)

    def quiet_for(self, seconds, skip=("keepalive", "list")):
        """The events that arrive within `seconds` (none expected, usually)."""
        deadline = time.monotonic() + seconds
        seen = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return seen
            try:
                event = self.next_event(timeout=left)
            except socket.timeout:
                return seen
            except Closed:
                seen.append(("closed",))
                return seen
            if event[0] not in skip:
                seen.append(event)

    def close(self):
        self.bos.close()


class Service:
    """bwl-service serve on free loopback ports, with its own data directory. It reads
    no settings file unless `config` names one: an installed package's never changes it."""

    def __init__(self, accounts=(), extra_args=(), data=None, auth_port=None, keepalive=None,
                 http=False, preexec=None, store=None, config="", env=None):
        self.own_data = data is None
        self.data = data or tempfile.mkdtemp(prefix="bwl-service-test-")
        # `store`: a URL of the test's own choosing, which it cleans up itself.
        self.own_store = store is None
        self.store_args = ["--store", store] if store else store_args(self.data)
        self.host = "127.0.0.1"
        self.auth_port = auth_port or free_port()
        self.bos_port = free_port()
        self.http_port = free_port() if http else 0
        self.https_port = free_port() if http else 0
        for name, password in accounts:
            self.account("add", name, stdin=password + "\n")
        args = [SERVICE, "serve", "--config", config, "--data", self.data, *self.store_args, "--listen", self.host,
                "--auth-port", str(self.auth_port), "--bos-port", str(self.bos_port),
                "--http-port", str(self.http_port), "--https-port", str(self.https_port)]
        if keepalive:
            args += ["--keepalive", str(keepalive)]
        args += list(extra_args)
        self.log_path = os.path.join(self.data, "test-service.log")
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, stdout=self.log_file, stderr=subprocess.STDOUT, preexec_fn=preexec,
                                     env=None if env is None else {**os.environ, **env})
        self._wait_listening()

    def account(self, *args, stdin=""):
        os.makedirs(self.data, exist_ok=True)
        return subprocess.run([SERVICE, "account", *args, "--config", "", "--data", self.data, *self.store_args], input=stdin,
                              capture_output=True, text=True, timeout=60)

    def _wait_listening(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("bwl-service exited: " + self.log())
            try:
                socket.create_connection((self.host, self.auth_port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("bwl-service did not start listening: " + self.log())

    def client(self, name, password, ready=True, receive_buffer=None):
        return Client(self.host, self.auth_port, name, password, ready=ready, receive_buffer=receive_buffer)

    def log(self):
        self.log_file.flush()
        with open(self.log_path) as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()
        return self.proc.returncode

    def cleanup(self):
        self.stop()
        if self.own_data:
            shutil.rmtree(self.data, ignore_errors=True)
            if self.own_store:
                drop_store(self.data)


class PostgresServer:
    """A PostgreSQL server of the test's own, which it may stop and start again
    (the suite's shared server must stay up): a temporary cluster on a free
    loopback port, run as `nobody` when the tests run as root. With
    `standby_of`, a streaming standby of that server, made by pg_basebackup."""

    BIN = os.environ.get("BWL_PG_BIN", "/usr/lib/postgresql/15/bin")

    def __init__(self, standby_of=None):
        self.dir = tempfile.mkdtemp(prefix="bwl-pg-own-")
        self.as_owner = []
        if os.geteuid() == 0:
            os.chown(self.dir, *self._nobody())
            self.as_owner = ["runuser", "-u", "nobody", "--"]
        self.port = free_port()
        self.frozen = []
        if standby_of is None:
            self._run("initdb", "-D", self.dir + "/data", "--username=bwl_test", "--auth=trust",
                      "--encoding=UTF8", "--locale=C.UTF-8")
        else:
            self._run("pg_basebackup", "-D", self.dir + "/data", "-R", "-X", "stream", "-h", "127.0.0.1",
                      "-p", str(standby_of.port), "-U", "bwl_test")
        self.url = "postgresql://bwl_test@127.0.0.1:%d/postgres" % self.port
        self.start()

    @staticmethod
    def _nobody():
        import pwd
        entry = pwd.getpwnam("nobody")
        return entry.pw_uid, entry.pw_gid

    def _run(self, program, *args):
        r = subprocess.run(self.as_owner + [os.path.join(self.BIN, program), *args], cwd=self.dir,
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError("%s: %s%s" % (program, r.stdout, r.stderr))

    def start(self):
        self._run("pg_ctl", "-D", self.dir + "/data", "-l", self.dir + "/server.log", "-w", "-t", "60", "-o",
                  "-c listen_addresses=127.0.0.1 -p %d -c unix_socket_directories=%s" % (self.port, self.dir),
                  "start")

    def stop(self, mode="fast"):
        self._run("pg_ctl", "-D", self.dir + "/data", "-m", mode, "-w", "stop")

    def promote(self):
        self._run("pg_ctl", "-D", self.dir + "/data", "-w", "promote")

    def processes(self):
        """The postmaster's pid, then its children's (the backends and helpers)."""
        with open(os.path.join(self.dir, "data", "postmaster.pid")) as f:
            postmaster = int(f.readline())
        children = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == postmaster:
                    children.append(int(entry))
        return [postmaster] + children

    def freeze(self):
        """SIGSTOP to the whole server, the postmaster first (so that it starts
        nothing new): a hung server, whose kernel still accepts connections."""
        self.frozen = self.processes()
        for pid in self.frozen:
            os.kill(pid, signal.SIGSTOP)

    def thaw(self):
        for pid in reversed(self.frozen):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.frozen = []

    def cleanup(self):
        self.thaw()
        if os.path.exists(os.path.join(self.dir, "data", "postmaster.pid")):
            subprocess.run(self.as_owner + [os.path.join(self.BIN, "pg_ctl"), "-D", self.dir + "/data", "-m",
                                            "immediate", "-w", "stop"], cwd=self.dir, capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


# The Redis server that the nodes of a cluster share: tools/redis.sh starts one
# for the test command and exports its URL here. Without it each Cluster starts
# one of its own.
REDIS = os.environ.get("BWL_TEST_REDIS", "")
REDIS_SERVER = os.environ.get("BWL_REDIS_SERVER", "redis-server")


def redis_hosts(url):
    """The (host, port) of every server a redis:// URL names: one, or a Redis Cluster's seeds."""
    hosts = []
    for part in url.split("://", 1)[1].split("/", 1)[0].rpartition("@")[2].split(","):
        host, _, port = part.rpartition(":")
        hosts.append((host, int(port)))
    return hosts


def _read_reply(sock, buffer):
    """One RESP2 reply from `sock`, `buffer` holding what was read ahead: (reply, rest)."""
    def line():
        nonlocal buffer
        while b"\r\n" not in buffer:
            chunk = sock.recv(65536)
            if not chunk:
                raise OSError("Redis closed the connection")
            buffer += chunk
        head, _, buffer = buffer.partition(b"\r\n")
        return head

    def value():
        nonlocal buffer
        head = line()
        kind, rest = head[:1], head[1:]
        if kind in (b"+", b"-"):
            return (kind + rest).decode()
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(buffer) < n + 2:
                chunk = sock.recv(65536)
                if not chunk:
                    raise OSError("Redis closed the connection")
                buffer += chunk
            data, buffer = buffer[:n], buffer[n + 2:]
            return data.decode("latin-1")
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [value() for _ in range(n)]
        raise OSError("unreadable reply from Redis: %r" % head)

    return value(), buffer


def redis_call(host, port, *words, timeout=5.0):
    """One command to one Redis server; its whole reply (an error as '-ERR ...')."""
    request = b"*%d\r\n" % len(words) + b"".join(
        b"$%d\r\n%s\r\n" % (len(w.encode()), w.encode()) for w in words)
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(request)
        reply, _ = _read_reply(sock, b"")
    return reply


def redis_command(url, *words, timeout=5.0):
    """One command to the (first) Redis server of a URL; the reply's first line."""
    host, port = redis_hosts(url)[0]
    reply = redis_call(host, port, *words, timeout=timeout)
    if isinstance(reply, int):
        return ":%d" % reply
    return reply if isinstance(reply, str) and reply[:1] in "+-" else str(reply)


def redis_primaries(url):
    """The primaries that serve a URL's Redis now: the server itself, or those a Redis
    Cluster's nodes list (a seed may have become a replica since, or be down)."""
    for host, port in redis_hosts(url):
        try:
            nodes = redis_call(host, port, "CLUSTER", "NODES")
        except OSError:
            continue
        if isinstance(nodes, str) and nodes.startswith("-"):
            return [(host, port)]  # a server without cluster support
        primaries = []
        for row in nodes.splitlines():
            fields = row.split()
            if len(fields) > 7 and "master" in fields[2].split(",") and "fail" not in fields[2] \
                    and fields[7] == "connected" and len(fields) > 8:
                address = fields[1].split("@", 1)[0]
                h, _, p = address.rpartition(":")
                primaries.append((h, int(p)))
        return primaries
    raise OSError("no server of %s answers" % url)


def redis_is_cluster(url):
    """Whether a URL names a Redis Cluster rather than one plain server."""
    host, port = redis_hosts(url)[0]
    info = redis_call(host, port, "INFO", "cluster")
    return isinstance(info, str) and "cluster_enabled:1" in info


def redis_flush(url):
    """Empties every primary of a URL's Redis."""
    for host, port in redis_primaries(url):
        reply = redis_call(host, port, "FLUSHALL")
        if reply != "+OK":
            raise AssertionError("FLUSHALL refused by %s:%d: %r" % (host, port, reply))


class RedisServer:
    """A redis-server of the test's own on a loopback port that stays the same when it
    is stopped and started again; nothing kept on disk, in a temporary folder."""

    def __init__(self, port=None):
        self.dir = tempfile.mkdtemp(prefix="bwl-redis-own-")
        self.port = port or free_port()
        self.url = "redis://127.0.0.1:%d" % self.port
        self.proc = None
        self.start()

    def start(self):
        self.log_file = open(os.path.join(self.dir, "redis.log"), "a")
        self.proc = subprocess.Popen(
            [REDIS_SERVER, "--bind", "127.0.0.1", "--port", str(self.port), "--save", "", "--appendonly", "no",
             "--dir", self.dir, "--daemonize", "no"],
            stdout=self.log_file, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("redis-server exited: " + self.log())
            try:
                if redis_command(self.url, "PING", timeout=1) == "+PONG":
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("redis-server did not answer: " + self.log())
            time.sleep(0.05)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.log_file.close()

    def log(self):
        with open(os.path.join(self.dir, "redis.log"), errors="replace") as f:
            return f.read()[-2000:]

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def free_cluster_port():
    """A free loopback port whose cluster bus port (+10000) is free too."""
    while True:
        port = free_port()
        if port + 10000 > 65535:
            continue
        try:
            with socket.socket() as bus:
                bus.bind(("127.0.0.1", port + 10000))
        except OSError:
            continue
        return port


class RedisClusterServers:
    """A Redis Cluster of the test's own: three primaries and three replicas on loopback,
    no persistence, a node timeout of two seconds so that a replica takes over quickly."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="bwl-redis-cluster-own-")
        self.ports = []
        self.procs = {}
        try:
            for _ in range(6):
                port = free_cluster_port()
                while port in self.ports:
                    port = free_cluster_port()
                self.ports.append(port)
                self.start(port)
            created = subprocess.run(
                ["redis-cli", "--cluster", "create", *["127.0.0.1:%d" % p for p in self.ports],
                 "--cluster-replicas", "1", "--cluster-yes"], capture_output=True, text=True, timeout=60)
            if created.returncode != 0:
                raise AssertionError("redis-cli --cluster create: " + created.stdout[-2000:] + created.stderr)
            self.wait_ok()
        except BaseException:
            self.cleanup()
            raise

    def start(self, port):
        log = open(os.path.join(self.dir, "redis-%d.log" % port), "a")
        self.procs[port] = subprocess.Popen(
            [REDIS_SERVER, "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
             "--dir", self.dir, "--daemonize", "no", "--cluster-enabled", "yes",
             "--cluster-config-file", "nodes-%d.conf" % port, "--cluster-node-timeout", "2000"],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + 20
        while True:
            try:
                if redis_call("127.0.0.1", port, "PING", timeout=1) == "+PONG":
                    return
            except OSError:
                pass
            if self.procs[port].poll() is not None or time.monotonic() > deadline:
                raise AssertionError("redis-server on %d did not start" % port)
            time.sleep(0.05)

    def wait_ok(self, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            states = []
            for port, proc in self.procs.items():
                if proc.poll() is not None:
                    continue
                try:
                    # A replica that has not synchronised yet is never promoted.
                    replication = redis_call("127.0.0.1", port, "INFO", "replication")
                    states.append("cluster_state:ok" in redis_call("127.0.0.1", port, "CLUSTER", "INFO") and
                                  ("role:slave" not in replication or "master_link_status:up" in replication))
                except OSError:
                    states.append(False)
            if states and all(states):
                return
            if time.monotonic() > deadline:
                raise AssertionError("the Redis Cluster is not ok after %d s" % seconds)
            time.sleep(0.1)

    @property
    def url(self):
        return "redis://" + ",".join("127.0.0.1:%d" % p for p in self.ports[:3])

    def primary_of(self, key):
        """The port of the primary that serves `key` now, as a live node's map says."""
        for port in self.ports:
            if self.procs[port].poll() is not None:
                continue
            slot = redis_call("127.0.0.1", port, "CLUSTER", "KEYSLOT", key)
            for first, last, primary, *_ in redis_call("127.0.0.1", port, "CLUSTER", "SLOTS"):
                if first <= slot <= last:
                    return int(primary[1])
        raise AssertionError("no primary serves " + key)

    def kill(self, port):
        self.procs[port].kill()
        self.procs[port].wait()

    def cleanup(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


_cluster_missing = []


def cluster_missing():
    """Why a cluster cannot run here, or None: the nodes need a build with cluster
    mode, a PostgreSQL server to share (BWL_TEST_STORE) and Redis."""
    if not _cluster_missing:
        _cluster_missing.append(_find_cluster_missing())
    return _cluster_missing[0]


def _find_cluster_missing():
    if not os.path.exists(SERVICE):
        return "bwl-service is not built: " + SERVICE
    r = subprocess.run([SERVICE, "serve", "--help"], capture_output=True, text=True, timeout=30)
    if "--cluster" not in r.stdout + r.stderr:
        return "this bwl-service has no cluster mode (serve --help does not mention --cluster)"
    if not ON_POSTGRES:
        return "the nodes share a PostgreSQL store: set BWL_TEST_STORE (the test command's service cluster suite does)"
    if not REDIS and not shutil.which(REDIS_SERVER):
        return "redis-server is not installed (tools/setup.sh installs it)"
    return None


# The nodes' addresses are this network's .1, .2, .3 ...: 127.0.0 as the clients
# and the desktop program are used to; another loopback /24 when a service on
# this machine already holds the standard ports there.
CLUSTER_NET = os.environ.get("BWL_TEST_CLUSTER_NET", "127.0.0")


class Node:
    """One `bwl-service serve` of a cluster, on 127.0.0.N with the standard ports."""

    def __init__(self, cluster, number):
        self.cluster = cluster
        self.number = number
        self.name = "node%d" % number
        self.host = "%s.%d" % (CLUSTER_NET, number)
        self.data = tempfile.mkdtemp(prefix="bwl-cluster-%s-" % self.name)
        self.log_path = os.path.join(self.data, "test-service.log")
        self.proc = None

    def args(self):
        c = self.cluster
        return [SERVICE, "serve", "--config", "", "--data", self.data, "--store", c.store, "--cluster", c.redis_url,
                "--node", self.name, "--listen", self.host, "--advertise", self.host,
                "--auth-port", str(c.AUTH_PORT), "--bos-port", str(c.BOS_PORT),
                "--http-port", str(c.http_port), "--https-port", "0",
                "--metrics", "%s:%d" % (self.host, c.metrics_port), *c.extra_args]

    def metric(self, name):
        """The value of one metric on this node's /metrics, summed over its labels."""
        import urllib.request
        with urllib.request.urlopen("http://%s:%d/metrics" % (self.host, self.cluster.metrics_port),
                                    timeout=10) as page:
            text = page.read().decode()
        return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
                   if line.startswith(name + " ") or line.startswith(name + "{"))

    def start(self, wait_seconds=30):
        """Starts the node and returns once it has joined the cluster and listens. The
        standard ports may be held for a moment by a test before this one: then it tries again."""
        deadline = time.monotonic() + wait_seconds
        while True:
            with open(self.log_path, "a") as log:
                offset = log.tell()
                self.proc = subprocess.Popen(self.args(), stdout=log, stderr=subprocess.STDOUT,
                                             stdin=subprocess.DEVNULL)
            while self.proc.poll() is None and time.monotonic() < deadline:
                if "joined the cluster as " + self.name in self.log()[offset:] and self._listening():
                    return
                time.sleep(0.05)
            self.stop()
            since = self.log()[offset:]
            if "cannot listen" not in since or time.monotonic() >= deadline:
                raise AssertionError("%s did not join the cluster within %d s: %s"
                                     % (self.name, wait_seconds, since[-2000:]))
            time.sleep(1)

    def _listening(self):
        for port in (self.cluster.AUTH_PORT, self.cluster.BOS_PORT, self.cluster.http_port):
            try:
                socket.create_connection((self.host, port), timeout=0.5).close()
            except OSError:
                return False
        return True

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.running():
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def kill(self):
        """kill -9: no goodbye to anyone."""
        return self.stop(signal.SIGKILL)


class Cluster:
    """Nodes of bwl-service on 127.0.0.1, .2, .3 ... with the standard ports and one web port
    for all, sharing a fresh PostgreSQL database and a Redis server (emptied first)."""

    AUTH_PORT, BOS_PORT = 5190, 5191

    def __init__(self, name, accounts=(), nodes=3, redis=None, extra_args=()):
        self.own_redis = None
        self.nodes = []
        self.extra_args = list(extra_args)
        self.database = "bwl_cluster_" + re.sub(r"[^a-z0-9]", "_", name.lower())
        drop_database(POSTGRES, self.database)
        self.store = create_database(POSTGRES, self.database)
        try:
            if redis:
                self.redis_url = redis
            elif REDIS:
                self.redis_url = REDIS
            else:
                self.own_redis = RedisServer()
                self.redis_url = self.own_redis.url
            # What an earlier cluster left behind would be nodes and members of this one.
            redis_flush(self.redis_url)
            self.http_port = free_port(CLUSTER_NET + ".1")
            self.metrics_port = free_port(CLUSTER_NET + ".1")
            for account, password in accounts:
                r = self.account("add", account, stdin=password + "\n")
                if r.returncode != 0:
                    raise AssertionError("account add %s: %s" % (account, r.stderr))
            self.nodes = [Node(self, n) for n in range(1, nodes + 1)]
            for node in self.nodes:
                node.start()
        except BaseException:
            self.cleanup()
            raise

    def account(self, *args, stdin="", cluster=False):
        """An account command on the shared store; with `cluster`, one that reaches the nodes."""
        return subprocess.run([SERVICE, "account", *args, "--config", "", "--store", self.store,
                               *(["--cluster", self.redis_url] if cluster else [])],
                              input=stdin, capture_output=True, text=True, timeout=60)

    def node(self, number):
        return self.nodes[number - 1]

    def client(self, account, via=1, ready=True):
        """A client that signs on through node `via`; it goes where the cluster sends it."""
        return Client(self.node(via).host, self.AUTH_PORT, *account, ready=ready)

    @staticmethod
    def number_of(client):
        """The node a client was sent to, from the BOS address it was given."""
        host = client.bos_address.rpartition(":")[0]
        return int(host.rpartition(".")[2])

    def online_count(self, number):
        """The count of members online, the bot included, as node `number`'s home page says it."""
        import urllib.request
        with urllib.request.urlopen("http://%s:%d/" % (self.node(number).host, self.http_port), timeout=10) as page:
            found = re.search(r"<b>(\d+)</b> members? (?:is|are) online now", page.read().decode("cp1252"))
        return int(found.group(1)) if found else None

    def online_names(self, number):
        """The names node `number`'s people page lists as online."""
        import urllib.parse
        import urllib.request
        with urllib.request.urlopen("http://%s:%d/lite/people" % (self.node(number).host, self.http_port),
                                    timeout=10) as page:
            body = page.read().decode("cp1252")
        return [urllib.parse.unquote(name) for name in re.findall(r'href="/hometown/([^"]+)"', body)]

    def wait_listed(self, names, seconds=10):
        """Returns once every running node lists these members as online: from then on each
        node knows where they are."""
        deadline = time.monotonic() + seconds
        while True:
            missing = {node.name: sorted(set(names) - set(self.online_names(node.number)))
                       for node in self.nodes if node.running()}
            if not any(missing.values()):
                return
            if time.monotonic() > deadline:
                raise AssertionError("not listed as online after %d s: %r" % (seconds, missing))
            time.sleep(0.05)

    def wait_until_alone(self, seconds=15):
        """Returns once every node's site shows the bot alone online: the sessions of a test
        are gone everywhere, and the next test's sign-ons are placed from even loads."""
        deadline = time.monotonic() + seconds
        while True:
            counts = [self.online_count(node.number) for node in self.nodes if node.running()]
            if all(count == 1 for count in counts):
                return
            if time.monotonic() > deadline:
                raise AssertionError("members still online after %d s: %r" % (seconds, counts))
            time.sleep(0.1)

    def logs(self):
        return "\n".join("--- %s\n%s" % (node.name, node.log()[-3000:]) for node in self.nodes)

    def cleanup(self):
        # Every node hears the signal at once; each drains on its own.
        for node in self.nodes:
            if node.running():
                node.proc.send_signal(signal.SIGTERM)
        for node in self.nodes:
            node.stop()
            shutil.rmtree(node.data, ignore_errors=True)
        if self.own_redis:
            self.own_redis.cleanup()
        drop_database(POSTGRES, self.database)
