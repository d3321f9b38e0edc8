#!/usr/bin/env python3
"""Two real desktop programs under Wine against the real bwl-service, used as people use them.

Starts bwl-service with a data directory of its own (sign-on on 127.0.0.1:5190,
BOS on 5191, the web site on a free port) and three accounts made with
`bwl-service account add`, then two copies of the program side by side, each in
a Wine desktop of its own on one virtual display. Client A starts with
"screenname=WittyCompass" on its command line, as the run command starts it.
Then, with clicks and keys only:

  - A and B sign on; A's IM partner is the bot from the start;
  - A adds B with +Add (typed in other letters and without the space) and sees
    B arrive, under the name as B registered it; B adds A;
  - A picks B in the buddy list and writes; B answers; each message is in both
    logs, and the sender becomes the IM partner on the other side;
  - A asks the bot for the weather and gets its answer;
  - B signs off and departs from A's list; the same program signs on as C,
    writes to A and signs off; A answers C, who is away now;
  - C signs on again and the program announces the message as new mail;
    Read Mail opens the mailbox page in the Linux default browser, which is a
    recorder here (set up through XDG's mimeapps.list, as a desktop user would
    choose a browser); the recorded URL's page is fetched from the service: a
    visitor gets the sign-in form, and signed in as C it lists A's message;
    BWL Web hands its https URL to the same browser.

A window probe (probe.c) reads titles, control texts, the logs and the buddy
lists; screenshots go to BUILD/e2e-service-*.png.

    tests/e2e/service_e2e_test.py [BUILD_DIR] [--out DIR]

BUILD_DIR (default /work/main/build) holds x64/Brightwaveline.exe and
service/bwl-service. Needs ports 5190 and 5191 to itself (waits a little for
them), Xvfb, xdotool, xdg-utils, ImageMagick's import and
x86_64-w64-mingw32-gcc. Uses $WINEPREFIX, else BUILD_DIR/wineprefix, and ends
that prefix's Wine processes when done. Ends within about three minutes
whatever happens; the last line is "service e2e: N passed, M failed"; exit
status 0 when nothing failed.
"""

import argparse
import http.cookiejar
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import e2e_test as e2e  # noqa: E402
from e2e_test import (IDC_BUDDY_ADD, IDC_BUDDY_LIST, IDC_BUDDY_NAME, IDC_BTN_SIGN_OFF,  # noqa: E402
                      IDC_IM_INPUT, IDC_IM_TARGET, IDC_SIGNON_GO, IDC_SIGNON_NAME, IDC_SIGNON_PASSWORD,
                      IDC_SIGNON_SERVER, MAIN_CLASS, SIGNON_CLASS, log_lines, poll, text_of, text_of_list)

IDC_BTN_READ_MAIL, IDC_BTN_BOT, IDC_BTN_WEB = 520, 523, 524

TOTAL_SECONDS = 175        # the watchdog ends the run after this
PORT_WAIT_SECONDS = 30     # another test may hold 5190 for a moment
WINDOWS_SECONDS = 45       # Wine's first start in a prefix is slow
UI_SECONDS = 12
BOT_SECONDS = 12
BROWSER_SECONDS = 20

AUTH_PORT, BOS_PORT = 5190, 5191
BOT = "WittyCompass"
# Names as registered; A adds B typed another way.
A = ("Coral Reef", "reef pw 1")
B = ("Maple Rider", "maple & pw 2")
C = ("TidePool7", "tide pw 3")
B_TYPED = "maplerider"

# Two Wine desktops side by side, each just larger than the main window.
DESK_SIZE = (720, 500)
DESK_B_X = 740
e2e.SCREEN = (DESK_B_X + DESK_SIZE[0], DESK_SIZE[1])

A_TO_B = "Hello Maple, are you on the new service too?"
B_TO_A = "I am! Two programs, one service -- works like a charm."
A_TO_BOT = "weather Lisbon"
C_TO_A = "Back in a minute, Coral."
A_TO_C = "See you tonight at the harbour, Tide."

SIGNED_ON_LINE = "*** Signed on to Brightwaveline! Welcome! ***"
SIGNED_OFF_LINE = "*** Signed off from Brightwaveline. Goodbye! ***"


class Service:
    """bwl-service serve on 5190/5191 and a free web port, with its own data directory."""

    def __init__(self, program, out):
        self.program = program
        self.data = tempfile.mkdtemp(prefix="bwl-service-e2e-")
        self.log_path = os.path.join(out, "service.log")
        self.proc = None
        self.http_port = None

    def account(self, *args, stdin=""):
        return subprocess.run([self.program, "account", *args, "--config", "", "--data", self.data], input=stdin,
                              capture_output=True, text=True, timeout=60)

    def start(self):
        """True once 5190 accepts; an error text when the ports stayed taken or the service failed."""
        deadline = time.time() + PORT_WAIT_SECONDS
        while True:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.http_port = s.getsockname()[1]
            log = open(self.log_path, "w")
            self.proc = subprocess.Popen(
                [self.program, "serve", "--config", "", "--data", self.data, "--listen", "127.0.0.1",
                 "--auth-port", str(AUTH_PORT), "--bos-port", str(BOS_PORT),
                 "--http-port", str(self.http_port), "--https-port", "0"],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            log.close()
            while self.proc.poll() is None and time.time() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", AUTH_PORT), timeout=0.5).close()
                except OSError:
                    time.sleep(0.1)
                    continue
                # Someone else may hold 5190: then ours has ended by now.
                time.sleep(0.5)
                if self.proc.poll() is None:
                    return True
            self.stop()
            if time.time() >= deadline:
                return "bwl-service did not listen on 5190/5191: " + self.log()[-600:]
            time.sleep(1)  # a port was taken: try again until the deadline

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.data, ignore_errors=True)


class Desk:
    """One copy of the program in a Wine desktop of its own."""

    def __init__(self, run, name, x):
        self.run, self.name, self.x = run, name, x
        self.origin = (x, 0)
        self.xid = None

    def start(self, exe, *args):
        self.run.spawn([e2e.WINE, "explorer", "/desktop=%s,%dx%d" % ((self.name,) + DESK_SIZE), exe] + list(args),
                       "program-%s.log" % self.name)

    def probe(self, command="dump"):
        # The probe helper names the desktop through its module.
        e2e.DESKTOP = self.name
        return self.run.probe(command)

    def main(self):
        return self.probe().get(MAIN_CLASS, {})

    def wait_main(self, test, seconds=UI_SECONDS):
        """The main window once test(window) holds, else its last state."""
        found = poll(lambda: (lambda m: m if m and test(m) else None)(self.main()), seconds)
        return found or self.main()

    def move_to_place(self):
        """Puts the desktop's X window at its place on the screen (there is no window manager)."""
        title = "^%s - Wine desktop$" % re.escape(self.name)
        ids = poll(lambda: self.run.run(["xdotool", "search", "--name", title], 10,
                                        capture_output=True, text=True).stdout.split(), 10)
        if not ids:
            return False
        self.xid = ids[0]
        if self.x:
            self.run.xdo("windowmove", "--sync", self.xid, str(self.x), "0")
        e2e.DESKTOP = self.name
        self.origin = self.run.find_desktop_origin()
        return self.origin == (self.x, 0)

    def point(self, window, control_id=None, dx=None, dy=None):
        self.run.desktop_origin = self.origin
        control = window["by_id"][control_id] if control_id is not None else None
        return self.run.screen_point(window, control, dx, dy)

    def focus(self):
        # What a window manager does on a click: the keyboard goes to this desktop.
        self.run.xdo("windowfocus", self.xid)
        time.sleep(0.1)

    def click(self, window, control_id, dx=None, dy=None):
        self.focus()
        self.run.click(self.point(window, control_id, dx, dy))

    def fill(self, window, control_id, text):
        self.focus()
        self.run.replace_text(self.point(window, control_id), text)

    def say(self, text):
        """Types a message into the IM input box and presses Enter."""
        self.click(self.main(), IDC_IM_INPUT)
        self.run.xdo("type", "--delay", "30", text)
        time.sleep(0.2)
        self.run.xdo("key", "Return")


def target_label(name, host):
    return "Instant Message with: %s (OSCAR Live -- %s)" % (name, host)


def sign_on(r, desk, account, fill=True, server="127.0.0.1"):
    """Fills the Sign-On form (when asked) and presses SIGN ON; the main window once signed on."""
    name, password = account
    windows = poll(lambda: (lambda w: w if w.get(SIGNON_CLASS, {}).get("visible") else None)(desk.probe()), UI_SECONDS)
    r.require("%s: the Sign-On window is shown" % name, windows)
    signon = windows[SIGNON_CLASS]
    before = log_lines(windows.get(MAIN_CLASS, {})).count(SIGNED_ON_LINE)
    if fill:
        desk.fill(signon, IDC_SIGNON_NAME, name)
        desk.fill(signon, IDC_SIGNON_PASSWORD, password)
        desk.fill(signon, IDC_SIGNON_SERVER, server)
        typed = [text_of(desk.probe().get(SIGNON_CLASS), i)
                 for i in (IDC_SIGNON_NAME, IDC_SIGNON_PASSWORD, IDC_SIGNON_SERVER)]
        r.check("%s: typing fills the Sign-On form" % name, typed == [name, password, server], typed)
    desk.click(signon, IDC_SIGNON_GO)

    def signed_on():
        w = desk.probe()
        m = w.get(MAIN_CLASS)
        if m and m["title"] == "Brightwaveline 5.0 -- Welcome, %s!" % name \
                and not w.get(SIGNON_CLASS, {}).get("visible") and log_lines(m).count(SIGNED_ON_LINE) > before:
            return m
        return None

    main = poll(signed_on, UI_SECONDS)
    if not main:
        w = desk.probe()
        r.require("%s signs on to bwl-service" % name, False,
                  (w.get(MAIN_CLASS, {}).get("title"), text_of(w.get(SIGNON_CLASS), e2e.IDC_SIGNON_STATUS),
                   log_lines(w.get(MAIN_CLASS, {}))[-3:]))
    r.check("%s signs on: Welcome title, Sign-On window hidden, greeting line" % name, True)
    return main


def last_line(window):
    lines = [line for line in log_lines(window) if line]
    return lines[-1] if lines else None


def sign_off(r, desk, name):
    desk.click(desk.main(), IDC_BTN_SIGN_OFF)
    main = desk.wait_main(lambda m: last_line(m) == SIGNED_OFF_LINE and text_of_list(m) == [])
    r.check("%s signs off: goodbye line, empty buddy list" % name,
            last_line(main) == SIGNED_OFF_LINE and text_of_list(main) == [],
            (log_lines(main)[-2:], text_of_list(main)))


class Browser:
    """A visitor of the web site with a cookie jar; follows redirects."""

    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def open(self, path, form=None):
        data = urllib.parse.urlencode(form).encode() if form is not None else None
        try:
            with self.opener.open(self.base + path, data=data, timeout=15) as res:
                return res.status, res.geturl(), res.read().decode("cp1252", errors="replace")
        except urllib.error.HTTPError as err:
            return err.code, err.geturl(), err.read().decode("cp1252", errors="replace")


def hidden(body, name):
    found = re.search(r'name="%s" value="([^"]*)"' % re.escape(name), body)
    return found.group(1) if found else None


def title_of(body):
    found = re.search(r"<title>(.*?)</title>", body, re.S)
    return found.group(1) if found else None


def make_browser_recorder(work):
    """Environment that makes a recorder script the desktop's default browser for http and https."""
    config, data = os.path.join(work, "xdg-config"), os.path.join(work, "xdg-data")
    os.makedirs(os.path.join(data, "applications"), exist_ok=True)
    os.makedirs(config, exist_ok=True)
    urls = os.path.join(work, "opened-urls.txt")
    script = os.path.join(work, "record-url.sh")
    with open(script, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % urls)
    os.chmod(script, 0o755)
    with open(os.path.join(data, "applications", "bwl-url-recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=URL recorder\nExec=%s %%u\nNoDisplay=true\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % script)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=bwl-url-recorder.desktop\n"
                "x-scheme-handler/https=bwl-url-recorder.desktop\n")
    env = {"XDG_CONFIG_HOME": config, "XDG_DATA_HOME": data}
    return env, urls


def read_lines(path):
    try:
        with open(path, encoding="latin-1") as f:
            return [line.rstrip("\n") for line in f]
    except OSError:
        return []


def scenario(r, service):
    settings = e2e.read_settings(r.args.build)
    host = settings["BWL_SERVICE_HOST"]
    exe = os.path.join(r.args.build, "x64", "Brightwaveline.exe")
    r.require("the x64 program exists: %s" % exe, os.path.isfile(exe))
    r.require("bwl-service exists: %s" % service.program, os.path.isfile(service.program))

    # --- the service and its accounts
    for name, password in (A, B, C):
        made = service.account("add", name, stdin=password + "\n")
        r.require("bwl-service account add %r" % name, made.returncode == 0, made.stderr)
    started = service.start()
    r.require("bwl-service serves on 127.0.0.1:5190 and 5191", started is True, started)

    # --- the stage: two desktops side by side; the recorder is the default browser
    r.require("virtual display starts", r.start_display())
    ok, errors = r.build_probe()
    r.require("window probe compiles", ok, errors)
    r.require("Wine prefix is ready", r.prepare_prefix())
    browser_env, urls_file = make_browser_recorder(r.work)
    r.env.update(browser_env)
    r.env.pop("BROWSER", None)
    r.env.pop("XDG_CURRENT_DESKTOP", None)
    da, db = Desk(r, "bwl-svc-a", 0), Desk(r, "bwl-svc-b", DESK_B_X)
    da.start(exe, "screenname=" + BOT)
    db.start(exe)
    for desk in (da, db):
        ready = poll(lambda: (lambda w: w if MAIN_CLASS in w and w.get(SIGNON_CLASS, {}).get("visible")
                              and len(w[MAIN_CLASS]["controls"]) >= 18 else None)(desk.probe()),
                     WINDOWS_SECONDS, 1.0)
        r.require("program %s opens its main window and the Sign-On window" % desk.name, ready)
        r.require("desktop %s stands at x %d" % (desk.name, desk.x), desk.move_to_place(), desk.origin)

    # --- both sign on; A's partner is the one named on its command line
    main_a = sign_on(r, da, A)
    r.check("A's IM partner after sign-on is the bot named on the command line",
            text_of(main_a, IDC_IM_TARGET) == target_label(BOT, host), text_of(main_a, IDC_IM_TARGET))
    main_b = sign_on(r, db, B)
    ok, path = r.screenshot("e2e-service-signed-on.png")
    r.check("screenshot: both signed on", ok, path)

    # --- A adds B, typed in other letters and without the space
    da.fill(main_a, IDC_BUDDY_NAME, B_TYPED)
    da.click(main_a, IDC_BUDDY_ADD)
    main_a = da.wait_main(lambda m: text_of_list(m) == [B[0]])
    r.check("A adds %r with +Add and sees %r arrive in the buddy list" % (B_TYPED, B[0]),
            text_of_list(main_a) == [B[0]] and text_of(main_a, IDC_BUDDY_NAME) == "",
            (text_of_list(main_a), text_of(main_a, IDC_BUDDY_NAME)))
    db.fill(main_b, IDC_BUDDY_NAME, A[0])
    db.click(main_b, IDC_BUDDY_ADD)
    main_b = db.wait_main(lambda m: text_of_list(m) == [A[0]])
    r.check("B adds A and sees A arrive", text_of_list(main_b) == [A[0]], text_of_list(main_b))

    # --- A picks B in the list and writes
    da.click(main_a, IDC_BUDDY_LIST, dx=40, dy=8)
    main_a = da.wait_main(lambda m: text_of(m, IDC_IM_TARGET) == target_label(B[0], host))
    r.check("picking B in the buddy list makes B the IM partner",
            text_of(main_a, IDC_IM_TARGET) == target_label(B[0], host), text_of(main_a, IDC_IM_TARGET))
    da.say(A_TO_B)
    echo = "%s -> %s: %s" % (A[0], B[0], A_TO_B)
    main_a = da.wait_main(lambda m: echo in log_lines(m) and text_of(m, IDC_IM_INPUT) == "")
    r.check("A's log shows the sent message and the input box is emptied",
            echo in log_lines(main_a) and text_of(main_a, IDC_IM_INPUT) == "",
            (log_lines(main_a)[-2:], text_of(main_a, IDC_IM_INPUT)))
    incoming = "%s: %s" % (A[0], A_TO_B)
    main_b = db.wait_main(lambda m: incoming in log_lines(m))
    r.check("B's log shows A's message as 'sender: text'", incoming in log_lines(main_b), log_lines(main_b)[-3:])
    r.check("A, the sender, becomes B's IM partner",
            text_of(main_b, IDC_IM_TARGET) == target_label(A[0], host), text_of(main_b, IDC_IM_TARGET))

    # --- A asks the bot (the bot button makes it the partner)
    da.click(da.main(), IDC_BTN_BOT)
    main_a = da.wait_main(lambda m: text_of(m, IDC_IM_TARGET) == target_label(BOT, host))
    r.check("the WittyCompass button makes the bot A's IM partner",
            text_of(main_a, IDC_IM_TARGET) == target_label(BOT, host), text_of(main_a, IDC_IM_TARGET))
    da.say(A_TO_BOT)
    answer = "%s: Simulated forecast for Lisbon" % BOT
    main_a = da.wait_main(lambda m: any(line.startswith(answer) for line in log_lines(m)), BOT_SECONDS)
    lines = log_lines(main_a)
    r.check("the bot answers A with a simulated forecast for Lisbon",
            "%s -> %s: %s" % (A[0], BOT, A_TO_BOT) in lines and any(line.startswith(answer) for line in lines),
            lines[-3:])

    # --- B answers A: the answer reaches A and B becomes A's partner again
    db.say(B_TO_A)
    echo = "%s -> %s: %s" % (B[0], A[0], B_TO_A)
    main_b = db.wait_main(lambda m: echo in log_lines(m))
    r.check("B's log shows B's answer to A", echo in log_lines(main_b), log_lines(main_b)[-2:])
    incoming = "%s: %s" % (B[0], B_TO_A)
    main_a = da.wait_main(lambda m: incoming in log_lines(m) and text_of(m, IDC_IM_TARGET) == target_label(B[0], host))
    r.check("A's log shows B's answer under B's registered name", incoming in log_lines(main_a), log_lines(main_a)[-3:])
    r.check("B, the sender, becomes A's IM partner again (it was the bot)",
            text_of(main_a, IDC_IM_TARGET) == target_label(B[0], host), text_of(main_a, IDC_IM_TARGET))
    time.sleep(0.8)  # let both windows finish painting
    ok, path = r.screenshot("e2e-service-chat.png")
    r.check("screenshot: two programs chatting", ok, path)

    # --- B signs off and departs from A's list
    sign_off(r, db, B[0])
    main_a = da.wait_main(lambda m: text_of_list(m) == [])
    r.check("B's sign-off makes B depart from A's buddy list", text_of_list(main_a) == [], text_of_list(main_a))

    # --- the same program signs on as C, writes to A, signs off
    main_c = sign_on(r, db, C)
    mail_line = "*** POSTCHIME! (1 new message(s) in your @%s inbox) ***" % host
    r.check("C's first sign-on announces no mail", not any("POSTCHIME" in line for line in log_lines(main_c)),
            log_lines(main_c)[-3:])
    db.say(C_TO_A)
    incoming = "%s: %s" % (C[0], C_TO_A)
    main_a = da.wait_main(lambda m: incoming in log_lines(m) and text_of(m, IDC_IM_TARGET) == target_label(C[0], host))
    r.check("C's message reaches A and C becomes A's IM partner",
            incoming in log_lines(main_a) and text_of(main_a, IDC_IM_TARGET) == target_label(C[0], host),
            (log_lines(main_a)[-2:], text_of(main_a, IDC_IM_TARGET)))
    sign_off(r, db, C[0])
    time.sleep(0.5)  # the service has seen C go

    # --- A answers C, who is away now: the message becomes mail
    da.say(A_TO_C)
    echo = "%s -> %s: %s" % (A[0], C[0], A_TO_C)
    main_a = da.wait_main(lambda m: echo in log_lines(m))
    r.check("A's message to the signed-off C is sent", echo in log_lines(main_a), log_lines(main_a)[-2:])
    time.sleep(0.5)

    main_c = sign_on(r, db, C, fill=False)
    main_c = db.wait_main(lambda m: mail_line in log_lines(m))
    lines = log_lines(main_c)
    last_signon = len(lines) - 1 - lines[::-1].index(SIGNED_ON_LINE) if SIGNED_ON_LINE in lines else len(lines)
    r.check("C's next sign-on announces the offline message as one new mail",
            lines.count(mail_line) == 1 and lines.index(mail_line) > last_signon
            and not any(line.startswith("%s: " % A[0]) for line in lines[last_signon:]),
            lines[-4:])
    time.sleep(1.0)  # the mail chime's pause
    ok, path = r.screenshot("e2e-service-mail.png")
    r.check("screenshot: C told of new mail", ok, path)

    # --- Read Mail opens the mailbox page in the default browser
    db.click(db.main(), IDC_BTN_READ_MAIL)
    opened = poll(lambda: read_lines(urls_file), BROWSER_SECONDS, 0.5)
    want = "http://%s/lite/mail" % host
    r.check("Read Mail hands %s to the Linux default browser" % want, opened == [want], opened)
    url = urllib.parse.urlsplit(opened[0] if opened else want)
    path = url.path + ("?" + url.query if url.query else "")
    web = Browser(service.http_port)
    status, _, body = web.open(path)
    r.check("the URL's page, for a visitor, is the sign-in form that leads on to the mailbox",
            status == 200 and title_of(body) == "Sign In - Brightwaveline"
            and 'action="/lite/signin"' in body and hidden(body, "next") == "/lite/mail" and hidden(body, "csrf"),
            (status, title_of(body), hidden(body, "next")))
    status, where, body = web.open("/lite/signin", {"csrf": hidden(body, "csrf") or "", "next": hidden(body, "next")
                                                    or "", "screen_name": C[0], "password": C[1]})
    listed = re.search(r'<a href="(/lite/mail/\d+)">Instant message from %s</a>' % re.escape(A[0]), body)
    r.check("signed in as C, it is C's mailbox with A's offline message, unread",
            status == 200 and where.endswith("/lite/mail") and title_of(body) == "Mailbox of %s - Brightwaveline" % C[0]
            and listed and "1 mail, 1 unread" in body,
            (status, where, title_of(body)))
    if listed:
        status, _, body = web.open(listed.group(1))
        r.check("the mail holds the text that A typed", status == 200 and A_TO_C in body, (status, title_of(body)))
    db.click(db.main(), IDC_BTN_WEB)
    opened = poll(lambda: (lambda urls: urls if len(urls) > 1 else None)(read_lines(urls_file)), BROWSER_SECONDS, 0.5)
    r.check("BWL Web hands https://%s/ to the same browser" % host, opened == [want, "https://%s/" % host], opened)

    # --- the programs end when their main windows close
    for desk in (da, db):
        desk.probe("close")
    gone = poll(lambda: MAIN_CLASS not in da.probe() and MAIN_CLASS not in db.probe(), UI_SECONDS, 0.5)
    r.check("closing the main windows ends both programs", gone)
    log = service.log()
    r.check("the service logged the sign-ons and never a password",
            all(name in log for name, _ in (A, B, C)) and not any(pw in log for _, pw in (A, B, C)), log[-800:])


def main(argv=None):
    parser = argparse.ArgumentParser(description="Two desktop programs under Wine against the real bwl-service.")
    parser.add_argument("build", nargs="?", default="/work/main/build",
                        help="build directory holding x64/Brightwaveline.exe and service/bwl-service "
                             "(default %(default)s)")
    parser.add_argument("--out", metavar="DIR", help="logs (default BUILD/e2e-service); screenshots go to "
                        "its parent as e2e-service-*.png")
    args = parser.parse_args(argv)
    args.build = os.path.abspath(args.build)
    args.out = os.path.abspath(args.out or os.path.join(args.build, "e2e-service"))
    args.screenshots = os.path.dirname(args.out)
    args.display = None
    os.makedirs(args.out, exist_ok=True)

    r = e2e.Run(args)
    service = Service(os.path.join(args.build, "service", "bwl-service"), args.out)
    r.server = service  # stopped with the rest by r.cleanup()

    return run_scenario(r, "service e2e", lambda: scenario(r, service), service.cleanup)


def run_scenario(r, name, scenario, stop, before_summary=lambda: None):
    """Runs `scenario()` under a watchdog that ends the run after TOTAL_SECONDS, stops
    the programs and then `stop()` (the service), prints "NAME: N passed, M failed"
    after `before_summary()` and returns the exit status."""
    def summary():
        with r.lock:
            r.finished = True
            passed = sum(1 for _, ok in r.results if ok)
            failed = len(r.results) - passed
        before_summary()
        print("%s: %d passed, %d failed" % (name, passed, failed), flush=True)
        return failed

    def watchdog():
        r.check("the run ends within %d s" % TOTAL_SECONDS, False)
        r.save_dump("windows-at-timeout.json")
        failed = summary()
        r.cleanup()
        stop()
        os._exit(1 if failed else 0)

    timer = threading.Timer(TOTAL_SECONDS, watchdog)
    timer.daemon = True
    timer.start()
    try:
        scenario()
    except e2e.Abort:
        r.save_dump("windows-at-failure.json")
    except (OSError, subprocess.SubprocessError, KeyError, TypeError, ValueError, IndexError) as exc:
        r.check("the run completes without an error in the test itself", False, "%s: %s" % (type(exc).__name__, exc))
        r.save_dump("windows-at-failure.json")
    finally:
        timer.cancel()
        r.cleanup()
        stop()
    return 1 if summary() else 0


if __name__ == "__main__":
    sys.exit(main())
