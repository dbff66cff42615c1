#!/usr/bin/python3
"""Checks the TDS test peer against real clients that were not written here: FreeTDS `tsql` and
Python `pytds`. If these clients can log in, read results of every type across many packets,
see the server's messages and errors, and cancel a slow reply, the peer speaks TDS like SQL Server
and not merely like our own client expects.

Run: peer_clients_test.py [unittest arguments], e.g. `peer_clients_test.py PytdsTests`.
"""

import datetime
import decimal
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "tds_peer.py")
PYTHON = "/usr/bin/python3"

DB_LIST_SQL = ("SELECT name FROM sys.databases WHERE state_desc = 'ONLINE' AND name NOT IN "
               "('master', 'tempdb', 'model', 'msdb') ORDER BY name;")
DATABASES = ["Accounting", "Sales [2024]", "O'Brien", "Ünïcödé ☃", "with space "]
LOGINS = {"sa": "Str0ng!Pass", "restorer": "pa;ss'word"}

_cert_dir = None


def setUpModule():
    global _cert_dir
    _cert_dir = tempfile.mkdtemp(prefix="peer-clients-cert-")


def tearDownModule():
    shutil.rmtree(_cert_dir, ignore_errors=True)


class Peer:
    """One peer process with its scenario, record and error output in a temporary folder."""

    def __init__(self, scenario):
        self.dir = tempfile.mkdtemp(prefix="peer-clients-")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        self.record_path = os.path.join(self.dir, "record.jsonl")
        self.err_path = os.path.join(self.dir, "stderr.log")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(
            [PYTHON, PEER, "--scenario", path, "--record", self.record_path,
             "--cert-dir", _cert_dir, "--watch-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            self.close()
            raise RuntimeError("peer did not start: " + self.log())
        self.port = int(line.split()[1])
        self.cert = os.path.join(_cert_dir, "pair", "cert.pem")

    def records(self):
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def statements(self):
        return [r["sql"] for r in self.records() if "sql" in r]

    def log(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# A result set with a column of every type the peer supports, and the values pytds must read.
TYPE_COLUMNS = [
    {"name": "i", "type": "int"},
    {"name": "i_nn", "type": "int", "nullable": False},
    {"name": "big", "type": "bigint"},
    {"name": "small", "type": "smallint"},
    {"name": "tiny", "type": "tinyint"},
    {"name": "b", "type": "bit"},
    {"name": "f", "type": "float"},
    {"name": "r", "type": "real"},
    {"name": "dec", "type": "decimal", "precision": 18, "scale": 4},
    {"name": "m", "type": "money"},
    {"name": "dt", "type": "datetime"},
    {"name": "dt2", "type": "datetime2", "scale": 7},
    {"name": "d", "type": "date"},
    {"name": "g", "type": "uniqueidentifier"},
    {"name": "nv", "type": "nvarchar", "length": 50},
    {"name": "v", "type": "varchar", "length": 50},
    {"name": "nvmax", "type": "nvarchar", "length": "max"},
    {"name": "vb", "type": "varbinary", "length": 20},
    {"name": "t", "type": "time", "scale": 3},
    {"name": "sdt", "type": "smalldatetime"},
    {"name": "sm", "type": "smallmoney"},
    {"name": "num", "type": "numeric", "precision": 38, "scale": 0},
    {"name": "nc", "type": "nchar", "length": 6},
    {"name": "c", "type": "char", "length": 6},
    {"name": "bin", "type": "binary", "length": 4},
    {"name": "vmax", "type": "varchar", "length": "max"},
    {"name": "vbmax", "type": "varbinary", "length": "max"},
    {"name": "f_nn", "type": "float", "nullable": False},
    {"name": "dt_nn", "type": "datetime", "nullable": False},
]


def type_row(n):
    """Row n in scenario form and in the form pytds returns; in every seventh row all the
    nullable columns are NULL."""
    if n % 7 == 6:
        values = [None] * len(TYPE_COLUMNS)
        values[1], values[-2], values[-1] = n, -1.5, "1753-01-01 00:00:00"
        expected = list(values)
        expected[-1] = datetime.datetime(1753, 1, 1)
        return values, expected
    g = uuid.UUID(int=n * 7919 + 1)
    scenario = [
        -n, n, -(2 ** 40) - n, n - 300, n % 256, n % 2 == 0, n / 8.0, n / 4.0,
        "%d.%04d" % (n, n % 10000), "%d.1234" % (-n), "2024-02-29 13:45:%02d.500" % (n % 60),
        "9999-12-31 23:59:59.9999999", "0001-01-01", str(g),
        "naïve №%d ✓" % n, "plain %d" % n, "x" * (n * 13 % 5000) + "€", "%04x" % n,
        "23:59:%02d.123" % (n % 60), "2079-06-06 23:59:00", "-214748.3648", str(10 ** 37 + n),
        "ñ%d" % (n % 10), "c%d" % (n % 10), "ab", "v" * (n % 9000), "00ff" * (n % 20),
        n * 1e300, "1753-01-01 00:00:00.003",
    ]
    expected = [
        -n, n, -(2 ** 40) - n, n - 300, n % 256, n % 2 == 0, n / 8.0, n / 4.0,
        decimal.Decimal("%d.%04d" % (n, n % 10000)), decimal.Decimal("%d.1234" % (-n)),
        datetime.datetime(2024, 2, 29, 13, 45, n % 60, 500000),
        datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
        datetime.date(1, 1, 1), g,
        "naïve №%d ✓" % n, "plain %d" % n, "x" * (n * 13 % 5000) + "€", bytes.fromhex("%04x" % n),
        datetime.time(23, 59, n % 60, 123000), datetime.datetime(2079, 6, 6, 23, 59),
        decimal.Decimal("-214748.3648"), decimal.Decimal(10 ** 37 + n),
        "ñ%d    " % (n % 10), "c%d    " % (n % 10), b"\xab\0\0\0", "v" * (n % 9000),
        bytes.fromhex("00ff" * (n % 20)), n * 1e300,
        datetime.datetime(1753, 1, 1, 0, 0, 0, 3000),  # one 1/300 s tick, as pytds shows it
    ]
    return scenario, expected


def type_scenario(rows, packet_size=512, nbc=False):
    tokens = [{"columns": TYPE_COLUMNS}]
    expected = []
    for n in range(rows):
        values, want = type_row(n)
        tokens.append({("nbcrow" if nbc and n % 2 else "row"): values})
        expected.append(tuple(want))
    return {"logins": LOGINS, "packet_size": packet_size,
            "replies": [{"match": "FROM typed", "tokens": tokens}]}, expected


try:
    import pytds
except ImportError:  # the tests below say so
    pytds = None


def close_quietly(conn):
    """pytds fails to close a TLS connection that the server has already dropped."""
    if conn is not None:
        try:
            conn.close()
        except Exception:
            pass


@unittest.skipIf(pytds is None, "python3-tds is not installed")
class PytdsTests(unittest.TestCase):
    def connect(self, peer, user="sa", password=None, tls=True, **kw):
        args = dict(server="127.0.0.1", port=peer.port, user=user,
                    password=LOGINS.get(user) if password is None else password,
                    database="master", autocommit=True, disable_connect_retry=True,
                    login_timeout=10)
        if tls:
            args.update(cafile=peer.cert, validate_host=False)
        args.update(kw)
        return pytds.connect(**args)

    def test_sql_login_and_database_list(self):
        with Peer({"logins": LOGINS, "databases": DATABASES}) as peer:
            with self.connect(peer, user="restorer") as conn:
                cur = conn.cursor()
                cur.execute(DB_LIST_SQL)
                self.assertEqual([r[0] for r in cur.fetchall()], DATABASES)
                self.assertEqual(cur.description[0][0], "name")
            records = peer.records()
            self.assertEqual(records[0], {"kind": "login7", "user": "restorer", "database": "master",
                                          "integrated": False, "ok": True})
            self.assertEqual(records[1], {"kind": "batch", "sql": DB_LIST_SQL})
            self.assertEqual(peer.log(), "")

    def test_refused_logins_show_error_18456(self):
        cases = [("sa", "wrong"), ("nobody", "Str0ng!Pass"), ("sa", "")]
        with Peer({"logins": LOGINS}) as peer:
            for user, password in cases:
                with self.subTest(user=user, password=password):
                    with self.assertRaises(pytds.OperationalError) as ctx:
                        self.connect(peer, user=user, password=password)
                    e = ctx.exception
                    self.assertEqual((e.number, e.state, e.severity), (18456, 1, 14))
                    self.assertEqual(e.text, "Login failed for user '%s'." % user)
                    self.assertEqual(e.srvname, "TESTSQL")
            with open(peer.record_path, encoding="utf-8") as f:
                self.assertNotIn("Str0ng!Pass", f.read())
            self.assertEqual([r["ok"] for r in peer.records()], [False] * len(cases))

    def test_every_type_across_many_small_packets(self):
        for nbc in (False, True):
            with self.subTest(nbcrow=nbc):
                scenario, expected = type_scenario(300, 512, nbc)
                with Peer(scenario) as peer:
                    with self.connect(peer) as conn:
                        cur = conn.cursor()
                        cur.execute("SELECT * FROM typed")
                        rows = cur.fetchall()
                        self.assertEqual([c[0] for c in cur.description],
                                         [c["name"] for c in TYPE_COLUMNS])
                    self.assertEqual(len(rows), len(expected))
                    for got, want in zip(rows, expected):
                        self.assertEqual(tuple(got), want)
                    # pytds obeyed the announced size, or the peer would have refused its packets
                    self.assertEqual(peer.log(), "")

    def test_concurrent_connections(self):
        import threading
        tokens = [{"columns": [{"name": "n", "type": "int"}]}, {"row": [1]}, {"sleep_ms": 300},
                  {"row": [2]}]
        scenario = {"logins": LOGINS, "replies": [{"match": "slow", "tokens": tokens}]}
        results = {}

        def client(n):
            try:
                with self.connect(peer) as conn:
                    cur = conn.cursor()
                    cur.execute("SELECT slow /* %d */" % n)
                    results[n] = cur.fetchall()
            except Exception as e:  # reported below
                results[n] = e

        with Peer(scenario) as peer:
            start = time.monotonic()
            threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            elapsed = time.monotonic() - start
            self.assertEqual(results, {n: [(1,), (2,)] for n in range(8)})
            # eight 300 ms replies at once, not one after another
            self.assertLess(elapsed, 8 * 0.3)
            self.assertEqual(sorted(peer.statements()), sorted("SELECT slow /* %d */" % n for n in range(8)))

    def test_long_statement_in_many_request_packets(self):
        sql = "SELECT name FROM sys.databases /*" + "é" * 3000 + "*/"
        with Peer({"logins": LOGINS, "packet_size": 512, "databases": ["a"]}) as peer:
            with self.connect(peer) as conn:
                cur = conn.cursor()
                cur.execute(sql)
                self.assertEqual(cur.fetchall(), [("a",)])
            self.assertEqual(peer.statements(), [sql])
            self.assertEqual(peer.log(), "")

    def test_info_messages_and_errors(self):
        restore = "RESTORE DATABASE [x] FROM DISK = N'/b.bak' WITH REPLACE, RECOVERY, STATS = 5;"
        tokens = []
        for p in range(5, 101, 5):
            tokens.append({"info": {"number": 3211, "state": 1, "class": 0,
                                    "message": "%d percent processed." % p}})
            tokens.append({"doneinproc": {"count": None}})
        tokens.append({"info": {"number": 3014, "state": 1, "class": 0,
                                "message": "RESTORE DATABASE successfully processed 1 pages."}})
        failing = [{"error": {"number": 3201, "state": 2, "class": 16, "procedure": "",
                              "line": 1, "message": "Cannot open backup device '/nope.bak'."}},
                   {"error": {"number": 3013, "state": 1, "class": 16, "line": 1,
                              "message": "RESTORE DATABASE is terminating abnormally."}}]
        scenario = {"logins": LOGINS, "replies": [
            {"match": "/nope.bak", "tokens": failing},
            {"match": "RESTORE", "tokens": tokens}]}
        with Peer(scenario) as peer:
            with self.connect(peer) as conn:
                cur = conn.cursor()
                cur.execute(restore)
                texts = [str(m[1]) for m in cur.messages]
                self.assertEqual(len(texts), 21)
                self.assertEqual(texts[0], "5 percent processed.")
                self.assertEqual(texts[-1], "RESTORE DATABASE successfully processed 1 pages.")
                with self.assertRaises(pytds.OperationalError) as ctx:
                    cur.execute(restore.replace("/b.bak", "/nope.bak"))
                # pytds raises the last of the errors and keeps the others as messages
                e = ctx.exception
                self.assertEqual((e.number, e.state, e.severity, e.line), (3013, 1, 16, 1))
                self.assertEqual(e.text, "RESTORE DATABASE is terminating abnormally.")
                first = cur.messages[0][1]
                self.assertEqual((first.number, first.state, first.severity), (3201, 2, 16))
                self.assertEqual(first.text, "Cannot open backup device '/nope.bak'.")
                # the connection survives a failed batch
                cur.execute(restore)
            self.assertEqual(peer.log(), "")

    def test_rpc_sp_executesql(self):
        scenario = {"logins": LOGINS, "replies": [
            {"match": "DB_ID", "kind": "rpc", "tokens": [
                {"columns": [{"name": "", "type": "int"}]}, {"row": [7]}, {"done": {}}]}]}
        with Peer(scenario) as peer:
            with self.connect(peer) as conn:
                cur = conn.cursor()
                cur.execute("SELECT CAST(DB_ID(%s) AS int);", ("O'Brien",))
                self.assertEqual(cur.fetchall(), [(7,)])
                self.assertEqual(cur.return_value, 0)
            rec = peer.records()[-1]
            self.assertEqual(rec["kind"], "rpc")
            self.assertEqual(rec["proc"], "sp_executesql")
            self.assertEqual(rec["sql"], "SELECT CAST(DB_ID(@P1) AS int);")

    def test_slow_reply_arrives_whole(self):
        tokens = [{"columns": [{"name": "n", "type": "int"}]}, {"row": [1]},
                  {"sleep_ms": 400}, {"row": [2]}, {"sleep_ms": 200}, {"row": [3]}]
        scenario = {"logins": LOGINS, "replies": [{"match": "slow", "tokens": tokens}]}
        with Peer(scenario) as peer:
            with self.connect(peer) as conn:
                cur = conn.cursor()
                start = time.monotonic()
                cur.execute("SELECT slow")
                self.assertEqual(cur.fetchall(), [(1,), (2,), (3,)])
                self.assertGreaterEqual(time.monotonic() - start, 0.6)

    def test_attention_ends_a_slow_reply(self):
        tokens = [{"columns": [{"name": "n", "type": "int"}]}, {"row": [1]},
                  {"sleep_ms": 20000}, {"row": [2]}]
        scenario = {"logins": LOGINS, "databases": ["after"],
                    "replies": [{"match": "slow", "tokens": tokens}]}
        with Peer(scenario) as peer:
            with self.connect(peer) as conn:
                cur = conn.cursor()
                start = time.monotonic()
                cur.execute("SELECT slow")
                self.assertEqual(cur.fetchone(), (1,))
                cur.cancel()
                self.assertLess(time.monotonic() - start, 5)
                cur.execute(DB_LIST_SQL)
                self.assertEqual(cur.fetchall(), [("after",)])

    def test_routing_is_followed_by_a_client_that_supports_it(self):
        with Peer({"logins": LOGINS, "databases": ["routed"]}) as target:
            with Peer({"logins": LOGINS, "routing": {"host": "127.0.0.1", "port": target.port}}) as front:
                with self.connect(front) as conn:
                    cur = conn.cursor()
                    cur.execute(DB_LIST_SQL)
                    self.assertEqual(cur.fetchall(), [("routed",)])
                self.assertEqual([r["kind"] for r in front.records()], ["login7"])
                self.assertEqual(target.statements(), [DB_LIST_SQL])

    def test_encryption_variants(self):
        with Peer({"logins": LOGINS, "databases": ["x"]}) as peer:
            with self.connect(peer, enc_login_only=True) as conn:
                conn.cursor().execute(DB_LIST_SQL)
        with Peer({"logins": LOGINS, "encryption": "not_supported", "databases": ["clear"]}) as peer:
            with self.connect(peer, tls=False) as conn:
                cur = conn.cursor()
                cur.execute(DB_LIST_SQL)
                self.assertEqual(cur.fetchall(), [("clear",)])
            with self.assertRaises(pytds.Error):
                self.connect(peer)
            # the client that insists on TLS never sent its login
            self.assertEqual([r["kind"] for r in peer.records()], ["login7", "batch"])

    def test_faults_close_the_connection(self):
        cases = [
            ({"after_prelogin": True}, "connect"),
            ({"in_tls_handshake": True}, "connect"),
            ({"after_login": True}, "query0"),
            ({"before_reply": 1}, "query1"),
            ({"after_reply": 0}, "query1"),
            ({"before_reply": 0, "connection": 1}, "none"),
        ]
        for fault, fails_at in cases:
            with self.subTest(fault=fault):
                scenario = {"logins": LOGINS, "databases": ["d"], "fault": fault}
                with Peer(scenario) as peer:
                    step = "connect"
                    conn = None
                    try:
                        conn = self.connect(peer)
                        for i in range(2):
                            step = "query%d" % i
                            cur = conn.cursor()
                            cur.execute(DB_LIST_SQL)
                            self.assertEqual(cur.fetchall(), [("d",)])
                        step = "none"
                    except (pytds.Error, OSError, EOFError):
                        pass
                    finally:
                        close_quietly(conn)
                    self.assertEqual(step, fails_at)

    def test_close_token_drops_the_connection_mid_reply(self):
        tokens = [{"columns": [{"name": "n", "type": "int"}]}, {"row": [1]}, {"close": True}]
        scenario = {"logins": LOGINS, "replies": [{"match": "x", "tokens": tokens}]}
        with Peer(scenario) as peer:
            conn = self.connect(peer)
            try:
                cur = conn.cursor()
                with self.assertRaises((pytds.Error, OSError, EOFError)):
                    cur.execute("SELECT x")
                    cur.fetchall()
            finally:
                close_quietly(conn)


class GssapiAuth:
    """pytds authentication through python3-gssapi: SPNEGO with the default credentials cache."""

    def __init__(self, spn):
        import gssapi
        spnego = gssapi.OID.from_int_seq("1.3.6.1.5.5.2")
        name = gssapi.Name(spn, gssapi.NameType.kerberos_principal)
        self.context = gssapi.SecurityContext(name=name, mech=spnego, usage="initiate")

    def create_packet(self):
        return self.context.step()

    def handle_next(self, packet):
        return self.context.step(packet) or b""

    def close(self):
        pass


def have_kerberos():
    try:
        import gssapi  # noqa: F401
    except ImportError:
        return False
    return shutil.which("krb5kdc") is not None and shutil.which("kadmin.local") is not None


@unittest.skipIf(pytds is None or not have_kerberos(), "python3-tds, python3-gssapi or krb5-kdc missing")
class IntegratedTests(unittest.TestCase):
    """Integrated login by a real GSSAPI client against a local KDC; the peer checks the ticket
    with the service keytab."""

    @classmethod
    def setUpClass(cls):
        cls.saved_env = dict(os.environ)
        cls.kdc = subprocess.Popen([PYTHON, os.path.join(HERE, "local_kdc.py")],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = cls.kdc.stdout.readline().split()
        if not ready or ready[0] != "ready":
            cls.tearDownClass()
            raise RuntimeError("local KDC did not start: %s" % " ".join(ready))
        cls.realm = ready[1]
        for pair in cls.command("env").split("\t"):
            key, _, value = pair.partition("=")
            os.environ[key] = value
        os.environ["KRB5CCNAME"] = cls.command("user alice")
        cls.keytab_dir = tempfile.mkdtemp(prefix="peer-keytab-")

    @classmethod
    def tearDownClass(cls):
        cls.kdc.stdin.close()
        cls.kdc.wait(30)
        cls.kdc.stdout.close()
        os.environ.clear()
        os.environ.update(cls.saved_env)
        shutil.rmtree(getattr(cls, "keytab_dir", ""), ignore_errors=True)

    @classmethod
    def command(cls, line):
        cls.kdc.stdin.write(line + "\n")
        cls.kdc.stdin.flush()
        answer = cls.kdc.stdout.readline().rstrip("\n")
        if not answer.startswith("ok "):
            raise RuntimeError("local KDC: %s -> %s" % (line, answer))
        return answer[3:]

    def peer_with_service(self, name):
        keytab = os.path.join(self.keytab_dir, name + ".keytab")
        peer = Peer({"keytab": keytab, "databases": ["kerberized"]})
        self.command("service MSSQLSvc/localhost:%d %s" % (peer.port, keytab))
        return peer

    def test_ticket_checked_against_the_keytab(self):
        with self.peer_with_service("good") as peer:
            conn = pytds.connect(server="127.0.0.1", port=peer.port, database="master",
                                 auth=GssapiAuth("MSSQLSvc/localhost:%d" % peer.port),
                                 cafile=peer.cert, validate_host=False, autocommit=True,
                                 disable_connect_retry=True, login_timeout=10)
            try:
                cur = conn.cursor()
                cur.execute(DB_LIST_SQL)
                self.assertEqual(cur.fetchall(), [("kerberized",)])
            finally:
                close_quietly(conn)
            login = peer.records()[0]
            self.assertEqual(login, {"kind": "login7", "user": "alice@" + self.realm,
                                     "database": "master", "integrated": True, "ok": True})

    def test_ticket_for_another_service_is_refused_with_18452(self):
        with self.peer_with_service("other") as peer:
            # a ticket for a service whose key the peer does not hold
            self.command("service MSSQLSvc/localhost:1 %s" % os.path.join(self.keytab_dir, "x.keytab"))
            with self.assertRaises(pytds.OperationalError) as ctx:
                pytds.connect(server="127.0.0.1", port=peer.port, database="master",
                              auth=GssapiAuth("MSSQLSvc/localhost:1"), cafile=peer.cert,
                              validate_host=False, disable_connect_retry=True, login_timeout=10)
            e = ctx.exception
            self.assertEqual((e.number, e.state, e.severity), (18452, 1, 14))
            self.assertEqual(e.text, "Login failed. The login is from an untrusted domain and "
                                     "cannot be used with Integrated authentication.")
            self.assertFalse(peer.records()[0]["ok"])


class RawClient:
    """Just enough of a clear-text TDS client to look at the packets themselves."""

    def __init__(self, port):
        import socket
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)

    def send(self, ptype, payload, size=4096):
        import struct
        chunks = [payload[i:i + size - 8] for i in range(0, len(payload), size - 8)] or [b""]
        for n, chunk in enumerate(chunks):
            status = 1 if n == len(chunks) - 1 else 0
            self.sock.sendall(struct.pack(">BBHHBB", ptype, status, len(chunk) + 8, 0, n + 1, 0) + chunk)

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            more = self.sock.recv(n - len(data))
            if not more:
                raise EOFError("connection closed")
            data += more
        return data

    def read_message(self):
        """The packets of one message: [(type, status, length, payload)]."""
        import struct
        packets = []
        while True:
            ptype, status, length = struct.unpack(">BBH", self.read_exact(8)[:4])
            packets.append((ptype, status, length, self.read_exact(length - 8)))
            if status & 1:
                return packets

    def close(self):
        self.sock.close()


def login7(user, password, packet_size):
    import struct
    strings = [("host", "h"), ("user", user), ("password", password), ("app", "raw"),
               ("server", "127.0.0.1"), ("extension", ""), ("library", "raw"), ("language", ""),
               ("database", "master")]
    data = b""
    offsets = b""
    for name, text in strings:
        raw = text.encode("utf-16-le")
        if name == "password":
            raw = bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in raw)
        offsets += struct.pack("<HH", 94 + len(data), len(text))
        data += raw
    fixed = struct.pack("<IIIIII", 0, 0x74000004, packet_size, 0, 0, 0) + bytes([0xE0, 0x03, 0, 0])
    fixed += struct.pack("<ii", 0, 0x409) + offsets + b"\0" * 6
    fixed += struct.pack("<HHHHHHI", 94 + len(data), 0, 94 + len(data), 0, 94 + len(data), 0, 0)
    record = fixed + data
    return struct.pack("<I", len(record)) + record[4:]


class PacketTests(unittest.TestCase):
    """The framing itself, which real clients tolerate in many forms: replies split at the
    announced size with end-of-message on the last packet only, and oversized client packets
    refused."""

    def test_framing(self):
        names = ["database number %03d" % n for n in range(60)]
        scenario = {"logins": LOGINS, "encryption": "not_supported", "packet_size": 512,
                    "databases": names}
        with Peer(scenario) as peer:
            client = RawClient(peer.port)
            try:
                prelogin = bytes([0, 0, 11, 0, 6, 1, 0, 17, 0, 1, 0xFF]) + bytes(6) + bytes([2])
                client.send(0x12, prelogin)
                (ptype, status, _, payload), = client.read_message()
                self.assertEqual((ptype, status), (4, 1))
                tokens = {}
                pos = 0
                while payload[pos] != 0xFF:
                    off, length = int.from_bytes(payload[pos + 1:pos + 3], "big"), \
                        int.from_bytes(payload[pos + 3:pos + 5], "big")
                    tokens[payload[pos]] = payload[off:off + length]
                    pos += 5
                self.assertEqual(sorted(tokens), [0, 1, 2, 3, 4])
                self.assertEqual(tokens[1], b"\x02")  # ENCRYPT_NOT_SUP

                client.send(0x10, login7("sa", LOGINS["sa"], 4096))
                login = b"".join(p[3] for p in client.read_message())
                self.assertIn(b"\xad", login)  # LOGINACK
                self.assertIn("512".encode("utf-16-le"), login)

                sql = DB_LIST_SQL.encode("utf-16-le")
                headers = (22).to_bytes(4, "little") + (18).to_bytes(4, "little") + \
                    (2).to_bytes(2, "little") + bytes(12)
                client.send(0x01, headers + sql, 512)
                packets = client.read_message()
                self.assertGreater(len(packets), 3)
                self.assertTrue(all(p[0] == 4 and p[2] <= 512 for p in packets))
                self.assertEqual([p[1] for p in packets], [0] * (len(packets) - 1) + [1])
                self.assertTrue(all(p[2] == 512 for p in packets[:-1]))
                body = b"".join(p[3] for p in packets)
                for name in names:
                    self.assertIn(name.encode("utf-16-le"), body)

                # a packet larger than the negotiated size ends the connection
                client.send(0x01, headers + ("SELECT 1 /*%s*/" % ("x" * 300)).encode("utf-16-le"), 1024)
                with self.assertRaises((EOFError, ConnectionResetError)):
                    client.read_message()
            finally:
                client.close()
            self.assertIn("exceeds the negotiated size 512", peer.log())


TSQL = shutil.which("tsql")


@unittest.skipIf(TSQL is None, "freetds-bin (tsql) is not installed")
class TsqlTests(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="peer-tsql-")
        self.conf = os.path.join(self.dir, "freetds.conf")
        with open(self.conf, "w") as f:
            f.write("[global]\n\ttds version = 7.4\n\tencryption = require\n")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tsql(self, peer, script, user="sa", password=None):
        env = dict(os.environ, FREETDSCONF=self.conf, LC_ALL="C.UTF-8")
        env.pop("TDSVER", None)
        password = LOGINS.get(user, "") if password is None else password
        proc = subprocess.run([TSQL, "-H", "127.0.0.1", "-p", str(peer.port), "-U", user,
                               "-P", password, "-D", "master"],
                              input=script.encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, env=env, timeout=30)
        return proc.returncode, proc.stdout.decode("utf-8", errors="replace")

    def test_login_and_database_list(self):
        with Peer({"logins": LOGINS, "databases": DATABASES}) as peer:
            rc, out = self.tsql(peer, DB_LIST_SQL + "\ngo\nexit\n")
            self.assertEqual(rc, 0, out)
            lines = out.splitlines()
            start = lines.index("1> 2> name")
            self.assertEqual(lines[start + 1:start + 1 + len(DATABASES)], DATABASES)
            self.assertIn("(%d rows affected)" % len(DATABASES), out)
            self.assertEqual(peer.records()[0]["user"], "sa")
            self.assertEqual(peer.statements(), [DB_LIST_SQL + "\n"])
            self.assertEqual(peer.log(), "")

    def test_refused_login(self):
        with Peer({"logins": LOGINS}) as peer:
            rc, out = self.tsql(peer, "exit\n", password="wrong")
            self.assertNotEqual(rc, 0)
            self.assertIn("Msg 18456 (severity 14, state 1) from TESTSQL", out)
            self.assertIn("Login failed for user 'sa'.", out)

    def test_multi_packet_reply(self):
        rows = 400
        tokens = [{"columns": [{"name": "n", "type": "int"}, {"name": "label", "type": "nvarchar",
                                                             "length": 100}]}]
        tokens += [{"row": [n, "row number %d ✓" % n]} for n in range(rows)]
        scenario = {"logins": LOGINS, "packet_size": 512,
                    "replies": [{"match": "FROM many", "tokens": tokens}]}
        with Peer(scenario) as peer:
            rc, out = self.tsql(peer, "SELECT * FROM many\ngo\nexit\n")
            self.assertEqual(rc, 0, out)
            self.assertIn("(%d rows affected)" % rows, out)
            self.assertIn("0\trow number 0 ✓", out)
            self.assertIn("%d\trow number %d ✓" % (rows - 1, rows - 1), out)
            self.assertEqual(peer.log(), "")

    def test_values_of_several_types(self):
        long_text = "".join(chr(0x41 + i % 26) for i in range(3000)) + "✓"
        columns = [{"name": "n", "type": "int"}, {"name": "big", "type": "nvarchar", "length": "max"},
                   {"name": "g", "type": "uniqueidentifier"},
                   {"name": "d", "type": "decimal", "precision": 38, "scale": 2},
                   {"name": "b", "type": "bigint"}, {"name": "vb", "type": "varbinary", "length": 8}]
        tokens = [{"columns": columns},
                  {"row": [1, long_text, "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                           "-12345678901234567890123456789012345.67", -(2 ** 63), "00ff10"]},
                  {"nbcrow": [2, None, None, None, None, None]}]
        scenario = {"logins": LOGINS, "packet_size": 512,
                    "replies": [{"match": "FROM typed", "tokens": tokens}]}
        with Peer(scenario) as peer:
            rc, out = self.tsql(peer, "SELECT * FROM typed\ngo\nexit\n")
            self.assertEqual(rc, 0, out)
            lines = out.splitlines()
            start = lines.index("1> 2> n\tbig\tg\td\tb\tvb")
            self.assertEqual(lines[start + 1:start + 4], [
                "1\t%s\t6F9619FF-8B86-D011-B42D-00C04FC964FF\t"
                "-12345678901234567890123456789012345.67\t-9223372036854775808\t00ff10" % long_text,
                "2\tNULL\tNULL\tNULL\tNULL\tNULL",
                "(2 rows affected)"])

    def test_info_messages_and_slow_reply(self):
        tokens = [{"info": {"number": 3211, "message": "10 percent processed."}},
                  {"sleep_ms": 300},
                  {"info": {"number": 3211, "message": "20 percent processed."}},
                  {"error": {"number": 3013, "state": 1, "class": 16,
                             "message": "RESTORE DATABASE is terminating abnormally."}}]
        scenario = {"logins": LOGINS, "replies": [{"match": "RESTORE", "tokens": tokens}]}
        with Peer(scenario) as peer:
            start = time.monotonic()
            rc, out = self.tsql(peer, "RESTORE DATABASE x\ngo\nexit\n")
            self.assertGreaterEqual(time.monotonic() - start, 0.3)
            self.assertIn("10 percent processed.", out)
            self.assertIn("20 percent processed.", out)
            self.assertIn("Msg 3013 (severity 16, state 1) from TESTSQL", out)

    def test_server_without_encryption_is_refused_by_a_client_requiring_it(self):
        with Peer({"logins": LOGINS, "encryption": "not_supported"}) as peer:
            rc, out = self.tsql(peer, "exit\n")
            self.assertNotEqual(rc, 0, out)
            self.assertEqual(peer.records(), [])


if __name__ == "__main__":
    unittest.main()
