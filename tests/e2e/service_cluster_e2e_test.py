#!/usr/bin/env python3
"""Two real desktop programs under Wine against bwl-service as a cluster of two nodes.

Starts two nodes, node1 on 127.0.0.1 and node2 on 127.0.0.2 (sign-on on 5190,
BOS on 5191, a free web port), sharing a fresh PostgreSQL database and a Redis
server, with two accounts made with `bwl-service account add`. Two copies of
the program stand side by side, each in a Wine desktop of its own, and both
are given node1's address, 127.0.0.1 (.1 of BWL_TEST_CLUSTER_NET's network
when that is set, as for the scripted cluster tests). Then, with clicks and
keys only:

  - A signs on and is served by node1; B signs on through node1 too and is
    sent on to node2, the node with fewer members;
  - A adds B and sees B arrive; B adds A and sees A arrive;
  - A picks B in the buddy list and writes; B answers; each message is in both
    logs, and the sender becomes the IM partner on the other side;
  - B signs off and departs from A's list.

Screenshots go to BUILD/e2e-service-cluster-*.png.

    tests/e2e/service_cluster_e2e_test.py [BUILD_DIR] [--out DIR]

Needs BWL_TEST_STORE (a PostgreSQL server's URL, as tools/pg.sh starts one),
and BWL_TEST_REDIS or redis-server; without them, or with a bwl-service that
has no cluster mode, it says why and exits 0. Needs ports 5190 and 5191 on
127.0.0.1 and 127.0.0.2 (waits a little for them), and what
service_e2e_test.py needs. The last line is "service cluster e2e: N passed,
M failed"; exit status 0 when nothing failed.
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "service"))
import e2e_test as e2e  # noqa: E402
import service_e2e_test as one  # noqa: E402
from e2e_test import (IDC_BUDDY_ADD, IDC_BUDDY_LIST, IDC_BUDDY_NAME, IDC_IM_TARGET, MAIN_CLASS,  # noqa: E402
                      SIGNON_CLASS, log_lines, poll, text_of, text_of_list)

A, B = one.A, one.B
A_TO_B = "Hello Maple, which node are you on?"
B_TO_A = "The second one -- and we talk all the same."


class Nodes:
    """The cluster, stopped with the rest of the run."""

    def __init__(self, support):
        self.support = support
        self.cluster = None

    def start(self):
        self.cluster = self.support.Cluster("e2e", accounts=(A, B), nodes=2)

    def log(self, number):
        return self.cluster.node(number).log() if self.cluster else ""

    def stop(self):
        if self.cluster:
            self.cluster.cleanup()
            self.cluster = None


def scenario(r, nodes):
    host = e2e.read_settings(r.args.build)["BWL_SERVICE_HOST"]
    exe = os.path.join(r.args.build, "x64", "Brightwaveline.exe")
    r.require("the x64 program exists: %s" % exe, os.path.isfile(exe))
    try:
        nodes.start()
        started = None
    except (AssertionError, OSError) as exc:
        started = str(exc)[-800:]
    r.require("two nodes join the cluster on 127.0.0.1 and 127.0.0.2", started is None, started)

    r.require("virtual display starts", r.start_display())
    ok, errors = r.build_probe()
    r.require("window probe compiles", ok, errors)
    r.require("Wine prefix is ready", r.prepare_prefix())
    da, db = one.Desk(r, "bwl-cl-a", 0), one.Desk(r, "bwl-cl-b", one.DESK_B_X)
    da.start(exe)
    db.start(exe)
    for desk in (da, db):
        ready = poll(lambda: (lambda w: w if MAIN_CLASS in w and w.get(SIGNON_CLASS, {}).get("visible")
                              and len(w[MAIN_CLASS]["controls"]) >= 18 else None)(desk.probe()),
                     one.WINDOWS_SECONDS, 1.0)
        r.require("program %s opens its main window and the Sign-On window" % desk.name, ready)
        r.require("desktop %s stands at x %d" % (desk.name, desk.x), desk.move_to_place(), desk.origin)

    # --- both give node1's address; the cluster sends the second to node2
    server = nodes.cluster.node(1).host
    main_a = one.sign_on(r, da, A, server=server)
    r.check("A is served by node1", "sign-on %s from" % A[0] in nodes.log(1), nodes.log(1)[-600:])
    main_b = one.sign_on(r, db, B, server=server)
    served = poll(lambda: "sign-on %s from" % B[0] in nodes.log(2), 5)
    r.check("B, signing on through the same address, is sent on to node2", served, nodes.log(2)[-600:])
    ok, path = r.screenshot("e2e-service-cluster-signed-on.png")
    r.check("screenshot: both signed on, to two nodes", ok, path)

    # --- each adds the other across the nodes
    da.fill(main_a, IDC_BUDDY_NAME, one.B_TYPED)
    da.click(main_a, IDC_BUDDY_ADD)
    main_a = da.wait_main(lambda m: text_of_list(m) == [B[0]])
    r.check("A adds %r and sees %r on node2 arrive" % (one.B_TYPED, B[0]),
            text_of_list(main_a) == [B[0]], text_of_list(main_a))
    db.fill(main_b, IDC_BUDDY_NAME, A[0])
    db.click(main_b, IDC_BUDDY_ADD)
    main_b = db.wait_main(lambda m: text_of_list(m) == [A[0]])
    r.check("B adds A and sees A on node1 arrive", text_of_list(main_b) == [A[0]], text_of_list(main_b))

    # --- A picks B and writes; B answers
    da.click(main_a, IDC_BUDDY_LIST, dx=40, dy=8)
    main_a = da.wait_main(lambda m: text_of(m, IDC_IM_TARGET) == one.target_label(B[0], host))
    r.check("picking B in the buddy list makes B the IM partner",
            text_of(main_a, IDC_IM_TARGET) == one.target_label(B[0], host), text_of(main_a, IDC_IM_TARGET))
    da.say(A_TO_B)
    incoming = "%s: %s" % (A[0], A_TO_B)
    main_b = db.wait_main(lambda m: incoming in log_lines(m)
                          and text_of(m, IDC_IM_TARGET) == one.target_label(A[0], host))
    r.check("A's message reaches B on the other node, and A becomes B's IM partner",
            incoming in log_lines(main_b) and text_of(main_b, IDC_IM_TARGET) == one.target_label(A[0], host),
            (log_lines(main_b)[-3:], text_of(main_b, IDC_IM_TARGET)))
    db.say(B_TO_A)
    incoming = "%s: %s" % (B[0], B_TO_A)
    main_a = da.wait_main(lambda m: incoming in log_lines(m))
    r.check("B's answer reaches A under B's registered name", incoming in log_lines(main_a), log_lines(main_a)[-3:])
    echo = "%s -> %s: %s" % (A[0], B[0], A_TO_B)
    r.check("A's log holds both sides", echo in log_lines(main_a), log_lines(main_a)[-3:])
    time.sleep(0.8)  # let both windows finish painting
    ok, path = r.screenshot("e2e-service-cluster-chat.png")
    r.check("screenshot: two programs on two nodes chatting", ok, path)

    # --- B signs off: A, on the other node, sees B depart
    one.sign_off(r, db, B[0])
    main_a = da.wait_main(lambda m: text_of_list(m) == [])
    r.check("B's sign-off makes B depart from A's buddy list", text_of_list(main_a) == [], text_of_list(main_a))

    for desk in (da, db):
        desk.probe("close")
    gone = poll(lambda: MAIN_CLASS not in da.probe() and MAIN_CLASS not in db.probe(), one.UI_SECONDS, 0.5)
    r.check("closing the main windows ends both programs", gone)
    logs = nodes.log(1) + nodes.log(2)
    r.check("no node logged a password", not any(pw in logs for _, pw in (A, B)))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Two desktop programs under Wine against a bwl-service cluster.")
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"),
                        help="build directory holding x64/Brightwaveline.exe and service/bwl-service "
                             "(default %(default)s)")
    parser.add_argument("--out", metavar="DIR", help="logs (default BUILD/e2e-service-cluster); screenshots go to "
                        "its parent as e2e-service-cluster-*.png")
    args = parser.parse_args(argv)
    args.build = os.path.abspath(args.build)
    os.environ["BWL_SERVICE"] = os.path.join(args.build, "service", "bwl-service")
    import service_support as support
    missing = support.cluster_missing()
    if missing:
        print("service cluster e2e: skipped: " + missing, flush=True)
        return 0
    args.out = os.path.abspath(args.out or os.path.join(args.build, "e2e-service-cluster"))
    args.screenshots = os.path.dirname(args.out)
    args.display = None
    os.makedirs(args.out, exist_ok=True)

    r = e2e.Run(args)
    nodes = Nodes(support)

    def stop():
        # Their logs are kept beside the run's before the nodes and their data go.
        for n in (1, 2):
            with open(os.path.join(args.out, "node%d.log" % n), "w") as f:
                f.write(nodes.log(n))
        nodes.stop()

    return one.run_scenario(r, "service cluster e2e", lambda: scenario(r, nodes), stop)


if __name__ == "__main__":
    sys.exit(main())
