"""Readiness and reload of the real process as systemd sees them: the
notifications on a NOTIFY_SOCKET of the test's own, and SIGHUP reading the
HTTPS certificate again while every connection stays."""

import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402

SUNNY = ("Sunny Harbor", "harbor-pw")


def certificate(address, port):
    """The certificate a new HTTPS connection is shown (DER)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection((address, port), timeout=10) as raw:
        with context.wrap_socket(raw) as tls:
            return tls.getpeercert(binary_form=True)


def make_certificate(cert, key, name):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + name], check=True, capture_output=True, timeout=60)


class Notifications(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bwl-notify-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.notify.close)
        self.notify_path = os.path.join(self.dir, "notify")
        self.notify.bind(self.notify_path)
        self.service = s.Service(accounts=(SUNNY,), http=True, env={"NOTIFY_SOCKET": self.notify_path})
        self.addCleanup(self.service.cleanup)

    def states(self, count, timeout=10.0):
        """The next `count` notifications, each a set of its lines' names (READY, STATUS, ...)."""
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count:
            self.notify.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                message = self.notify.recv(4096).decode()
            except socket.timeout:
                self.fail("waited for %d notifications, got %r" % (count, got))
            got.append({line.split("=", 1)[0] for line in message.split("\n") if line.startswith(("READY", "RELOADING", "STOPPING"))})
        return got

    def test_ready_once_every_listener_is_bound(self):
        self.assertEqual(self.states(1), [{"READY"}])
        for port in (self.service.auth_port, self.service.bos_port, self.service.http_port, self.service.https_port):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        self.service.stop()
        self.assertEqual(self.states(1), [{"STOPPING"}])

    def test_under_systemd_the_log_leaves_the_time_to_the_journal(self):
        journal = s.Service(accounts=(SUNNY,), env={"JOURNAL_STREAM": "8:12345"})
        self.addCleanup(journal.cleanup)
        journal.client(*SUNNY).close()
        journal.stop()
        with open(journal.log_path) as f:
            lines = [line for line in f.read().splitlines() if line]
        self.assertTrue(any(line.startswith("sign-on Sunny Harbor") for line in lines), lines)
        self.assertFalse([line for line in lines if re.match(r"\d{4}-\d\d-\d\d ", line)], "no time stamps")
        # Anywhere else each line carries its time.
        self.assertRegex(self.service.log(), r"(?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d serving")

    def test_sighup_reloads_the_certificate_and_keeps_every_connection(self):
        self.assertEqual(self.states(1), [{"READY"}])
        address, https = "127.0.0.1", self.service.https_port
        first = certificate(address, https)
        member = self.service.client(*SUNNY)
        self.addCleanup(member.close)
        member.sync()
        # An HTTPS connection open across the reload keeps its certificate and serves on.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        held = context.wrap_socket(socket.create_connection((address, https), timeout=10))
        self.addCleanup(held.close)

        cert = os.path.join(self.service.data, "web-tls-cert.pem")
        key = os.path.join(self.service.data, "web-tls-key.pem")
        make_certificate(cert + ".new", key + ".new", "reloaded.example")
        os.replace(key + ".new", key)
        os.replace(cert + ".new", cert)
        self.service.proc.send_signal(signal.SIGHUP)
        self.assertEqual(self.states(2), [{"RELOADING"}, {"READY"}])
        second = certificate(address, https)
        self.assertNotEqual(second, first)
        self.assertIn(b"reloaded.example", second)
        self.assertEqual(held.getpeercert(binary_form=True), first)
        held.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(held.recv(100).startswith(b"HTTP/1.1 200"))
        self.assertEqual(member.sync(), [])  # signed on throughout

        # A file that cannot be used: the previous pair stays, and the log says why.
        with open(cert, "w") as f:
            f.write("not a certificate\n")
        self.service.proc.send_signal(signal.SIGHUP)
        self.assertEqual(self.states(2), [{"RELOADING"}, {"READY"}])
        self.assertEqual(certificate(address, https), second)
        self.assertIn("cannot read the certificate " + cert, self.service.log())
        self.assertIn("new connections keep the previous certificate", self.service.log())
        self.assertEqual(member.sync(), [])
        self.assertIsNone(self.service.proc.poll())


if __name__ == "__main__":
    unittest.main()
