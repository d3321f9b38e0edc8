"""The service's store on PostgreSQL as an operator meets it: a server that
cannot be reached, a second service on one database, and a data directory
moved to PostgreSQL with `store copy`. Needs the server that BWL_TEST_POSTGRES
names (tools/pg.sh starts one); what needs it is skipped without it."""

import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402

SERVER = os.environ.get("BWL_TEST_POSTGRES", "")
NO_SERVER = "BWL_TEST_POSTGRES is not set: no PostgreSQL server to test against"

ALICE = ("Alice Smith", "alice-pw")
BOB = ("Bob", "bob-pw")


def run_service(*args, stdin=""):
    return subprocess.run([s.SERVICE, *args], input=stdin, capture_output=True, text=True, timeout=60)


class Unreachable(unittest.TestCase):
    def test_an_unreachable_server_is_a_clear_error_without_the_password(self):
        data = tempfile.mkdtemp(prefix="bwl-store-")
        self.addCleanup(shutil.rmtree, data, True)
        url = "postgresql://bwl:secret@127.0.0.1:1/x"
        for args in (["serve", "--data", data, "--store", url, "--auth-port", str(s.free_port()),
                      "--bos-port", str(s.free_port()), "--http-port", "0", "--https-port", "0"],
                     ["account", "list", "--data", data, "--store", url]):
            with self.subTest(command=args[0]):
                r = run_service(*args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("postgresql://bwl@127.0.0.1:1/x", r.stderr)
                self.assertNotIn("secret", r.stdout + r.stderr)


@unittest.skipUnless(SERVER, NO_SERVER)
class OnPostgres(unittest.TestCase):
    databases = 0

    def database(self):
        """A fresh database, dropped after the services that use it have stopped."""
        OnPostgres.databases += 1
        name = "bwl_store_service_%d_%d" % (os.getpid(), OnPostgres.databases)
        url = s.create_database(SERVER, name)
        self.addCleanup(s.drop_database, SERVER, name)
        return url

    def service(self, **kwargs):
        service = s.Service(**kwargs)
        self.addCleanup(service.cleanup)
        return service

    def test_a_second_service_on_one_database_is_refused(self):
        url = self.database()
        first = self.service(store=url)
        other = tempfile.mkdtemp(prefix="bwl-store-")
        self.addCleanup(shutil.rmtree, other, True)
        r = run_service("serve", "--data", other, "--store", url, "--auth-port", str(s.free_port()),
                        "--bos-port", str(s.free_port()), "--http-port", "0", "--https-port", "0")
        self.assertEqual(r.returncode, 4, r.stdout + r.stderr)
        self.assertIn("another bwl-service is serving this database", r.stderr)
        self.assertIsNone(first.proc.poll(), "the first service goes on")
        # Account commands share the database with the service all the same.
        self.assertEqual(first.account("add", "Carol", stdin="carol-pw\n").returncode, 0)
        first.client("carol", "carol-pw").close()
        # Once the first has stopped, another may serve the database.
        self.assertEqual(first.stop(), 0)
        self.service(data=other, store=url).client("Carol", "carol-pw").close()

    def test_a_data_directory_moves_to_postgresql_with_every_field(self):
        # A data directory on SQLite, used as members use it: buddies, mail
        # with Windows-1252 bytes kept for one who is away, a profile.
        data = tempfile.mkdtemp(prefix="bwl-store-")
        self.addCleanup(shutil.rmtree, data, True)
        file = os.path.join(data, "service.db")
        old = self.service(accounts=(ALICE, BOB), data=data, store="sqlite:" + file, extra_args=("--demo",))
        alice = old.client(*ALICE)
        for buddy in ("Bob", "WittyCompass", "Zed Nobody"):
            alice.add_buddy(buddy)
        text = b"\x93curly\x94 caf\xe9 \x80 \xff"
        alice.send_im("Bob", text)
        alice.send_im("Bob", "second")
        alice.sync()
        alice.close()
        self.assertEqual(old.stop(), 0)
        with sqlite3.connect(file) as db:
            db.execute("UPDATE accounts SET profile = ? WHERE normal = 'alicesmith'", (b"I \x93like\x94 boats",))
            db.execute("UPDATE mail SET unread = 0 WHERE hex(body) = hex('second')")

        url = self.database()
        r = run_service("store", "copy", "--from", "sqlite:" + file, "--to", url)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Alice, Bob, the bot and the demo account; Alice's three buddies and
        # the demo account's bot; two mails; the demo account's setting.
        self.assertEqual(r.stdout.strip(), "copied 4 accounts, 4 buddies, 2 mails, 1 settings")

        queries = [
            ("SELECT normal, name, password_hash, hex(profile), created FROM accounts ORDER BY normal",
             "SELECT normal, name, password_hash, upper(encode(profile, 'hex')), created FROM accounts ORDER BY normal"),
            ("SELECT owner, name FROM buddies ORDER BY owner, position",
             "SELECT owner, name FROM buddies ORDER BY owner, position"),
            ("SELECT owner, sender, hex(subject), hex(body), sent, unread FROM mail ORDER BY owner, id",
             "SELECT owner, sender, upper(encode(subject, 'hex')), upper(encode(body, 'hex')), sent, "
             "CASE WHEN unread THEN 1 ELSE 0 END FROM mail ORDER BY owner, id"),
            ("SELECT key, value FROM settings ORDER BY key", "SELECT key, value FROM settings ORDER BY key"),
        ]
        with sqlite3.connect(file) as db:
            for from_sqlite, from_postgres in queries:
                with self.subTest(query=from_postgres):
                    want = ["|".join(str(v) for v in row) for row in db.execute(from_sqlite)]
                    got = s.psql(url, from_postgres).splitlines()
                    self.assertEqual(got, want)
                    self.assertTrue(want)
        self.assertIn(text.hex().upper(), s.psql(url, "SELECT upper(encode(body, 'hex')) FROM mail"))
        self.assertEqual(s.psql(url, "SELECT count(*) FROM mail WHERE unread").strip(), "1")

        # A store that now holds members takes no second copy.
        r = run_service("store", "copy", "--from", "sqlite:" + file, "--to", url)
        self.assertEqual(r.returncode, 1)
        self.assertIn("already holds", r.stderr)
        self.assertEqual(s.psql(url, "SELECT count(*) FROM mail").strip(), "2")

        # The service on PostgreSQL knows the members by their old passwords,
        # and the mail kept for Bob comes with its bytes.
        new = self.service(store=url)
        bob = new.client(*BOB)
        bob.wait_for(("mail", 1))
        bob.close()
        new.client(*ALICE).close()
