#!/usr/bin/env python3
"""The run command's first minute, on a virtual display: what a new user does.

Starts the program in a Wine desktop on $DISPLAY with "screenname=WittyCompass"
on its command line, presses SIGN ON (the form comes pre-filled with the demo
account), waits until it is signed on, types "weather Lisbon" and Enter in the
IM input box, waits for the bot's answer and saves a screenshot of the main
window. The service must already listen on 5190 (run.sh starts it).

    tools/run_headless.py BUILD_DIR SCREENSHOT

Exit status 0 when the bot answered; the screenshot is saved in every case
that got as far as the main window.
"""

import argparse
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2e_test as e2e  # noqa: E402
from e2e_test import (IDC_IM_INPUT, IDC_SIGNON_GO, MAIN_CLASS, SIGNON_CLASS, log_lines, poll)  # noqa: E402

BOT = "WittyCompass"
QUESTION = "weather Lisbon"
WINDOWS_SECONDS = 60
SIGNON_SECONDS = 20
ANSWER_SECONDS = 15


def say(text):
    print("run: " + text, flush=True)


def drive(r, exe, screenshot):
    r.display = os.environ["DISPLAY"]
    ok, errors = r.build_probe()
    if not ok:
        say("the window probe does not compile: " + errors)
        return False
    e2e.DESKTOP = "bwl"
    r.spawn([e2e.WINE, "explorer", "/desktop=bwl,%dx%d" % e2e.SCREEN, exe, "screenname=" + BOT], "program.log")
    windows = poll(lambda: (lambda w: w if w.get(SIGNON_CLASS, {}).get("visible") and MAIN_CLASS in w
                            and len(w[MAIN_CLASS]["controls"]) >= 18 else None)(r.probe()), WINDOWS_SECONDS, 1.0)
    if not windows:
        say("the program's windows did not appear")
        return False
    r.desktop_origin = r.find_desktop_origin() or (0, 0)
    signon = windows[SIGNON_CLASS]
    r.click(r.screen_point(signon, signon["by_id"][IDC_SIGNON_GO]))
    say("pressed SIGN ON with the demo account")

    def signed_on():
        w = r.probe()
        m = w.get(MAIN_CLASS)
        return m if m and not w.get(SIGNON_CLASS, {}).get("visible") and m["title"].startswith(
            "Brightwaveline 5.0 -- Welcome, ") else None

    main = poll(signed_on, SIGNON_SECONDS)
    if not main:
        w = r.probe()
        say("sign-on did not succeed: %s" % (e2e.text_of(w.get(SIGNON_CLASS), e2e.IDC_SIGNON_STATUS),))
        r.screenshot(screenshot)
        return False
    say("signed on: %s" % main["title"])

    r.click(r.screen_point(main, main["by_id"][IDC_IM_INPUT]))
    r.xdo("type", "--delay", "40", QUESTION)
    time.sleep(0.2)
    r.xdo("key", "Return")
    say("asked %s: %s" % (BOT, QUESTION))
    answered = poll(lambda: (lambda m: m if m and any(line.startswith(BOT + ": ") for line in log_lines(m))
                             else None)(r.probe().get(MAIN_CLASS)), ANSWER_SECONDS)
    time.sleep(0.8)  # let the window finish painting
    main = answered or r.probe().get(MAIN_CLASS, main)
    frame = main["frame"]
    r.screenshot(screenshot, (max(frame[0], 0), max(frame[1], 0), frame[2], frame[3]))
    if not answered:
        say("%s did not answer" % BOT)
        return False
    say([line for line in log_lines(answered) if line.startswith(BOT + ": ")][-1])
    return True


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", help="build directory holding x64/Brightwaveline.exe")
    parser.add_argument("screenshot", help="where the screenshot goes (a PNG file)")
    args = parser.parse_args(argv)
    if not os.environ.get("DISPLAY"):
        say("no DISPLAY to run on")
        return 2
    build = os.path.abspath(args.build)
    shot = os.path.abspath(args.screenshot)
    run_args = argparse.Namespace(build=build, display=None, out=os.path.join(build, "run"),
                                  screenshots=os.path.dirname(shot))
    os.makedirs(run_args.out, exist_ok=True)
    r = e2e.Run(run_args)
    try:
        ok = drive(r, os.path.join(build, "x64", "Brightwaveline.exe"), os.path.basename(shot))
    finally:
        r.cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
