"""Passwords kept off command lines and out of reach, against the real process: the
store's password only in libpq's password file, the cluster's Redis password only in
a file of its own (and never in the log or the store), a node recording in the store
that a cluster serves it so that an account command without --cluster refuses, and a
user who cannot read the packaged settings file told so."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import service_support as s  # noqa: E402

ROLE, ROLE_PASSWORD = "bwl_secret", "pg pass with spaces & symbols"
REDIS_PASSWORD = "redis secret 42"


def postgres_missing():
    if not os.path.exists(os.path.join(s.PostgresServer.BIN, "initdb")):
        return "PostgreSQL 15's server programs are not installed (tools/setup.sh installs them)"
    return None


class PasswordFiles(unittest.TestCase):
    """One PostgreSQL server of the test's own, whose role for the service signs on
    with a password (scram-sha-256) that only a password file holds."""

    @classmethod
    def setUpClass(cls):
        missing = postgres_missing()
        if missing:
            raise unittest.SkipTest(missing)
        cls.pg = s.PostgresServer()
        try:
            s.psql(cls.pg.url, "CREATE ROLE %s LOGIN PASSWORD '%s'" % (ROLE, ROLE_PASSWORD))
            hba = os.path.join(cls.pg.dir, "data", "pg_hba.conf")
            with open(hba) as f:
                rest = f.read()
            # First match wins: this role must give its password, everyone else is trusted.
            with open(hba, "w") as f:
                f.write("host all %s 127.0.0.1/32 scram-sha-256\n%s" % (ROLE, rest))
            cls.pg._run("pg_ctl", "-D", cls.pg.dir + "/data", "reload")
            time.sleep(0.5)
        except BaseException:
            cls.pg.cleanup()
            raise
        cls.databases = 0

    @classmethod
    def tearDownClass(cls):
        cls.pg.cleanup()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="bwl-secrets-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.pgpass = os.path.join(self.dir, "pgpass")
        with open(self.pgpass, "w") as f:
            f.write("127.0.0.1:%d:*:%s:%s\n" % (self.pg.port, ROLE, ROLE_PASSWORD))
        os.chmod(self.pgpass, 0o600)  # libpq ignores a password file others can read
        self.env = {**os.environ, "PGPASSFILE": self.pgpass}
        # A database of each test's own, which the role owns; the URL holds no password.
        type(self).databases += 1
        self.database = "%s_%d" % (ROLE, self.databases)
        s.psql(self.pg.url, "CREATE DATABASE %s OWNER %s TEMPLATE template0 ENCODING 'UTF8'" % (self.database, ROLE))
        self.store = "postgresql://%s@127.0.0.1:%d/%s" % (ROLE, self.pg.port, self.database)

    def command(self, *args, stdin="", env=None, data=None):
        return subprocess.run([s.SERVICE, *args, "--config", "", "--data", data or self.data()],
                              input=stdin, capture_output=True, text=True, timeout=60, env=env or self.env)

    def data(self):
        path = os.path.join(self.dir, "data")
        os.makedirs(path, exist_ok=True)
        return path

    def test_the_store_password_comes_from_the_password_file_alone(self):
        # Without the file the role is refused: the password is needed, and the URL has none.
        without = {k: v for k, v in os.environ.items() if k != "PGPASSFILE"}
        without["PGPASSFILE"] = os.path.join(self.dir, "absent")
        r = self.command("account", "add", "Sunny Harbor", "--store", self.store, stdin="pw\n", env=without)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("password", r.stderr)
        r = self.command("account", "add", "Sunny Harbor", "--store", self.store, stdin="sunny pw\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        service = s.Service(data=self.data(), store=self.store, env={"PGPASSFILE": self.pgpass})
        self.addCleanup(service.cleanup)
        client = service.client("Sunny Harbor", "sunny pw")
        client.close()
        self.assertNotIn(ROLE_PASSWORD, service.log())
        with open("/proc/%d/cmdline" % service.proc.pid, "rb") as f:
            self.assertNotIn(ROLE_PASSWORD.encode(), f.read())

    @unittest.skipUnless(shutil.which(s.REDIS_SERVER), "redis-server is not installed (tools/setup.sh installs it)")
    def test_a_node_reads_the_redis_password_from_a_file_and_the_store_tells_account_commands_of_the_cluster(self):
        redis_dir = os.path.join(self.dir, "redis")
        os.mkdir(redis_dir)
        redis_port = s.free_port()
        conf = os.path.join(redis_dir, "redis.conf")
        with open(conf, "w") as f:
            f.write('bind 127.0.0.1\nport %d\nsave ""\nappendonly no\ndir %s\nrequirepass "%s"\n'
                    % (redis_port, redis_dir, REDIS_PASSWORD))
        redis = subprocess.Popen([s.REDIS_SERVER, conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (redis.terminate(), redis.wait(10)))
        redis_url = "redis://127.0.0.1:%d" % redis_port
        deadline = time.monotonic() + 10
        while True:
            try:
                if s.redis_command(redis_url, "PING", timeout=1).startswith("-NOAUTH"):
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "redis-server did not start")
            time.sleep(0.05)
        password_file = os.path.join(self.dir, "redis-password")
        with open(password_file, "w") as f:
            f.write(REDIS_PASSWORD + "\n")
        os.chmod(password_file, 0o600)
        cluster = ["--cluster", redis_url, "--cluster-password-file", password_file]

        for name in ("Sunny Harbor", "Maple Rider"):
            r = self.command("account", "add", name, "--store", self.store, stdin="pw\n")
            self.assertEqual(r.returncode, 0, r.stderr)
        service = s.Service(data=self.data(), store=self.store, env={"PGPASSFILE": self.pgpass},
                            extra_args=[*cluster, "--node", "solo"])
        self.addCleanup(service.cleanup)
        deadline = time.monotonic() + 15
        while "joined the cluster as solo" not in service.log():
            self.assertLess(time.monotonic(), deadline, service.log())
            time.sleep(0.05)
        sunny = service.client("Sunny Harbor", "pw")
        self.addCleanup(sunny.close)
        # The store says which Redis, never with what password; nor does the log.
        rows = s.psql(s.with_database(self.pg.url, self.database), "SELECT key, value FROM settings")
        self.assertIn("cluster-redis|" + redis_url, rows)
        self.assertNotIn(REDIS_PASSWORD, rows + service.log())

        # Without the cluster the command would reach no node: it refuses, changing nothing.
        r = self.command("account", "suspend", "Sunny Harbor", "--store", self.store)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("give --cluster", r.stderr)
        r = self.command("account", "list", "--store", self.store)
        self.assertNotIn("Sunny Harbor  (suspended)", r.stdout)
        sunny.send_im("Maple Rider", "still here")
        sunny.sync()

        # A password given twice, or a file that is not there, stops the command.
        r = self.command("account", "suspend", "Sunny Harbor", "--store", self.store,
                         "--cluster", "redis://:%s@127.0.0.1:%d" % ("x", redis_port),
                         "--cluster-password-file", password_file)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("given twice", r.stderr)
        r = self.command("account", "suspend", "Sunny Harbor", "--store", self.store,
                         "--cluster", redis_url, "--cluster-password-file", os.path.join(self.dir, "absent"))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("cannot read the password file", r.stderr)

        r = self.command("account", "suspend", "Sunny Harbor", "--store", self.store, *cluster)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("on every node of the cluster", r.stdout)
        self.assertTrue(sunny.bos.closed_within(10), "the suspended member's session did not end")

        # A service of one on the store after the cluster: the commands need no cluster again.
        service.stop()
        single = s.Service(data=self.data(), store=self.store, env={"PGPASSFILE": self.pgpass})
        self.addCleanup(single.cleanup)
        r = self.command("account", "passwd", "Maple Rider", "--store", self.store, stdin="pw2\n")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("ended Maple Rider's sessions on the running service", r.stdout)


class UnreadableSettings(unittest.TestCase):
    """The packaged settings file, root:bwl-service 0640, run by a user outside the
    group. The file is made in a mount namespace of the test's own, over /etc, so that
    nothing on this machine changes."""

    def test_a_user_who_cannot_read_the_default_settings_is_told_so_and_stops(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: a mount namespace and another user")
        work = tempfile.mkdtemp(prefix="bwl-unreadable-")
        self.addCleanup(shutil.rmtree, work, True)
        os.chmod(work, 0o755)
        data = os.path.join(work, "data")
        os.mkdir(data)
        shutil.chown(data, "nobody")
        script = """
set -e
mkdir -p {w}/upper {w}/work
mount -t overlay overlay -o lowerdir=/etc,upperdir={w}/upper,workdir={w}/work /etc
mkdir -p /etc/bwl-service
printf '[serve]\\ndata = {d}\\n' >/etc/bwl-service/bwl-service.conf
chown root:root /etc/bwl-service/bwl-service.conf
chmod 0640 /etc/bwl-service/bwl-service.conf
status=0
runuser -u nobody -- {svc} account list --data {d} >{w}/default.out 2>&1 || status=$?
echo $status >{w}/default.status
runuser -u nobody -- {svc} account list --config '' --data {d} >{w}/none.out 2>&1
""".format(w=work, d=data, svc=s.SERVICE)
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0 and "overlay" in r.stderr + r.stdout:
            self.skipTest("no overlay mount here: " + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(work, "default.status")) as f:
            self.assertEqual(f.read().strip(), "1")
        with open(os.path.join(work, "default.out")) as f:
            said = f.read()
        self.assertIn("bwl-service: /etc/bwl-service/bwl-service.conf: cannot read it: Permission denied", said)
        self.assertIn("--config", said)
        self.assertNotIn("WittyCompass", said)
        with open(os.path.join(work, "none.out")) as f:
            self.assertIn("WittyCompass", f.read())


if __name__ == "__main__":
    unittest.main()
