"""The web site of bwl-service, over HTTP and HTTPS against the real process.

Every page on both schemes; every form refused without its token; hostile text
shown escaped; a mail shown to its owner only; keyword redirects; the 404 page;
sign-in throttled per address together with the OSCAR sign-on, also for
guesses sent all at once; sign-ups limited per address; mailbox pages and
deletion; a flood of visitors that leaves others' forms working; a store
failure answered 503; mail written on the site chiming in a signed-on client;
limits on requests.

Run from the repository root: python3 -m unittest discover -s tests/service -p 'test_web.py' -v
"""

import http.client
import os
import re
import shutil
import socket
import ssl
import sqlite3
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_support as support  # noqa: E402

PASSWORDS = {
    "Sunny Harbor": "harbor pw",
    "Maple Rider": "maple pw",
    "Quiet Fox": "fox pw",
    "Held Back": "held pw",
    "Chime Owner": "chime pw",
    "Away Member": "away pw",
    "Hostile Host": "hostile pw",
    "Burst Target": "burst pw",
    "Paging Owner": "paging pw",
    "Barred Member": "barred pw",
}


class Browser:
    """A visitor with a cookie jar of its own, over HTTP or HTTPS."""

    def __init__(self, service, secure=False, source=None):
        self.service = service
        self.secure = secure
        self.source = source
        self.cookies = {}

    def connection(self):
        port = self.service.https_port if self.secure else self.service.http_port
        source = (self.source, 0) if self.source else None
        if self.secure:
            context = ssl.create_default_context(
                cafile=os.path.join(self.service.data, "web-tls-cert.pem"))
            return http.client.HTTPSConnection("127.0.0.1", port, timeout=15, context=context,
                                               source_address=source)
        return http.client.HTTPConnection("127.0.0.1", port, timeout=15, source_address=source)

    def request(self, method, path, form=None, headers=None, raw_body=None):
        conn = self.connection()
        try:
            hdrs = dict(headers or {})
            if self.cookies:
                hdrs["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
            body = raw_body
            if form is not None:
                body = urllib.parse.urlencode(form, encoding="cp1252")
                hdrs["Content-Type"] = "application/x-www-form-urlencoded"
            conn.request(method, path, body=body, headers=hdrs)
            res = conn.getresponse()
            data = res.read()
            for value in res.headers.get_all("Set-Cookie") or []:
                name, _, rest = value.partition("=")
                cookie_value = rest.split(";", 1)[0]
                if "Max-Age=0" in value:
                    self.cookies.pop(name, None)
                else:
                    self.cookies[name] = cookie_value
            return res.status, res.headers, data.decode("cp1252", errors="replace")
        finally:
            conn.close()

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, form):
        return self.request("POST", path, form=form)

    def sign_in(self, name, path="/lite/signin"):
        status, _, body = self.get(path)
        assert status == 200, status
        form = {"csrf": hidden(body, "csrf"), "next": hidden(body, "next"),
                "screen_name": name, "password": PASSWORDS[name]}
        return self.post("/lite/signin", form)

    def token(self):
        return hidden(self.get("/")[2], "csrf")


def wait_listening(port, seconds=20):
    """The service listens for sign-on first; the web site follows a moment later."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def read_status(sock):
    """The status of the one response on a connection the server closes after it."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return int(data.split(b" ", 2)[1])


def hidden(body, name):
    found = re.search(r'name="%s" value="([^"]*)"' % re.escape(name), body)
    return found.group(1) if found else ""


class WebSiteTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(support.SERVICE):
            raise AssertionError("bwl-service is not built: " + support.SERVICE)
        cls.service = support.Service(accounts=list(PASSWORDS.items()), http=True)

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def assertPage(self, status, headers, body, expected=200):
        self.assertEqual(status, expected, body[:300])
        self.assertEqual(headers["Content-Type"], "text/html; charset=windows-1252")
        self.assertIn('bgcolor="#003399"', body)           # the band
        self.assertIn('color="#FFCC00"', body)              # the yellow title
        self.assertIn("Brightwaveline 5.0", body)
        self.assertNotIn("<script", body.lower())

    def test_every_page_on_both_schemes(self):
        mail_id = self.service_mail("Sunny Harbor", "Maple Rider", "Picnic", "Saturday at noon")
        for secure in (False, True):
            with self.subTest(secure=secure):
                visitor = Browser(self.service, secure)
                for path, marker in [
                        ("/", "online now."),
                        ("/hometown", 'href="/hometown/Sunny%20Harbor"'),
                        ("/hometown/Sunny%20Harbor", "About Sunny Harbor"),
                        ("/hometown/sunnyharbor", "About Sunny Harbor"),
                        ("/hometown/WittyCompass", "always online"),
                        ("/lite/signin", 'action="/lite/signin"'),
                        ("/lite/signup", 'action="/lite/signup"'),
                        ("/lite/signout", "You are not signed in"),
                        ("/lite/people", 'href="/hometown/WittyCompass"'),
                        ("/lite/keyword?kw=Welcome", "&quot;Welcome&quot;"),
                        ("/lite/mail", 'action="/lite/signin"'),
                        ("/lite/mail/write", 'action="/lite/signin"'),
                        ("/lite/mail/%d" % mail_id, 'action="/lite/signin"')]:
                    status, headers, body = visitor.get(path)
                    self.assertPage(status, headers, body)
                    self.assertIn(marker, body, path)
                    self.assertNotIn("Saturday at noon", body, path)

                member = Browser(self.service, secure)
                status, headers, _ = member.sign_in("Sunny Harbor")
                self.assertEqual(status, 303)
                for path, marker in [
                        ("/", "Signed in as"),
                        ("/lite/mail", 'href="/lite/mail/%d"' % mail_id),
                        ("/lite/mail/%d" % mail_id, "Saturday at noon"),
                        ("/lite/mail/write", 'action="/lite/mail/write"'),
                        ("/lite/signout", 'action="/lite/signout"'),
                        ("/hometown/Sunny%20Harbor", 'name="profile"')]:
                    status, headers, body = member.get(path)
                    self.assertPage(status, headers, body)
                    self.assertIn(marker, body, path)
                    # A sign-out button with the session's token on every page.
                    self.assertIn('action="/lite/signout"', body, path)
                    self.assertEqual(len(hidden(body, "csrf")), 64, path)

    def test_cookies_are_http_only_same_site_and_secure_over_https(self):
        for secure, name in ((False, "bwl_session"), (True, "__Secure-bwl_session")):
            browser = Browser(self.service, secure)
            status, headers, _ = browser.get("/lite/signin")
            cookie = headers["Set-Cookie"]
            self.assertTrue(cookie.startswith(name + "="), cookie)
            self.assertIn("HttpOnly", cookie)
            self.assertIn("SameSite=Lax", cookie)
            self.assertIn("Max-Age=", cookie)
            self.assertEqual("Secure" in cookie.replace("__Secure-", ""), secure, cookie)
            self.assertRegex(cookie.split(";")[0], r"=[0-9a-f]{64}$")
            status, headers, _ = browser.sign_in("Maple Rider")
            self.assertEqual(status, 303)
            signed = headers["Set-Cookie"]
            self.assertIn("HttpOnly", signed)
            self.assertNotEqual(cookie.split(";")[0], signed.split(";")[0])
            for header in ("X-Frame-Options", "X-Content-Type-Options", "Content-Security-Policy"):
                self.assertIn(header, headers)

    def test_every_form_without_its_token_is_refused(self):
        member = Browser(self.service)
        self.assertEqual(member.sign_in("Quiet Fox")[0], 303)
        token = member.token()
        other = Browser(self.service)
        other.get("/lite/signin")
        forms = [
            ("/lite/signin", {"screen_name": "Quiet Fox", "password": "fox pw"}),
            ("/lite/signup", {"screen_name": "Token Less", "password": "x", "confirm": "x"}),
            ("/lite/signout", {}),
            ("/lite/mail/write", {"to": "Maple Rider", "subject": "no token", "body": "b"}),
            ("/hometown/Quiet%20Fox", {"profile": "no token"}),
        ]
        for path, fields in forms:
            for who, browser, extra in (("visitor without a session", Browser(self.service), {}),
                                        ("member without token", member, {}),
                                        ("member with a wrong token", member, {"csrf": "0" * 64}),
                                        ("another session", other, {"csrf": token})):
                with self.subTest(path=path, who=who):
                    status, headers, body = browser.post(path, dict(fields, **extra))
                    self.assertPage(status, headers, body, 403)
                    self.assertNotIn("Location", headers)
        self.assertIn("Signed in as", member.get("/")[2])
        status, _, body = member.get("/hometown/Quiet%20Fox")
        self.assertNotIn("no token", body)
        status, _, body = Browser(self.service).get("/hometown/Token%20Less")
        self.assertEqual(status, 404)

    def test_sign_in_leads_on_to_the_page_asked_for_and_only_to_local_paths(self):
        mail_id = self.service_mail("Maple Rider", "Sunny Harbor", "Kites", "Wind is up")
        browser = Browser(self.service, secure=True)
        status, headers, _ = browser.sign_in("Maple Rider", "/lite/mail/%d" % mail_id)
        self.assertEqual(status, 303)
        self.assertEqual(headers["Location"], "/lite/mail/%d" % mail_id)
        self.assertIn("Wind is up", browser.get(headers["Location"])[2])

        for target in ("//evil.example/", "https://evil.example/x", "/\\evil.example"):
            browser = Browser(self.service)
            body = browser.get("/lite/signin")[2]
            status, headers, _ = browser.post("/lite/signin", {
                "csrf": hidden(body, "csrf"), "next": target,
                "screen_name": "Maple Rider", "password": "maple pw"})
            self.assertEqual((status, headers["Location"]), (303, "/"), target)

    def test_a_mail_is_shown_to_its_owner_only(self):
        mail_id = self.service_mail("Quiet Fox", "Sunny Harbor", "Only for the fox", "The den is safe")
        path = "/lite/mail/%d" % mail_id
        intruder = Browser(self.service)
        intruder.sign_in("Maple Rider")
        status, headers, body = intruder.get(path)
        self.assertPage(status, headers, body, 404)
        self.assertNotIn("The den is safe", body)
        self.assertNotIn("Only for the fox", intruder.get("/lite/mail")[2])

        owner = Browser(self.service)
        owner.sign_in("Quiet Fox")
        box = owner.get("/lite/mail")[2]
        self.assertIn("NEW", box)
        status, _, body = owner.get(path)
        self.assertEqual(status, 200)
        self.assertIn("The den is safe", body)
        self.assertNotRegex(owner.get("/lite/mail")[2], r'class="unread".*Only for the fox')

    def test_hostile_text_is_shown_escaped(self):
        hostile = "<script>alert('x')</script> \"quotes\" & ampersands <b onclick=y>"
        escaped = ("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &quot;quotes&quot; &amp; "
                   "ampersands &lt;b onclick=y&gt;")
        sender = Browser(self.service)
        sender.sign_in("Hostile Host")
        token = sender.token()
        status, headers, _ = sender.post("/lite/mail/write", {
            "csrf": token, "to": "Hostile Host", "subject": hostile, "body": hostile})
        self.assertEqual(status, 303)
        status, _, _ = sender.post("/hometown/Hostile%20Host", {"csrf": token, "profile": hostile})
        self.assertEqual(status, 303)
        box = sender.get("/lite/mail")[2]
        mail_path = re.search(r'href="(/lite/mail/\d+)"', box).group(1)
        pages = [box, sender.get(mail_path)[2], Browser(self.service).get("/hometown/Hostile%20Host")[2],
                 Browser(self.service).get("/lite/keyword?kw=" + urllib.parse.quote(hostile))[2]]
        status, _, wrong = sender.post("/lite/mail/write", {"csrf": token, "to": "Nobody", "subject": hostile,
                                                           "body": hostile})
        pages.append(wrong)
        for body in pages:
            self.assertIn(escaped, body)
            self.assertNotIn("<script>", body)
            self.assertNotIn("<b onclick", body)

    def test_keywords_lead_on_or_show_themselves(self):
        browser = Browser(self.service)
        for keyword, location in [("mail", "/lite/mail"), ("MAIL", "/lite/mail"), ("Mail", "/lite/mail"),
                                  ("people", "/lite/people"), ("Lobby", "/lite/people"),
                                  ("CHAT", "/lite/people"), ("hometown", "/hometown"),
                                  ("HomeTown", "/hometown")]:
            status, headers, _ = browser.get("/lite/keyword?kw=" + keyword)
            self.assertEqual((status, headers["Location"]), (303, location), keyword)
        # As the client sends them: unencoded, the browser encoding only what it must.
        for sent, shown in [("mail%20", "mail "), ("Tom & Jerry".replace(" ", "%20"), "Tom &amp; Jerry"),
                            ("50%", "50%"), ("100%25", "100%"), ("c++", "c++"), ("a%zz", "a%zz")]:
            status, headers, body = browser.get("/lite/keyword?kw=" + sent)
            self.assertPage(status, headers, body)
            self.assertIn("&quot;%s&quot;" % shown, body, sent)
            self.assertIn('href="/lite/people"', body)

    def test_other_paths_get_the_404_page(self):
        browser = Browser(self.service, secure=True)
        for path in ("/nothing", "/lite", "/lite/mail/0", "/lite/mail/abc", "/hometown/No%20Such%20Member",
                     "/hometown/a/b", "/favicon.ico"):
            status, headers, body = browser.get(path)
            self.assertPage(status, headers, body, 404)
            self.assertIn("Page Not Found", body)

    def test_written_mail_chimes_in_a_signed_on_client_and_offline_messages_are_mail(self):
        client = self.service.client("Chime Owner", PASSWORDS["Chime Owner"])
        try:
            client.quiet_for(0.3)
            writer = Browser(self.service)
            writer.sign_in("Sunny Harbor")
            status, headers, _ = writer.post("/lite/mail/write", {
                "csrf": writer.token(), "to": "chime owner", "subject": "Ding", "body": "Hear this?"})
            self.assertEqual((status, headers["Location"]), (303, "/lite/mail?sent=Chime%20Owner"))
            client.wait_for(("mail", 1))
            # An instant message to a member who is away becomes mail on the site.
            client.send_im("Away Member", "Left while you were out")
            time.sleep(0.3)
            # Reading it on the site is not announced to the client.
            owner = Browser(self.service)
            owner.sign_in("Chime Owner")
            path = re.search(r'href="(/lite/mail/\d+)"', owner.get("/lite/mail")[2]).group(1)
            self.assertIn("Hear this?", owner.get(path)[2])
            self.assertEqual(client.quiet_for(0.5), [])
        finally:
            client.close()
        away = Browser(self.service)
        away.sign_in("Away Member")
        box = away.get("/lite/mail")[2]
        path = re.search(r'href="(/lite/mail/\d+)"', box).group(1)
        self.assertIn("Left while you were out", away.get(path)[2])
        self.assertIn("Chime Owner", box)

    def test_failed_sign_ins_are_throttled_per_address_with_the_oscar_sign_on(self):
        browser = Browser(self.service, source="127.0.0.2")
        body = browser.get("/lite/signin")[2]
        token = hidden(body, "csrf")
        for _ in range(5):
            status, _, body = browser.post("/lite/signin", {"csrf": token, "screen_name": "Held Back",
                                                           "password": "not it"})
            self.assertEqual(status, 200)
            self.assertIn("Wrong screen name or password.", body)
        status, _, body = browser.post("/lite/signin", {"csrf": token, "screen_name": "Held Back",
                                                       "password": "held pw"})
        self.assertEqual(status, 429)
        self.assertIn("Wait a minute", body)
        # The same address is held off on the OSCAR side too...
        reply, _ = support.authorize("127.0.0.1", self.service.auth_port, "Held Back", "held pw",
                                     source="127.0.0.2")
        self.assertEqual(reply.get(8), b"\x00\x18")
        # ...and another address is not.
        self.assertEqual(Browser(self.service, source="127.0.0.3").sign_in("Held Back")[0], 303)
        log = self.service.log()
        self.assertNotIn("not it", log)
        self.assertNotIn("held pw", log)

    def test_a_suspended_member_is_signed_out_and_told_only_with_the_right_password(self):
        member = Browser(self.service, source="127.0.0.4")
        self.assertEqual(member.sign_in("Barred Member")[0], 303)
        self.assertIn("Signed in as", member.get("/")[2])
        r = self.service.account("suspend", "Barred Member")
        self.assertEqual(r.returncode, 0, r.stderr)
        try:
            self.assertNotIn("Signed in as", member.get("/")[2], "the web session ended with the suspension")
            for password, status, message in [("not it", 200, "Wrong screen name or password."),
                                              (PASSWORDS["Barred Member"], 403, "This screen name is suspended.")]:
                with self.subTest(password=password):
                    body = member.get("/lite/signin")[2]
                    status_got, headers, body = member.post("/lite/signin", {
                        "csrf": hidden(body, "csrf"), "screen_name": "Barred Member", "password": password})
                    self.assertEqual(status_got, status)
                    self.assertNotIn("Location", headers)
                    self.assertIn(message, body)
                    self.assertNotIn("Signed in as", member.get("/")[2])
        finally:
            self.service.account("unsuspend", "Barred Member")
        self.assertEqual(member.sign_in("Barred Member")[0], 303)

    def test_sign_up_makes_an_account_that_signs_on(self):
        browser = Browser(self.service, source="127.0.0.4")
        body = browser.get("/lite/signup")[2]
        status, _, body = browser.post("/lite/signup", {"csrf": hidden(body, "csrf"),
                                                       "screen_name": "sunny harbor",
                                                       "password": "x", "confirm": "x"})
        self.assertEqual(status, 200)
        self.assertIn("is taken", body)
        status, headers, _ = browser.post("/lite/signup", {"csrf": hidden(body, "csrf"),
                                                          "screen_name": "New Comer",
                                                          "password": "comer pw", "confirm": "comer pw"})
        self.assertEqual((status, headers["Location"]), (303, "/hometown/New%20Comer"))
        self.assertIn('name="profile"', browser.get("/hometown/New%20Comer")[2])
        client = self.service.client("newcomer", "comer pw")
        self.assertEqual(client.name, "New Comer")
        client.close()

    def test_head_methods_and_limits(self):
        browser = Browser(self.service)
        status, headers, body = browser.request("HEAD", "/")
        self.assertEqual(status, 200)
        self.assertEqual(body, "")
        self.assertGreater(int(headers["Content-Length"]), 1000)
        status, headers, _ = browser.request("GET", "/logo.bmp")
        self.assertEqual((status, headers["Content-Type"]), (200, "image/bmp"))
        self.assertEqual(browser.request("DELETE", "/")[0], 405)
        self.assertEqual(browser.post("/", {"a": "b"})[0], 405)
        status, _, _ = browser.request("POST", "/lite/mail/write", raw_body="x" * 100000,
                                       headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 413)
        status, _, _ = browser.request("GET", "/", headers={"X-Padding": "p" * 20000})
        self.assertEqual(status, 431)
        # Garbage gets a 400 and the connection ends.
        with socket.create_connection(("127.0.0.1", self.service.http_port), timeout=10) as s:
            s.sendall(b"NOT HTTP AT ALL\r\n\r\n")
            self.assertIn(b" 400 ", s.recv(4096).split(b"\r\n")[0] + b" ")

    def test_a_slow_client_is_cut_off_and_others_are_served_meanwhile(self):
        with socket.create_connection(("127.0.0.1", self.service.http_port), timeout=40) as slow:
            started = time.monotonic()
            slow.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")  # and then nothing
            self.assertEqual(Browser(self.service).get("/")[0], 200)
            self.assertEqual(slow.recv(4096), b"")  # closed by the server
            waited = time.monotonic() - started
        self.assertGreater(waited, 15)
        self.assertLess(waited, 30)

    def test_a_second_start_keeps_the_certificate(self):
        cert = os.path.join(self.service.data, "web-tls-cert.pem")
        key = os.path.join(self.service.data, "web-tls-key.pem")
        with open(cert) as f:
            pem = f.read()
        self.assertEqual(os.stat(key).st_mode & 0o077, 0)
        served = ssl.DER_cert_to_PEM_cert(self.served_certificate(self.service.https_port))
        self.assertEqual(ssl.PEM_cert_to_DER_cert(served), ssl.PEM_cert_to_DER_cert(pem))

        # Given files are served as they are; the data directory's pair is not made.
        other_dir = tempfile.mkdtemp(prefix="bwl-web-tls-")
        try:
            shutil.copy(cert, os.path.join(other_dir, "given-cert.pem"))
            shutil.copy(key, os.path.join(other_dir, "given-key.pem"))
            data = os.path.join(other_dir, "data")
            os.makedirs(data)
            other = support.Service(http=True, data=data, extra_args=[
                "--tls-cert", os.path.join(other_dir, "given-cert.pem"),
                "--tls-key", os.path.join(other_dir, "given-key.pem")])
            try:
                self.assertEqual(self.served_certificate(other.https_port), ssl.PEM_cert_to_DER_cert(pem))
                self.assertFalse(os.path.exists(os.path.join(data, "web-tls-cert.pem")))
            finally:
                other.stop()
        finally:
            shutil.rmtree(other_dir, ignore_errors=True)

    def test_guesses_sent_all_at_once_get_five_checks(self):
        source = "127.0.0.6"
        browser = Browser(self.service, source=source)
        body = browser.get("/lite/signin")[2]
        cookie = "; ".join("%s=%s" % kv for kv in browser.cookies.items())

        def request(password):
            form = urllib.parse.urlencode({"csrf": hidden(body, "csrf"), "screen_name": "Burst Target",
                                           "password": password})
            return ("POST /lite/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: %s\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n"
                    "Connection: close\r\n\r\n%s" % (cookie, len(form), form)).encode()

        sockets = [socket.create_connection(("127.0.0.1", self.service.http_port), timeout=30,
                                            source_address=(source, 0)) for _ in range(25)]
        try:
            for s in sockets[:24]:
                s.sendall(request("not it"))
            time.sleep(0.02)  # the right one last, before any check of the others can end
            sockets[24].sendall(request(PASSWORDS["Burst Target"]))
            statuses = [read_status(s) for s in sockets]
        finally:
            for s in sockets:
                s.close()
        self.assertEqual(statuses[24], 429, statuses)
        self.assertLessEqual(statuses.count(200), 5, statuses)
        self.assertEqual(statuses.count(200) + statuses.count(429), 25, statuses)
        log = self.service.log()
        self.assertLessEqual(log.count("sign-in refused for Burst Target from %s: wrong" % source), 5)
        self.assertNotIn("Burst Target signed in", log)

    def test_sign_ups_sent_all_at_once_make_no_more_accounts_than_the_limit(self):
        visitor = Browser(self.service, source="127.0.0.7")
        token = hidden(visitor.get("/lite/signup")[2], "csrf")
        names = ["Rush Member %s" % chr(ord("a") + i) for i in range(10)]
        statuses = {}

        def sign_up(name):
            browser = Browser(self.service, source="127.0.0.7")
            browser.cookies = dict(visitor.cookies)
            statuses[name] = browser.post("/lite/signup", {"csrf": token, "screen_name": name,
                                                           "password": "rush pw", "confirm": "rush pw"})[0]

        threads = [threading.Thread(target=sign_up, args=(name,)) for name in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        made = [name for name in names if Browser(self.service).get(
            "/hometown/" + urllib.parse.quote(name))[0] == 200]
        self.assertLessEqual(len(made), 5, statuses)
        self.assertEqual(sorted(made), sorted(n for n, status in statuses.items() if status == 303))
        self.assertTrue(all(status in (303, 429) for status in statuses.values()), statuses)

    def test_mailbox_pages_and_deletion(self):
        writer = Browser(self.service)
        writer.sign_in("Sunny Harbor")
        token = writer.token()
        for i in range(1, 56):
            status, _, _ = writer.post("/lite/mail/write", {"csrf": token, "to": "Paging Owner",
                                                            "subject": "page mail %d" % i, "body": "b"})
            self.assertEqual(status, 303)
        owner = Browser(self.service)
        owner.sign_in("Paging Owner")
        first = owner.get("/lite/mail")[2]
        self.assertIn("55 mails, 55 unread.", first)
        self.assertEqual(len(re.findall(r'href="/lite/mail/\d+"', first)), 50)
        self.assertIn(">page mail 55<", first)
        self.assertNotIn(">page mail 5<", first)
        self.assertIn('href="/lite/mail?page=2"', first)
        second = owner.get("/lite/mail?page=2")[2]
        self.assertEqual(re.findall(r'>page mail (\d+)<', second), ["5", "4", "3", "2", "1"])
        self.assertIn('href="/lite/mail"', second)

        # Read two; delete one from its page, then all read mail from the mailbox.
        ids = [int(i) for i in re.findall(r'href="/lite/mail/(\d+)">page mail [12]<', second)]
        self.assertEqual(len(ids), 2)
        for mail_id in ids:
            page = owner.get("/lite/mail/%d" % mail_id)[2]
            self.assertIn('action="/lite/mail/%d"' % mail_id, page)  # its delete button
        status, headers, _ = owner.post("/lite/mail/%d" % ids[0], {"csrf": hidden(page, "csrf")})
        self.assertEqual((status, headers["Location"]), (303, "/lite/mail?deleted=1"))
        self.assertEqual(owner.get("/lite/mail/%d" % ids[0])[0], 404)
        box = owner.get("/lite/mail")[2]
        self.assertIn("54 mails, 53 unread.", box)
        self.assertIn("1 mail deleted.", owner.get(headers["Location"])[2])
        status, headers, _ = owner.post("/lite/mail", {"csrf": hidden(box, "csrf")})
        self.assertEqual((status, headers["Location"]), (303, "/lite/mail?deleted=1"))
        self.assertIn("53 mails, 53 unread.", owner.get("/lite/mail")[2])
        # Nobody else can delete them.
        newest = re.search(r'href="/lite/mail/(\d+)">page mail 55<', first).group(1)
        self.assertEqual(writer.post("/lite/mail/" + newest, {"csrf": token})[0], 404)
        self.assertEqual(owner.get("/lite/mail/" + newest)[0], 200)

    def test_a_flood_of_visitors_leaves_an_earlier_visitors_form_working(self):
        visitor = Browser(self.service, source="127.0.0.9")
        form = visitor.get("/lite/signin")[2]
        started = time.monotonic()
        conn = None
        for i in range(3000):
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", self.service.http_port, timeout=15,
                                                  source_address=("127.0.0.8", 0))
            conn.request("GET", "/lite/signin")
            res = conn.getresponse()
            body = res.read().decode("cp1252")
            if i == 0:
                first_cookie = res.headers["Set-Cookie"].split(";")[0]
                first_token = hidden(body, "csrf")
            if res.headers.get("Connection", "").lower() == "close":
                conn.close()
                conn = None
        if conn is not None:
            conn.close()
        self.assertLess(time.monotonic() - started, 30)
        # The flooding address keeps only its newest sessions; its first is gone.
        first = Browser(self.service, source="127.0.0.8")
        name, _, value = first_cookie.partition("=")
        first.cookies[name] = value
        self.assertEqual(first.post("/lite/signin", {"csrf": first_token, "screen_name": "Quiet Fox",
                                                     "password": "fox pw"})[0], 403)
        status, headers, _ = visitor.post("/lite/signin", {"csrf": hidden(form, "csrf"), "next": "/",
                                                           "screen_name": "Quiet Fox", "password": "fox pw"})
        self.assertEqual((status, headers["Location"]), (303, "/"))

    def test_a_store_failure_answers_503_and_the_connection_goes_on(self):
        service = support.Service(accounts=[("Sunny Harbor", PASSWORDS["Sunny Harbor"])], http=True)
        try:
            wait_listening(service.http_port)
            member = Browser(service)
            self.assertEqual(member.sign_in("Sunny Harbor")[0], 303)
            db = sqlite3.connect(os.path.join(service.data, "service.db"))
            db.execute("DROP TABLE mail")
            db.commit()
            db.close()
            conn = http.client.HTTPConnection("127.0.0.1", service.http_port, timeout=15)
            cookie = "; ".join("%s=%s" % kv for kv in member.cookies.items())
            conn.request("GET", "/lite/mail", headers={"Cookie": cookie})
            res = conn.getresponse()
            body = res.read().decode("cp1252")
            self.assertEqual(res.status, 503)
            self.assertIn("The service is busy. Try again in a moment.", body)
            conn.request("GET", "/", headers={"Cookie": cookie})  # the same connection
            res = conn.getresponse()
            self.assertEqual(res.status, 200)
            self.assertIn("Signed in as", res.read().decode("cp1252"))
            conn.close()
            failed = [line for line in service.log().splitlines() if "failed" in line]
            self.assertEqual(len(failed), 1, failed)
            self.assertIn("GET /lite/mail from 127.0.0.1", failed[0])
            self.assertIn("no such table: mail", failed[0])
        finally:
            service.cleanup()

    # helpers

    def served_certificate(self, port):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw) as tls:
                return tls.getpeercert(binary_form=True)

    def service_mail(self, owner, sender, subject, body):
        """Mail written on the site by `sender`; its id."""
        browser = Browser(self.service)
        browser.sign_in(sender)
        status, _, _ = browser.post("/lite/mail/write", {"csrf": browser.token(), "to": owner,
                                                         "subject": subject, "body": body})
        self.assertEqual(status, 303)
        reader = Browser(self.service)
        reader.sign_in(owner)
        box = reader.get("/lite/mail")[2]
        found = re.search(r'href="/lite/mail/(\d+)">%s<' % re.escape(subject), box)
        self.assertIsNotNone(found, box)
        return int(found.group(1))


if __name__ == "__main__":
    unittest.main()
