"""Races and bounds of one service, against the real process: an account change
that a sign-on in flight must not outrun, a buddy-add SNAC naming a thousand
names that must not hold up others, the memory that members who never read may
hold, and a full mailbox that a member who never reads must not grow."""

import ctypes
import multiprocessing
import os
import re
import socket
import sqlite3
import statistics
import struct
import subprocess
import threading
import time
import unittest
import urllib.request

from service_support import (SERVICE, Client, Closed, Service, authorize, free_port, snac)

PASSWORD = "pw-bounds-1"


def cheap_hash(password):
    """An Argon2id hash at the lowest cost libsodium allows: hundreds of members
    sign on in a moment, where the service's own cost takes a tenth of a second each."""
    sodium = ctypes.CDLL("libsodium.so.23")
    assert sodium.sodium_init() >= 0
    out = ctypes.create_string_buffer(128)
    raw = password.encode()
    assert sodium.crypto_pwhash_str(out, raw, ctypes.c_ulonglong(len(raw)), ctypes.c_ulonglong(1),
                                    ctypes.c_size_t(8192)) == 0
    return out.value.decode()


def add_members(service, names, password=PASSWORD):
    """Accounts written straight into the service's SQLite store, with cheap hashes."""
    hashed = cheap_hash(password)
    with sqlite3.connect(os.path.join(service.data, "service.db")) as db:
        first = db.execute("SELECT COALESCE(MAX(generation), 0) FROM accounts").fetchone()[0] + 1
        db.executemany(
            "INSERT INTO accounts (normal, name, password_hash, profile, created, suspended, generation) "
            "VALUES (?, ?, ?, '', 0, 0, ?)",
            [(n.replace(" ", "").lower(), n, hashed, first + i) for i, n in enumerate(names)])
        db.execute("UPDATE account_generation SET value = ?", (first + len(names),))


def mail_count(service, owner):
    with sqlite3.connect(os.path.join(service.data, "service.db")) as db:
        return db.execute("SELECT COUNT(*) FROM mail WHERE owner = ?", (owner.replace(" ", "").lower(),)).fetchone()[0]


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def metric(port, name):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
        text = r.read().decode()
    m = re.search(r"^%s(?:\{[^}]*\})? (\S+)$" % re.escape(name), text, re.M)
    return float(m.group(1)) if m else None


def buddy_snac_data(names):
    data = b""
    for name in names:
        data += bytes([len(name)]) + name.encode()
    return data


class SignOnRaces(unittest.TestCase):
    def test_a_sign_on_in_flight_never_outlives_a_password_change(self):
        """Someone who holds a member's password signs on in a loop from four threads
        while the operator changes the password: once the command has returned and
        what was in flight has finished, no session of theirs is left, round after round."""
        service = Service(accounts=[("Mallory", "start-pw")])
        self.addCleanup(service.cleanup)
        password = "start-pw"
        kept = []
        refused_changed = 0
        for round_ in range(20):
            stop = threading.Event()
            signed_on = []
            source = "127.0.%d.%d" % (1 + round_ // 200, 10 + round_ % 200)  # a fresh address: no throttle

            def attacker(pw=password):
                nonlocal refused_changed
                while not stop.is_set():
                    try:
                        reply, _ = authorize(service.host, service.auth_port, "Mallory", pw, source=source)
                        if 6 not in reply:
                            if reply.get(8) == b"\x00\x02":
                                refused_changed += 1
                            continue
                        client = Client(service.host, service.auth_port, "Mallory", pw, reply=reply)
                        signed_on.append(client)
                    except (OSError, Closed, AssertionError):
                        pass

            threads = [threading.Thread(target=attacker) for _ in range(4)]
            for t in threads:
                t.start()
            deadline = time.monotonic() + 5
            while not signed_on and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(signed_on, "round %d: the attacker never signed on" % round_)
            password = "changed-pw-%d" % round_
            changed = service.account("passwd", "Mallory", stdin=password + "\n")
            self.assertEqual(changed.returncode, 0, changed.stderr)
            stop.set()
            for t in threads:
                t.join()
            time.sleep(0.3)
            sessions = subprocess.run([SERVICE, "sessions", "--config", "", "--data", service.data],
                                      capture_output=True, text=True, timeout=30)
            if "Mallory" in sessions.stdout:
                kept.append(round_)
            for client in signed_on:
                client.close()
        self.assertEqual(kept, [], "rounds in which a session outlived the change")
        # The refusals said so in the log, without counting as guesses.
        if refused_changed:
            self.assertIn("account changed during sign-on", service.log())


class BuddyFloods(unittest.TestCase):
    def test_a_thousand_names_in_one_snac_do_not_hold_up_a_bystanders_sign_on(self):
        service = Service(accounts=[("Bystander", "bystander-pw")], extra_args=["--max-pending-per-address", "100"])
        self.addCleanup(service.cleanup)
        attackers = ["Flood%02d" % i for i in range(30)]
        add_members(service, attackers)

        def sign_on_time():
            started = time.monotonic()
            client = service.client("Bystander", "bystander-pw")
            client.sync(timeout=30)
            client.close()
            return time.monotonic() - started

        alone = statistics.median(sign_on_time() for _ in range(7))

        # Each SNAC names 1,300 names, as many as fit a frame; each attacker
        # sends the next as soon as the last is answered. They run in a
        # process of their own, so that their Python threads do not slow the
        # bystander's client.
        names = ["b%04d" % i for i in range(1300)]
        payload = snac(0x0003, 0x0004, 0x4242, buddy_snac_data(names))
        self.assertLess(len(payload), 8192)
        stop = multiprocessing.Event()
        answered = multiprocessing.Value("i", 0)
        refused_full = multiprocessing.Value("i", 0)
        started = multiprocessing.Value("i", 0)

        def attack(name):
            client = service.client(name, PASSWORD)
            client.sync()
            with started.get_lock():
                started.value += 1
            try:
                while not stop.is_set():
                    client.bos.send(2, payload)
                    seen = client.sync(timeout=30)
                    with answered.get_lock():
                        answered.value += 1
                    with refused_full.get_lock():
                        refused_full.value += sum(1 for e in seen if e == ("error", 3, 0x000C))
            except (OSError, Closed, AssertionError):
                pass
            client.close()

        def attackers_process():
            threads = [threading.Thread(target=attack, args=(n,)) for n in attackers]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        process = multiprocessing.get_context("fork").Process(target=attackers_process)
        process.start()
        try:
            deadline = time.monotonic() + 30
            while started.value < len(attackers) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)
            flooded = statistics.median(sign_on_time() for _ in range(7))
        finally:
            stop.set()
            process.join(60)
        answered, refused_full = [answered.value], [refused_full.value]
        print("\nbystander's sign-on: %.3f s alone, %.3f s beside 30 members adding 1,300 buddies a SNAC "
              "(%d SNACs answered)" % (alone, flooded, answered[0]))
        self.assertGreater(answered[0], 30)
        # A full list refuses the rest of a SNAC with one error, not one per name.
        self.assertGreater(refused_full[0], 0)
        self.assertLessEqual(refused_full[0], answered[0])
        self.assertLessEqual(flooded, 2 * alone + 0.05)


class QueueMemory(unittest.TestCase):
    def test_members_who_never_read_hold_no_more_than_the_budget(self):
        budget = 32 << 20
        metrics_port = free_port()
        service = Service(accounts=[("Sender%d" % i, "sender-pw") for i in range(4)],
                          extra_args=["--queue-budget", str(budget), "--message-rate", "0", "--mailbox-max", "0",
                                      "--max-pending-per-address", "1000",
                                      "--metrics", "127.0.0.1:%d" % metrics_port])
        self.addCleanup(service.cleanup)
        readers = ["Still%03d" % i for i in range(500)]
        add_members(service, readers)
        clients = []
        lock = threading.Lock()

        def sign_on(names):
            for name in names:
                c = service.client(name, PASSWORD, receive_buffer=4096)
                with lock:
                    clients.append(c)

        groups = [readers[i::8] for i in range(8)]
        threads = [threading.Thread(target=sign_on, args=(g,)) for g in groups]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(clients), 500)
        self.addCleanup(lambda: [c.close() for c in clients])
        senders = [service.client("Sender%d" % i, "sender-pw") for i in range(4)]
        for s in senders:
            s.sync()
        time.sleep(0.5)
        idle = rss_bytes(service.proc.pid)

        peak_rss = idle
        peak_held = 0
        done = threading.Event()

        def watch():
            nonlocal peak_rss, peak_held
            while not done.is_set():
                peak_rss = max(peak_rss, rss_bytes(service.proc.pid))
                held = metric(metrics_port, "bwl_queued_bytes") or 0
                peak_held = max(peak_held, held)
                time.sleep(0.05)

        watcher = threading.Thread(target=watch)
        watcher.start()
        text = "y" * 7000

        def flood(sender, offset):
            for i in range(5000):
                sender.send_im(readers[(offset + i * 7) % 500], text, request_id=i & 0xFFFF)
                if i % 250 == 249:
                    sender.sync(timeout=60)

        floods = [threading.Thread(target=flood, args=(s, k * 125)) for k, s in enumerate(senders)]
        for t in floods:
            t.start()
        for t in floods:
            t.join()
        time.sleep(0.5)
        done.set()
        watcher.join()
        dropped = metric(metrics_port, "bwl_dropped_over_budget_total")
        print("\n500 members who never read, 20,000 messages of 7,000 bytes: idle RSS %.1f MiB, peak %.1f MiB; "
              "queues held at most %.1f MiB of a %.0f MiB budget; %d connections dropped over it"
              % (idle / 2**20, peak_rss / 2**20, peak_held / 2**20, budget / 2**20, dropped or 0))
        self.assertGreater(dropped or 0, 0, "the flood never reached the budget: the case shows nothing")
        self.assertLessEqual(peak_held, budget)
        self.assertLessEqual(peak_rss, idle + budget + (64 << 20))
        self.assertIn("over the queues' memory budget", service.log())


class FullMailbox(unittest.TestCase):
    def test_a_member_who_never_reads_does_not_grow_a_full_mailbox(self):
        cap = 20
        service = Service(accounts=[("Alice", "alice-pw"), ("Bob", "bob-pw")],
                          extra_args=["--mailbox-max", str(cap), "--message-rate", "0"])
        self.addCleanup(service.cleanup)
        alice = service.client("Alice", "alice-pw")
        self.addCleanup(alice.close)
        for i in range(cap):
            alice.send_im("Bob", "offline %d" % i, request_id=i)
        self.assertEqual(alice.sync(), [])
        self.assertEqual(mail_count(service, "Bob"), cap)

        refused = 0
        for round_ in range(3):
            bob = service.client("Bob", "bob-pw", receive_buffer=4096)
            # Bob reads what comes with his sign-on (the mail count), then nothing.
            bob.wait_for(lambda e: e[0] == "mail")
            for i in range(300):
                alice.send_im("Bob", ("round %d message %d " % (round_, i)) + "z" * 1000, request_id=1000 + i)
            seen = alice.sync(timeout=30)
            refused += sum(1 for e in seen if e == ("error", 4, 0x0017))
            # He goes away without reading: what was on its way to him becomes mail.
            bob.bos.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            bob.close()
            deadline = time.monotonic() + 10
            while "sign-off Bob" not in service.log().split("sign-on Bob")[-1] and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)
        kept = mail_count(service, "Bob")
        print("\na full mailbox of %d after three rounds of a member who never reads: %d mails; "
              "%d of 900 messages refused as the mailbox is full" % (cap, kept, refused))
        self.assertGreater(refused, 0)
        self.assertLessEqual(kept, cap + 3, "each round may add at most the one message on its way")


if __name__ == "__main__":
    unittest.main()
