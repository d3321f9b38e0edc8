"""The service's /metrics (serve --metrics ADDR:PORT) against the real process:
the text a scrape reads after scripted sign-ons, messages and web requests, and
a real Prometheus server scraping it and answering a query."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402

SUNNY = ("Sunny Harbor", "harbor-pw")
MAPLE = ("Maple Rider", "maple-pw")
PROMETHEUS = shutil.which("prometheus")


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.status, answer.headers.get("Content-Type"), answer.read().decode()


def samples(text):
    """{'name{labels}': value} of an exposition."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            found[series] = float(value)
    return found


class Metrics(unittest.TestCase):
    def setUp(self):
        self.metrics_port = s.free_port()
        self.service = s.Service(accounts=(SUNNY, MAPLE), http=True,
                                 extra_args=("--metrics", "127.0.0.1:%d" % self.metrics_port))
        self.addCleanup(self.service.cleanup)
        self.url = "http://127.0.0.1:%d/metrics" % self.metrics_port

    def scrape(self):
        status, kind, text = get(self.url)
        self.assertEqual(status, 200)
        self.assertEqual(kind, "text/plain; version=0.0.4; charset=utf-8")
        return samples(text)

    def sign_on_two(self):
        sunny, maple = self.service.client(*SUNNY), self.service.client(*MAPLE)
        self.addCleanup(sunny.close)
        self.addCleanup(maple.close)
        sunny.sync()
        maple.sync()
        return sunny, maple

    def test_a_scrape_counts_what_happened(self):
        start = self.scrape()
        self.assertEqual(start["bwl_members_signed_on"], 0)
        self.assertEqual(start['bwl_sign_ons_total{result="ok"}'], 0)

        reply, _ = s.authorize(self.service.host, self.service.auth_port, "Sunny Harbor", "wrong")
        self.assertIn(8, reply)
        sunny, maple = self.sign_on_two()
        sunny.send_im("Maple Rider", "hello")
        maple.wait_for(lambda e: e[0] == "im")
        sunny.send_im("Nobody Here", "hello?", request_id=300)
        sunny.wait_for(lambda e: e[0] == "error")
        maple.close()
        time.sleep(0.3)
        sunny.send_im("Maple Rider", "for later")
        sunny.sync()
        get("http://127.0.0.1:%d/" % self.service.http_port)
        with self.assertRaises(urllib.error.HTTPError):
            get("http://127.0.0.1:%d/no-such-page" % self.service.http_port)
        with socket.create_connection((self.service.host, self.service.auth_port), timeout=5) as bad:
            bad.recv(10)
            bad.sendall(b"\x00" * 16)  # no FLAP frame
            bad.settimeout(5)
            while bad.recv(100):
                pass

        now = self.scrape()
        expected = {
            "bwl_members_signed_on": 1,
            'bwl_sign_ons_total{result="ok"}': 2,
            'bwl_sign_ons_total{result="wrong_password"}': 1,
            'bwl_sign_ons_total{result="held_off"}': 0,
            'bwl_instant_messages_total{result="delivered"}': 1,
            'bwl_instant_messages_total{result="kept_as_mail"}': 1,
            'bwl_instant_messages_total{result="refused"}': 1,
            'bwl_web_requests_total{code="2xx"}': 1,
            'bwl_web_requests_total{code="4xx"}': 1,
            "bwl_web_request_duration_seconds_count": 2,
            "bwl_password_check_seconds_count": 3,
            "bwl_password_checks_waiting": 0,
            "bwl_store_failures_total": 0,
            'bwl_web_request_duration_seconds_bucket{le="+Inf"}': 2,
            "bwl_malformed_frames_total": 1,
            "bwl_dropped_not_reading_total": 0,
            'bwl_connections_open{kind="oscar"}': 1,
        }
        self.assertEqual({k: now.get(k) for k in expected}, expected)
        self.assertGreater(now["bwl_store_operation_seconds_count"], 5)
        self.assertGreater(now["bwl_received_bytes_total"], 0)
        self.assertGreater(now["bwl_sent_bytes_total"], now["bwl_received_bytes_total"] / 10)

    def test_only_metrics_is_served(self):
        with self.assertRaises(urllib.error.HTTPError) as refused:
            get("http://127.0.0.1:%d/" % self.metrics_port)
        self.assertEqual(refused.exception.code, 404)
        _, _, text = get(self.url)
        for family in re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M):
            name, kind = family
            self.assertTrue(name.startswith("bwl_"), name)
            self.assertEqual(name.endswith("_total"), kind == "counter", family)

    def test_idle_connections_from_one_address_do_not_keep_a_scrape_out(self):
        idle = []
        self.addCleanup(lambda: [c.close() for c in idle])
        for count in (8, 40):
            with self.subTest(idle=count):
                while len(idle) < count:
                    idle.append(socket.create_connection(("127.0.0.1", self.metrics_port), timeout=5))
                time.sleep(0.2)  # each one accepted (or refused) by now
                with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=5,
                                              source_address=("127.0.0.2", 0)) as scrape:
                    scrape.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    answer = b""
                    while True:
                        chunk = scrape.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"), answer[:200])
                self.assertIn(b"bwl_members_signed_on", answer)
        # An idle connection is closed soon: it holds its place seconds, not minutes.
        idle[0].settimeout(10)
        started = time.monotonic()
        self.assertEqual(idle[0].recv(1), b"")
        self.assertLess(time.monotonic() - started, 6)

    @unittest.skipUnless(PROMETHEUS, "prometheus is not installed (tools/setup.sh installs it)")
    def test_prometheus_scrapes_the_service(self):
        work = tempfile.mkdtemp(prefix="bwl-prometheus-")
        self.addCleanup(shutil.rmtree, work, True)
        port = s.free_port()
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: bwl\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % self.metrics_port)
        log = open(os.path.join(work, "prometheus.log"), "w")
        self.addCleanup(log.close)
        server = subprocess.Popen([PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + work + "/data",
                                   "--web.listen-address=127.0.0.1:%d" % port], stdout=log, stderr=subprocess.STDOUT)

        def stop():
            server.terminate()
            try:
                server.wait(timeout=15)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        self.addCleanup(stop)

        self.sign_on_two()
        api = "http://127.0.0.1:%d/api/v1/query?query=" % port
        value, deadline = None, time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                _, _, text = get(api + urllib.parse.quote("bwl_members_signed_on"), timeout=5)
                result = json.loads(text)["data"]["result"]
                if result:
                    value = result[0]["value"][1]
                    if value == "2":
                        break
            except (OSError, ValueError, KeyError):
                pass
            self.assertIsNone(server.poll(), "prometheus ended")
            time.sleep(0.5)
        with open(log.name) as f:
            self.assertEqual(value, "2", f.read()[-2000:])
        _, _, text = get(api + urllib.parse.quote('up{job="bwl"}'))
        self.assertEqual(json.loads(text)["data"]["result"][0]["value"][1], "1")


if __name__ == "__main__":
    unittest.main()
