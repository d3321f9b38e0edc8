#!/usr/bin/env python3
"""End-to-end test: the real program under Wine, driven like a user.

Starts a virtual display, the local OSCAR service (tools/oscar_server.py) on
127.0.0.1:5190 and the program inside a Wine virtual desktop, then clicks and
types: fills the Sign-On form, presses SIGN ON, types a message at once
without a click (the IM input box has the focus), watches a buddy arrive and a
message come in, answers it with Enter in the IM input box, adds a buddy with
+Add and presses Sign Off. The server checks every frame the program sends,
byte for byte; a small probe program (probe.c, compiled here with the MinGW
compiler) reads the windows' titles, control texts and list items, which is
how the test sees what the user sees. Two screenshots are taken on the way.
First of all the service's own protocol tests (test_oscar_server.py) run.

    tests/e2e/e2e_test.py [BUILD_DIR] [--exe PROGRAM] [--screenshots DIR] [--display N]

BUILD_DIR (default /work/main/build) holds x64/Brightwaveline.exe, the program
that runs unless --exe names another, such as BUILD_DIR/Brightwaveline.exe,
the shipped 32-bit one (wine32 runs it, under qemu-i386 on kernels that cannot
execute 32-bit code, several times slower). Needs port 5190 free, Xvfb, xdotool, ImageMagick's
import and x86_64-w64-mingw32-gcc. Builds nothing of the program. Ends
within about two minutes whatever the program does, and stops everything it
started. The last line is "e2e: N passed, M failed"; exit status 0 when
nothing failed.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import oscar_server as osrv  # noqa: E402

WINE = os.path.join(ROOT, "tools", "wine.sh")
PREPARE_PREFIX = os.path.join(ROOT, "tools", "wine-prefix.sh")
WINESERVER = "/usr/lib/wine/wineserver64"
MINGW_CC = "x86_64-w64-mingw32-gcc"
DESKTOP = "bwl-e2e"
SCREEN = (1024, 768)

TOTAL_SECONDS = 115        # the watchdog ends the run after this
PORT_WAIT_SECONDS = 20     # another test may hold 5190 for a moment
PREFIX_BOOT_SECONDS = 120   # a new prefix: wineboot, then its server ends
WINDOWS_SECONDS = 40       # Wine's first start in a prefix is slow
UI_SECONDS = 10
SERVER_SECONDS = 10
PROBE_SECONDS = 15
SELFTEST_SECONDS = 60

USER, PASSWORD = "WaveRider77", "sea breeze 5!"
BOT = "WittyCompass"
FRIEND = "SunnyHarbor"
NEW_BUDDY = "MapleRider"
INCOMING = "Hi %s! Are we still on for the 5:00 chat?" % USER
REPLY = "Sure thing -- see you at five!"
AT_ONCE = "Typed at once, no click needed"
FRIEND_ANSWER = "Great, I'll bring the snacks."

CLIENT_ID = b"Brightwaveline 5.0 for Windows"

# Control ids the test reaches for.
IDC_SIGNON_NAME, IDC_SIGNON_PASSWORD, IDC_SIGNON_SERVER = 401, 402, 403
IDC_SIGNON_MODEM, IDC_SIGNON_GO, IDC_SIGNON_STATUS = 404, 405, 406
IDC_KEYWORD, IDC_BUDDY_LIST, IDC_IM_LOG, IDC_IM_INPUT = 501, 503, 504, 505
IDC_IM_TARGET, IDC_BUDDY_NAME, IDC_BUDDY_ADD, IDC_BTN_SIGN_OFF = 507, 508, 509, 525
MAIN_CLASS, SIGNON_CLASS = "TarvoBwlMainWnd", "TarvoBwlSignOnWnd"


class Abort(Exception):
    """A step the rest of the run depends on failed."""


class Run:
    def __init__(self, args):
        self.args = args
        self.results = []
        self.procs = []
        self.server = None
        self.display = None
        self.env = dict(os.environ)
        self.work = tempfile.mkdtemp(prefix="bwl-e2e-")
        self.out = args.out
        self.lock = threading.Lock()
        self.finished = False

    # --- bookkeeping

    def check(self, name, ok, detail=""):
        with self.lock:
            if self.finished:
                return ok
            self.results.append((name, bool(ok)))
        print("%s %s%s" % ("PASS" if ok else "FAIL", name, "" if ok or not detail else "\n     " + str(detail)),
              flush=True)
        return ok

    def require(self, name, ok, detail=""):
        if not self.check(name, ok, detail):
            raise Abort(name)

    def summary(self):
        with self.lock:
            self.finished = True
            passed = sum(1 for _, ok in self.results if ok)
            failed = len(self.results) - passed
        print("e2e: %d passed, %d failed" % (passed, failed), flush=True)
        return failed

    # --- processes

    def spawn(self, argv, log_name):
        log = open(os.path.join(self.out, log_name), "wb")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=self.env, start_new_session=True)
        self.procs.append(proc)
        return proc

    def run(self, argv, timeout, **kw):
        return subprocess.run(argv, env=self.env, timeout=timeout, stdin=subprocess.DEVNULL, **kw)

    def cleanup(self):
        if self.server:
            self.server.stop()
        if self.env.get("WINEPREFIX"):
            try:
                self.run([WINESERVER, "-k"], 10, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except (OSError, subprocess.SubprocessError):
                pass
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, 15)
                    proc.wait(3)
                except (OSError, subprocess.SubprocessError):
                    try:
                        os.killpg(proc.pid, 9)
                    except OSError:
                        pass
        shutil.rmtree(self.work, ignore_errors=True)

    # --- set-up

    def start_server(self, accounts):
        deadline = time.time() + PORT_WAIT_SECONDS
        log = open(os.path.join(self.out, "oscar_server.log"), "w", encoding="latin-1")
        while True:
            try:
                # BOS on a free port: only the authorization port is fixed.
                self.server = osrv.OscarServer(accounts, bos_port=0, log_file=log, quiet=True).start()
                return True
            except OSError as exc:
                self.server = None
                if time.time() > deadline:
                    return exc
                time.sleep(1)

    def start_display(self):
        if self.args.display is not None:
            self.display = ":%d" % self.args.display
            self.spawn(["Xvfb", self.display, "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"], "xvfb.log")
        else:
            rfd, wfd = os.pipe()
            log = open(os.path.join(self.out, "xvfb.log"), "wb")
            proc = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "%dx%dx24" % SCREEN,
                                     "-nolisten", "tcp"], stdout=log, stderr=subprocess.STDOUT, pass_fds=(wfd,),
                                    start_new_session=True)
            self.procs.append(proc)
            os.close(wfd)
            number = b""
            deadline = time.time() + 10
            while time.time() < deadline and not number.endswith(b"\n"):
                chunk = os.read(rfd, 16)
                if not chunk:
                    break
                number += chunk
            os.close(rfd)
            if not number.strip().isdigit():
                return False
            self.display = ":" + number.strip().decode()
        self.env["DISPLAY"] = self.display
        return poll(lambda: self.run(["xdotool", "getmouselocation"], 5, capture_output=True).returncode == 0, 10)

    def prepare_prefix(self):
        """The prefix made ready as the run command's is (tools/wine-prefix.sh): with Wine's own
        faces, without which labels are cut and the title bar's buttons are drawn as letters."""
        self.env.setdefault("WINEPREFIX", os.path.join(self.args.build, "wineprefix"))
        try:
            ready = self.run(["sh", PREPARE_PREFIX], PREFIX_BOOT_SECONDS).returncode == 0
        except subprocess.TimeoutExpired:
            return False
        self.run([WINESERVER, "-p"], 10)
        return ready

    def build_probe(self):
        exe = os.path.join(self.work, "probe.exe")
        result = self.run([MINGW_CC, "-O1", "-Wall", "-o", exe, os.path.join(HERE, "probe.c"), "-luser32"], 60,
                          capture_output=True, text=True)
        self.probe_exe = exe
        return result.returncode == 0 and os.path.exists(exe), result.stderr

    # --- looking and acting

    def probe(self, command="dump"):
        """{class: window} of the program's top-level windows, each with
        "controls" keyed by control id (unnamed statics by their text)."""
        try:
            result = self.run([WINE, self.probe_exe, DESKTOP, command], PROBE_SECONDS, capture_output=True)
        except subprocess.TimeoutExpired:
            return {}
        if command != "dump":
            return result.returncode == 0
        try:
            data = json.loads(result.stdout.decode("latin-1"))
        except ValueError:
            return {}
        windows = {}
        for w in data.get("windows", []):
            w["by_id"] = {c["id"]: c for c in w["controls"] if c.get("id")}
            windows.setdefault(w["class"], w)
        self.last_dump = data
        return windows

    def save_dump(self, name):
        with open(os.path.join(self.out, name), "w", encoding="latin-1") as f:
            json.dump(getattr(self, "last_dump", {}), f, indent=1)

    def screen_point(self, window, control=None, dx=None, dy=None):
        """Centre (or dx, dy inside) of a control, or of a client point, in X coordinates."""
        x, y = window["client"][0], window["client"][1]
        if control is not None:
            cx, cy, cw, ch = control["rect"]
            x += cx + (cw // 2 if dx is None else dx)
            y += cy + (ch // 2 if dy is None else dy)
        else:
            x += dx
            y += dy
        return x + self.desktop_origin[0], y + self.desktop_origin[1]

    def xdo(self, *argv):
        self.run(["xdotool"] + list(argv), 15, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def click(self, point):
        self.xdo("mousemove", "--sync", str(point[0]), str(point[1]))
        time.sleep(0.15)
        self.xdo("click", "1")
        time.sleep(0.3)

    def replace_text(self, point, text):
        """Clicks into a one-line edit box, empties it and types text."""
        self.click(point)
        self.xdo("key", "--delay", "40", "End", "shift+Home", "BackSpace")
        if text:
            self.xdo("type", "--delay", "40", text)
        time.sleep(0.2)

    def screenshot(self, name, crop=None):
        path = os.path.join(self.args.screenshots, name)
        argv = ["import", "-display", self.display, "-window", "root"]
        if crop:
            x, y, w, h = crop
            argv += ["-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage"]
        argv += ["-strip", "-define", "png:compression-level=9", path]
        ok = self.run(argv, 20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        return ok and os.path.exists(path), path

    def find_desktop_origin(self):
        out = self.run(["xwininfo", "-root", "-tree"], 10, capture_output=True, text=True).stdout
        m = re.search(r'"%s - Wine desktop".*?\s(\d+)x(\d+)([+-]\d+)([+-]\d+)' % re.escape(DESKTOP), out)
        return (int(m.group(3)), int(m.group(4))) if m else None


def poll(fn, seconds, interval=0.3):
    """fn's first truthy result within seconds, else its last result."""
    deadline = time.time() + seconds
    while True:
        value = fn()
        if value or time.time() >= deadline:
            return value
        time.sleep(interval)


def read_settings(build):
    """The service host and demo account that the build was configured with."""
    settings = {"BWL_SERVICE_HOST": "localhost", "BWL_DEMO_SCREEN_NAME": "QDXAyvmqc58",
                "BWL_DEMO_PASSWORD": "lantern58"}
    for cache in (os.path.join(build, "x64", "CMakeCache.txt"), os.path.join(build, "CMakeCache.txt")):
        if os.path.exists(cache):
            with open(cache, encoding="latin-1") as f:
                for line in f:
                    m = re.match(r"(BWL_[A-Z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
                    if m and m.group(1) in settings:
                        settings[m.group(1)] = m.group(2)
            break
    return settings


def text_of(window, control_id):
    c = window.get("by_id", {}).get(control_id) if window else None
    return c["text"] if c else None


def log_lines(window):
    text = text_of(window, IDC_IM_LOG)
    return text.split("\r\n") if text is not None else []


def scenario(r):
    settings = read_settings(r.args.build)
    host = settings["BWL_SERVICE_HOST"]
    demo_name, demo_password = settings["BWL_DEMO_SCREEN_NAME"], settings["BWL_DEMO_PASSWORD"]
    exe = r.args.exe or os.path.join(r.args.build, "x64", "Brightwaveline.exe")
    r.require("the program exists: %s" % exe, os.path.isfile(exe))

    # --- the stage
    selftest = r.run([sys.executable, os.path.join(HERE, "test_oscar_server.py")], SELFTEST_SECONDS,
                     capture_output=True, text=True)
    r.require("the local OSCAR service passes its own protocol tests", selftest.returncode == 0,
              selftest.stderr[-2000:])
    started = r.start_server({USER: PASSWORD, demo_name: demo_password})
    r.require("local OSCAR service listens on 127.0.0.1:5190", started is True, started)
    server = r.server
    r.require("virtual display starts", r.start_display())
    ok, errors = r.build_probe()
    r.require("window probe compiles", ok, errors)
    r.require("Wine prefix is ready", r.prepare_prefix())
    r.spawn([WINE, "explorer", "/desktop=%s,%dx%d" % ((DESKTOP,) + SCREEN), exe], "program.log")

    windows = poll(lambda: (lambda w: w if MAIN_CLASS in w and SIGNON_CLASS in w
                            and w[SIGNON_CLASS]["visible"] and len(w[MAIN_CLASS]["controls"]) >= 18 else None)(r.probe()),
                   WINDOWS_SECONDS, 1.0)
    r.require("the program opens its main window and the Sign-On window", windows)
    r.desktop_origin = r.find_desktop_origin() or (0, 0)
    main, signon = windows[MAIN_CLASS], windows[SIGNON_CLASS]

    # --- at start
    r.check("Sign-On window: title, place and size, in front",
            (signon["title"], signon["frame"], signon["active"])
            == ("Sign On -- Brightwaveline 5.0", [140, 120, 355, 298], 1),
            (signon["title"], signon["frame"], signon["active"]))
    form = [text_of(signon, i) for i in (IDC_SIGNON_NAME, IDC_SIGNON_PASSWORD, IDC_SIGNON_SERVER, IDC_SIGNON_STATUS)]
    modem = signon["by_id"].get(IDC_SIGNON_MODEM, {}).get("check")
    r.check("Sign-On form is pre-filled with the demo account and the modem box checked",
            form == [demo_name, demo_password, host, "Demo: %s / %s" % (demo_name, demo_password)] and modem == 1,
            (form, modem))
    status = [c["text"] for c in main["controls"] if c["id"] == 0 and c["class"].lower() == "static"]
    r.check("main window: title, greeting lines and Ready status line",
            main["title"] == "Brightwaveline 5.0 (%s)" % host
            and log_lines(main)[:2] == ["Welcome to Brightwaveline 5.0 Native Desktop (%s)!" % host,
                                        "Real binary OSCAR (:5190/:5191) -- Click any online buddy or IM %s." % BOT]
            and " Ready -- Brightwaveline 5.0 (%s)" % host in status,
            (main["title"], log_lines(main)[:2], status))
    time.sleep(1.0)  # let both windows finish painting
    visible = [w["frame"] for w in (main, signon) if w["visible"]]
    right = max(f[0] + f[2] for f in visible)
    bottom = max(f[1] + f[3] for f in visible)
    ok, path = r.screenshot("signon.png", (0, 0, min(right, SCREEN[0]), min(bottom, SCREEN[1])))
    r.check("screenshot of the Sign-On window in front of the main window", ok, path)

    # --- the user signs on
    r.replace_text(r.screen_point(signon, signon["by_id"][IDC_SIGNON_NAME]), USER)
    r.replace_text(r.screen_point(signon, signon["by_id"][IDC_SIGNON_PASSWORD]), PASSWORD)
    r.replace_text(r.screen_point(signon, signon["by_id"][IDC_SIGNON_SERVER]), "127.0.0.1")
    typed = [text_of(r.probe().get(SIGNON_CLASS), i) for i in (IDC_SIGNON_NAME, IDC_SIGNON_PASSWORD, IDC_SIGNON_SERVER)]
    r.check("typing fills the form", typed == [USER, PASSWORD, "127.0.0.1"], typed)
    mark = len(server.events)
    r.click(r.screen_point(signon, signon["by_id"][IDC_SIGNON_GO]))

    login = server.wait_for("login", SERVER_SECONDS, start=mark)
    if login is None:
        refused = server.wait_for("login_refused", 0, start=mark)
        r.require("SIGN ON logs in to the authorization server", False,
                  refused and (refused["screen_name"], refused["password"]))
    expected_login = (1, 1, 1, [1, 2, 3], USER, PASSWORD, CLIENT_ID)
    got_login = (login["channel"], login["seq"], login["version"], login["tlv_types"], login["screen_name"],
                 login["password"], login["client_id"])
    r.check("login frame: channel 1, sequence 1, version 1, TLVs 1/2/3 with the typed name, "
            "the roasted password and the client id", got_login == expected_login, got_login)
    r.require("BOS connection presents the cookie", server.wait_for("signed_on", SERVER_SECONDS, start=mark))
    snacs = [e for e in server.events[mark:] if e["kind"] in ("cookie", "snac")]
    got = [(e["seq"], e.get("family"), e.get("subtype"), e.get("flags"), e.get("request_id"), len(e.get("data", b"")))
           for e in snacs[:3]]
    want = [(2, None, None, None, None, 0), (3, 0x13, 4, 0, 10, 0), (4, 1, 2, 0, 11, 0)]
    r.check("after the cookie (sequence 2): list request 0x13/4 id 10, then client ready 1/2 id 11, "
            "sequences 3 and 4", got == want, got)

    def signed_on_ui():
        w = r.probe()
        m = w.get(MAIN_CLASS)
        if m and m["title"] == "Brightwaveline 5.0 -- Welcome, %s!" % USER and not w.get(SIGNON_CLASS, {}).get("visible") \
                and "*** Signed on to Brightwaveline! Welcome! ***" in log_lines(m):
            return w
        return None

    windows = poll(signed_on_ui, UI_SECONDS)
    main = (windows or r.probe()).get(MAIN_CLASS, {})
    status = [c["text"] for c in main.get("controls", []) if c["id"] == 0]
    r.require("signed on: Welcome title, Sign-On window hidden, greeting in the log",
              windows, (main.get("title"), log_lines(main)[-3:]))
    r.check("status line shows the connection",
            " Connected as %s @ %s (OSCAR :5190/:5191)" % (USER, host) in status, status)

    # --- the user types at once, without a click: the IM input box has the focus
    r.check("after sign-on the main window is active with the keyboard focus in the IM input box",
            (main.get("active"), main.get("focus_id")) == (1, IDC_IM_INPUT),
            (main.get("active"), main.get("focus_id"), main.get("focus_class")))
    im, main = type_and_send(r, server, AT_ONCE)
    r.check("typing right after sign-on, without a click, and Enter send the text to %s" % BOT,
            im and (im["recipient"], im["text"]) == (BOT, AT_ONCE), im and (im["recipient"], im["text"]))
    echo = "%s -> %s: %s" % (USER, BOT, AT_ONCE)
    r.check("that message is echoed to the log and the input box emptied",
            echo in log_lines(main) and text_of(main, IDC_IM_INPUT) == "",
            (log_lines(main)[-3:], text_of(main, IDC_IM_INPUT)))

    # --- the service talks
    session = server.session(USER)
    r.require("server holds the signed-on session", session)
    session.buddy_online(BOT)
    session.buddy_online(FRIEND)
    items = poll(lambda: (lambda m: m and m["by_id"][IDC_BUDDY_LIST].get("items") == [BOT, FRIEND] and m)(
        r.probe().get(MAIN_CLASS)), UI_SECONDS)
    r.check("buddies who arrive are listed in order of arrival", items, text_of_list(r.probe().get(MAIN_CLASS)))

    session.send_im(FRIEND, INCOMING)
    session.mail_notice(1)
    mail_line = "*** POSTCHIME! (1 new message(s) in your @%s inbox) ***" % host
    main = poll(lambda: (lambda m: m if m and mail_line in log_lines(m) else None)(r.probe().get(MAIN_CLASS)),
                UI_SECONDS) or r.probe().get(MAIN_CLASS, {})
    lines = log_lines(main)
    r.check("incoming message is logged as sender: text", "%s: %s" % (FRIEND, INCOMING) in lines, lines[-4:])
    r.check("the sender becomes the IM partner",
            text_of(main, IDC_IM_TARGET) == "Instant Message with: %s (OSCAR Live -- %s)" % (FRIEND, host),
            text_of(main, IDC_IM_TARGET))
    r.check("new mail is announced", mail_line in lines, lines[-4:])

    mark = len(server.events)
    session.keepalive()
    answer = server.wait_for("keepalive_answer", SERVER_SECONDS, start=mark)
    r.check("keep-alive is answered with an empty channel-5 frame", answer and answer["payload"] == b"", answer)

    # --- the user answers
    r.click(r.screen_point(main, main["by_id"][IDC_IM_INPUT]))
    im, main = type_and_send(r, server, REPLY)
    expected = osrv.snac(4, 6, osrv.expected_im_send(FRIEND, REPLY), request_id=200)
    r.check("Enter sends the typed text to the sender, byte for byte (SNAC 4/6, id 200)",
            im and im["payload"] == expected,
            im and "\n" + osrv.hexdump(im["payload"]) + "\n     expected\n" + osrv.hexdump(expected))
    echo = "%s -> %s: %s" % (USER, FRIEND, REPLY)
    r.check("the message is echoed to the log and the input box emptied",
            echo in log_lines(main) and text_of(main, IDC_IM_INPUT) == "",
            (log_lines(main)[-3:], text_of(main, IDC_IM_INPUT)))
    session.send_im(FRIEND, FRIEND_ANSWER)

    # +Add: the name goes to the server; the list shows it once the server says it is online
    mark = len(server.events)
    r.replace_text(r.screen_point(main, main["by_id"][IDC_BUDDY_NAME]), NEW_BUDDY)
    r.click(r.screen_point(main, main["by_id"][IDC_BUDDY_ADD]))
    add = server.wait_for("add_buddy", SERVER_SECONDS, start=mark)
    expected = osrv.snac(3, 4, bytes([len(NEW_BUDDY)]) + NEW_BUDDY.encode(), request_id=201)
    r.check("+Add sends the name (SNAC 3/4, id 201)", add and add["payload"] == expected,
            add and osrv.hexdump(add["payload"]))
    session.buddy_online(NEW_BUDDY)
    main = poll(lambda: (lambda m: m if m and m["by_id"][IDC_BUDDY_LIST].get("items") == [BOT, FRIEND, NEW_BUDDY]
                         and "%s: %s" % (FRIEND, FRIEND_ANSWER) in log_lines(m) else None)(r.probe().get(MAIN_CLASS)),
                UI_SECONDS) or r.probe().get(MAIN_CLASS, {})
    r.check("the added buddy is listed when the server reports it online, the add box is empty",
            text_of_list(main) == [BOT, FRIEND, NEW_BUDDY] and text_of(main, IDC_BUDDY_NAME) == "",
            (text_of_list(main), text_of(main, IDC_BUDDY_NAME)))

    # The conversation as the user sees it, list selection gone.
    time.sleep(0.8)
    frame = main["frame"]
    ok, path = r.screenshot("main-window.png", (max(frame[0], 0), max(frame[1], 0), frame[2], frame[3]))
    r.check("screenshot of the main window with a conversation under way", ok, path)

    frames = [e["seq"] for e in server.events if e["kind"] in ("login", "cookie", "snac", "keepalive_answer")]
    r.check("every frame the program sent carries the next sequence number", frames == list(range(1, len(frames) + 1)),
            frames)

    # --- Sign Off
    mark = len(server.events)
    r.click(r.screen_point(main, main["by_id"][IDC_BTN_SIGN_OFF]))
    closed = server.wait_for("bos_closed", SERVER_SECONDS, start=mark)
    r.check("Sign Off ends the connection", closed and closed["screen_name"] == USER)

    def signed_off_ui():
        w = r.probe()
        m = w.get(MAIN_CLASS)
        if m and "*** Signed off from Brightwaveline. Goodbye! ***" in log_lines(m) and w.get(SIGNON_CLASS, {}).get("visible"):
            return w
        return None

    windows = poll(signed_off_ui, UI_SECONDS) or r.probe()
    main = windows.get(MAIN_CLASS, {})
    status = [c["text"] for c in main.get("controls", []) if c["id"] == 0]
    r.check("signed off: goodbye line, empty buddy list, status line, Sign-On window back, title kept",
            "*** Signed off from Brightwaveline. Goodbye! ***" in log_lines(main) and text_of_list(main) == []
            and " Signed Off -- %s" % host in status and windows.get(SIGNON_CLASS, {}).get("visible") == 1
            and main.get("title") == "Brightwaveline 5.0 -- Welcome, %s!" % USER,
            (log_lines(main)[-2:], text_of_list(main), status, main.get("title")))

    # --- and the program ends when its main window is closed
    r.probe("close")
    gone = poll(lambda: MAIN_CLASS not in r.probe(), UI_SECONDS, 0.5)
    r.check("closing the main window ends the program", gone)


def type_and_send(r, server, text):
    """Types text and Enter wherever the keyboard focus is. Returns the
    instant message the server then received (None when none came) and the
    main window as the probe sees it once the IM input box is empty."""
    mark = len(server.events)
    r.xdo("type", "--delay", "40", text)
    time.sleep(0.2)
    r.xdo("key", "Return")
    im = server.wait_for("im", SERVER_SECONDS, start=mark)
    main = poll(lambda: (lambda m: m if m and text_of(m, IDC_IM_INPUT) == "" else None)(r.probe().get(MAIN_CLASS)),
                UI_SECONDS) or r.probe().get(MAIN_CLASS, {})
    return im, main


def text_of_list(window):
    c = window.get("by_id", {}).get(IDC_BUDDY_LIST) if window else None
    return c.get("items") if c else None


def main(argv=None):
    parser = argparse.ArgumentParser(description="End-to-end test of the program under Wine.")
    parser.add_argument("build", nargs="?", default="/work/main/build",
                        help="build directory holding x64/Brightwaveline.exe (default %(default)s)")
    parser.add_argument("--screenshots", metavar="DIR", help="where signon.png and main-window.png go "
                        "(default: the output directory)")
    parser.add_argument("--out", metavar="DIR", help="logs and screenshots (default BUILD/e2e)")
    parser.add_argument("--display", type=int, help="X display number for Xvfb (default: a free one)")
    parser.add_argument("--exe", help="the program to run (default BUILD/x64/Brightwaveline.exe; "
                        "BUILD/Brightwaveline.exe is the shipped 32-bit one)")
    args = parser.parse_args(argv)
    args.build = os.path.abspath(args.build)
    args.exe = args.exe and os.path.abspath(args.exe)
    args.out = os.path.abspath(args.out or os.path.join(args.build, "e2e"))
    args.screenshots = os.path.abspath(args.screenshots or args.out)
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.screenshots, exist_ok=True)

    r = Run(args)

    def watchdog():
        r.check("the run ends within %d s" % TOTAL_SECONDS, False)
        r.save_dump("windows-at-timeout.json")
        failed = r.summary()
        r.cleanup()
        os._exit(1 if failed else 0)

    timer = threading.Timer(TOTAL_SECONDS, watchdog)
    timer.daemon = True
    timer.start()
    try:
        scenario(r)
    except Abort:
        r.save_dump("windows-at-failure.json")
    except (OSError, subprocess.SubprocessError, KeyError, TypeError) as exc:
        r.check("the run completes without an error in the test itself", False, "%s: %s" % (type(exc).__name__, exc))
        r.save_dump("windows-at-failure.json")
    finally:
        timer.cancel()
        r.cleanup()
    return 1 if r.summary() else 0


if __name__ == "__main__":
    sys.exit(main())
