#!/usr/bin/env python3
"""Signs on to an installed bwl-service as its users do, for tools/package_test.sh.

    tools/package_signon.py AUTH_PORT NAME PASSWORD

Signs on with NAME on 127.0.0.1:AUTH_PORT, follows the service to BOS, asks
WittyCompass for the weather and waits for its answer (which goes through the
store and the bot), then checks that a wrong password is refused. One line
per check; exit status 0 when every check passed.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "service"))
from service_support import Client, authorize  # noqa: E402

BOT = "WittyCompass"


def main(argv):
    port, name, password = int(argv[1]), argv[2], argv[3]
    failed = 0

    def check(what, ok, detail=""):
        nonlocal failed
        print("%s %s%s" % ("PASS" if ok else "FAIL", what, "" if ok else ": %s" % (detail,)), flush=True)
        failed += 0 if ok else 1

    try:
        client = Client("127.0.0.1", port, name, password)
    except (AssertionError, OSError) as exc:
        check("%s signs on" % name, False, exc)
        return 1
    try:
        check("%s signs on and reaches BOS" % name, client.name.lower().replace(" ", "") ==
              name.lower().replace(" ", ""), client.name)
        client.send_im(BOT, "weather Lisbon")
        try:
            client.wait_for(lambda e: e[0] == "im" and e[1] == BOT, timeout=10)
            check("%s answers an instant message" % BOT, "Lisbon" in client.last[2], client.last)
        except (AssertionError, OSError) as exc:
            check("%s answers an instant message" % BOT, False, exc)
    finally:
        client.close()

    reply, _ = authorize("127.0.0.1", port, name, password + "x")
    check("a wrong password is refused", 8 in reply and 6 not in reply, reply)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
