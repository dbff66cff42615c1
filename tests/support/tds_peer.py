#!/usr/bin/python3
"""Scripted SQL Server (TDS 7.4) test peer.

A small TDS server on loopback that answers like SQL Server does: PRELOGIN, the TLS handshake
carried in PRELOGIN packets, TLS over the whole connection, LOGIN7 with a SQL login or integrated
authentication, SQL batches, RPC (sp_executesql) and attention, with replies taken from a
scenario. Every connection is served by a thread of its own.

Usage:
    tds_peer.py --scenario FILE [--record FILE] [--cert-dir DIR] [--port-file FILE] [--watch-stdin]

Prints "PORT <n>" on stdout once it listens on 127.0.0.1:<n> (and writes <n> to --port-file).
With --watch-stdin it exits as soon as its standard input reaches end-of-file, so a peer never
outlives the process that started it. --cert-dir holds the self-signed certificate; it is made
there on first use (EC P-256, TLS 1.2) and reused by later peers given the same folder.

Record file: one JSON object per line, written before the request is answered:
    {"kind": "login7", "user": "...", "database": "...", "integrated": false, "ok": true}
    {"kind": "batch", "sql": "..."}
    {"kind": "rpc", "proc": "sp_executesql", "sql": "..."}
For an integrated login "user" is the authenticated principal (empty when it failed). Passwords
are never recorded.

Scenario (JSON object; every key optional):
    "logins":      {"user": "password", ...}  SQL logins that are accepted. Anything else gets
                   error 18456, state 1, class 14 "Login failed for user '<user>'." and the
                   connection is closed.
    "keytab":      path of the service keytab for integrated login (default: $KRB5_KTNAME);
    "spn":         the one service principal accepted (default: any principal of the keytab).
                   Integrated logins are checked by peer_gssapi.accept_sspi; a refused one (or
                   one without that module) gets error 18452 "Login failed. The login is from an
                   untrusted domain and cannot be used with Integrated authentication."
    "server_name": "TESTSQL"   server name in ERROR/INFO tokens.
    "encryption":  "on" (default: as SQL Server with a certificate; a client asking for
                   ENCRYPT_ON/REQ gets TLS for the whole connection, one sending ENCRYPT_OFF for
                   the LOGIN7 only) | "not_supported" (PRELOGIN answers ENCRYPT_NOT_SUP, no TLS).
    "packet_size": N           packet size announced at login and used for replies (512..32767);
                   default: the size the client asked for (4096 when it asked for 0). After the
                   login a client packet larger than this size ends the connection (logged on
                   stderr), as a server would refuse it.
    "routing":     {"host": "...", "port": N}  login answered with a routing ENVCHANGE (type 20)
                   after LOGINACK, like Azure SQL.
    "databases":   ["name", ...]  rows of the database list query (a statement that mentions
                   sys.databases and matches no reply): one nvarchar(128) column "name".
    "endless_databases": true | {"name_length": N}  the database list query is answered with
                   names "db_<n>" (padded with "x" to N characters, in an nvarchar(4000) column
                   when N > 128) without end, as a hostile server could: rows are sent until the
                   client goes away (or, as a safety net, after 5,000,000 rows or 120 s, with a
                   final DONE). The peer logs "endless list stopped" when the client has gone.
    "endless_rows": {"match": "substring of the SQL", "columns": [COLUMN], "row": [v, ...]}
                   a statement (batch or RPC) holding the substring is answered with the columns
                   and then the row over and over without end, as a hostile server could: sent
                   until the client goes away (or, as a safety net, after 5,000,000 rows or 120 s,
                   with a final DONE). The peer logs "endless rows stopped" when the client has
                   gone.
    "endless_handshake": true  the client's first TLS handshake packet is answered by PRELOGIN
                   packets full of TLS records (plaintext HelloRequests, which a client ignores
                   during a handshake) without end: sent until the client goes away (or, as a
                   safety net, after 60 s, when the connection is closed). The peer logs
                   "endless handshake stopped" when the client has gone.
    "unsolicited": {"after_login": true} | {"after_reply": N}, optionally with "connection": K.
                   One message the client did not ask for (a reply packet holding a final DONE)
                   follows the login response, or the reply to request N (counted as for
                   "fault"), in the same write as the reply before it; with "later_ms": M, in a
                   write of its own M ms after that reply, as a server's own later message
                   would come.
    "renegotiate": {"after_reply": N} | {"before_reply": N}, optionally with "connection": K.
                   The server asks the client for a new TLS handshake (a HelloRequest, which SQL
                   Server never sends): in the same write as the reply to request N, or when
                   request N has arrived, before its reply (counted as for "fault"). TLS then
                   runs on OpenSSL through pyOpenSSL, as Python's ssl module cannot ask for it.
    "restore_reads": {"together": K, "hold_ms": N}  a batch holding "RESTORE DATABASE ... FROM
                   DISK = N'<path>'" reads the named file as the server would: its SHA-256 when
                   the statement arrives, then, once K such statements have arrived on any
                   connections (at most 10 s) and N ms more have passed, again before the reply.
                   Recorded after the batch's own record as {"kind": "restore_read", "path",
                   "at_start", "at_end"} (hex digests; null for a file that cannot be read).
                   With "signal": "<path>", the file is read once more ("on_signal") as soon as
                   <path> exists (waited for at most 10 s) after the statements have arrived,
                   and <path> is then removed; the N ms are counted from there.
    "replies":     [{"match": "substring of the SQL", "kind": "batch"|"rpc" (optional),
                     "return_status": 0 (RPC only), "tokens": [TOKEN, ...]}, ...]
                   The first reply whose "match" occurs in the statement wins; a statement that
                   matches nothing gets a plain DONE (for RPC: RETURNSTATUS 0 and DONEPROC).
    "fault":       {"after_prelogin": true} | {"in_tls_handshake": true} | {"after_login": true}
                   | {"before_reply": N} | {"after_reply": N}, optionally with "connection": K.
                   Closes the connection at that point: after the PRELOGIN response; after the
                   client's first TLS handshake packet, unanswered; after the login response;
                   after receiving request N unanswered; after answering request N. N counts the
                   batches and RPCs of one connection from 0; K limits the fault to the K-th
                   accepted connection (from 0), otherwise every connection gets it.

TOKEN, in reply order:
    {"columns": [COLUMN, ...]}              COLMETADATA
    {"row": [v, ...]}                       ROW
    {"nbcrow": [v, ...]}                    NBCROW (null bitmap row)
    {"rows": [[v, ...], ...]}               several ROW tokens
    {"info": MSG} / {"error": MSG}          INFO / ERROR; MSG = {"number", "state", "class",
                                            "message", "server", "procedure", "line"}
                                            (defaults 50000, 1, 0 or 16, "", server_name, "", 1)
    {"done": D} / {"doneinproc": D} / {"doneproc": D}
                                            D = {"count": N | null, "error": bool, "more": bool,
                                            "curcmd": N, "status": N}; all optional. By default
                                            DONE_MORE is set on every done token but the last of
                                            the reply, DONE_ERROR when an ERROR token came since
                                            the previous done token, and DONE_COUNT with the
                                            number of rows sent since then when columns or rows
                                            came since then. "status" replaces the computed
                                            bits.
    {"returnstatus": N}                     RETURNSTATUS
    {"sleep_ms": N}                         send what has been produced so far (packets without
                                            end-of-message), then wait N ms; an attention that
                                            arrives meanwhile ends the reply with DONE_ATTN
    {"close": true}                         send what has been produced so far and drop the
                                            connection
    A batch reply that does not end with a done token gets a final DONE. In an RPC reply "done"
    becomes DONEINPROC and, unless the reply ends with "doneproc", RETURNSTATUS and DONEPROC
    follow.

COLUMN: {"name": "...", "type": T, "nullable": true, "length": N | "max", "precision": P,
         "scale": S}
    T: int bigint smallint tinyint bit float real decimal numeric money smallmoney datetime
       smalldatetime datetime2 date time uniqueidentifier nvarchar nchar varchar char varbinary
       binary. Nullable columns use the nullable wire types (INTN, FLTN, ...), others the fixed
       ones. "length" counts characters or bytes (default 4000 for nvarchar/nchar, 8000 for the
       others); "max" sends PLP values. "precision" defaults to 18, "scale" to 0 for
       decimal/numeric and 7 for time/datetime2.
    Values: null; numbers; decimal/numeric/money as number or string; datetime-like types as
    "YYYY-MM-DD HH:MM:SS[.fffffff]" (date: "YYYY-MM-DD", time: "HH:MM:SS[.fffffff]");
    uniqueidentifier as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; binary types as a hex string;
    bit as true/false/0/1.
"""

import argparse
import datetime
import decimal
import json
import os
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time
import uuid

# Packet types
PKT_BATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_TRANSACTION = 0x0E
PKT_LOGIN7 = 0x10
PKT_SSPI = 0x11
PKT_PRELOGIN = 0x12
STATUS_EOM = 0x01

# PRELOGIN encryption values
ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_NOT_SUP, ENCRYPT_REQ = 0, 1, 2, 3

# Tokens
TOK_COLMETADATA = 0x81
TOK_ERROR = 0xAA
TOK_INFO = 0xAB
TOK_LOGINACK = 0xAD
TOK_FEATUREEXTACK = 0xAE
TOK_ROW = 0xD1
TOK_NBCROW = 0xD2
TOK_ENVCHANGE = 0xE3
TOK_SSPI = 0xED
TOK_DONE = 0xFD
TOK_DONEPROC = 0xFE
TOK_DONEINPROC = 0xFF
TOK_RETURNSTATUS = 0x79

DONE_MORE, DONE_ERROR, DONE_COUNT, DONE_ATTN = 0x01, 0x02, 0x10, 0x20

TDS74 = 0x74000004
SERVER_VERSION = (16, 0, 1000)  # SQL Server 2022 RTM
# Latin1_General_CI_AS-like collation as SQL Server sends it: LCID 0x409, CI/KI/WI, sort id 52.
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
DEFAULT_PACKET_SIZE = 4096
MAX_PACKET_SIZE = 32767
MIN_PACKET_SIZE = 512

PROC_NAMES = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
              5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch",
              8: "sp_cursoroption", 9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare",
              12: "sp_execute", 13: "sp_prepexec", 14: "sp_prepexecrpc", 15: "sp_unprepare"}


class ConnectionClosed(Exception):
    pass


class ProtocolError(Exception):
    pass


class ScenarioError(Exception):
    pass


_log_lock = threading.Lock()


def log(msg):
    with _log_lock:
        sys.stderr.write("tds_peer: %s\n" % msg)
        sys.stderr.flush()


# ---------------------------------------------------------------------------------------------
# Low-level encoders


def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def i32(v):
    return struct.pack("<i", v)


def u64(v):
    return struct.pack("<Q", v)


def ucs2(text):
    return text.encode("utf-16-le")


def b_varchar(text):
    data = ucs2(text)
    if len(data) // 2 > 255:
        raise ScenarioError("text too long for B_VARCHAR: %r" % text[:40])
    return u8(len(data) // 2) + data


def us_varchar(text):
    data = ucs2(text)
    if len(data) // 2 > 65535:
        raise ScenarioError("text too long for US_VARCHAR")
    return u16(len(data) // 2) + data


def envchange(kind, new, old):
    body = u8(kind) + new + old
    return u8(TOK_ENVCHANGE) + u16(len(body)) + body


def envchange_text(kind, new, old):
    return envchange(kind, b_varchar(new), b_varchar(old))


def message_token(token, msg, server_name, default_class):
    if not isinstance(msg, dict):
        raise ScenarioError("info/error must be an object")
    number = int(msg.get("number", 50000))
    state = int(msg.get("state", 1))
    klass = int(msg.get("class", default_class))
    body = (i32(number) + u8(state) + u8(klass) + us_varchar(str(msg.get("message", "")))
            + b_varchar(str(msg.get("server", server_name)))
            + b_varchar(str(msg.get("procedure", ""))) + i32(int(msg.get("line", 1))))
    return u8(token) + u16(len(body)) + body


def done_token(token, status, curcmd, count):
    return u8(token) + u16(status) + u16(curcmd) + u64(count)


# ---------------------------------------------------------------------------------------------
# Column types and values

_DT_RE = re.compile(r"^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?)?$")
_TIME_RE = re.compile(r"^(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,7}))?)?$")


def _parse_datetime(value):
    """Returns (date, ticks of 100 ns since midnight)."""
    m = _DT_RE.match(str(value))
    if not m:
        raise ScenarioError("not a date/time value: %r" % (value,))
    y, mo, d, hh, mi, ss, frac = m.groups()
    date = datetime.date(int(y), int(mo), int(d))
    ticks = ((int(hh or 0) * 60 + int(mi or 0)) * 60 + int(ss or 0)) * 10_000_000
    if frac:
        ticks += int(frac.ljust(7, "0"))
    return date, ticks


def _parse_time(value):
    m = _TIME_RE.match(str(value))
    if not m:
        raise ScenarioError("not a time value: %r" % (value,))
    hh, mi, ss, frac = m.groups()
    ticks = ((int(hh) * 60 + int(mi)) * 60 + int(ss or 0)) * 10_000_000
    if frac:
        ticks += int(frac.ljust(7, "0"))
    return ticks


def _time_bytes(ticks100ns, scale):
    units = ticks100ns // (10 ** (7 - scale))
    size = 3 if scale <= 2 else (4 if scale <= 4 else 5)
    return units.to_bytes(size, "little")


def _date_bytes(date):
    return (date - datetime.date(1, 1, 1)).days.to_bytes(3, "little")


# Enough digits for decimal(38) and money without the default context's rounding at 28 digits.
_EXACT = decimal.Context(prec=80)


def _decimal_size(precision):
    if precision <= 9:
        return 5
    if precision <= 19:
        return 9
    if precision <= 28:
        return 13
    return 17


def _plp(data):
    if data is None:
        return u64(0xFFFFFFFFFFFFFFFF)
    out = bytearray(u64(len(data)))
    chunk = 8000
    for i in range(0, len(data), chunk):
        part = data[i:i + chunk]
        out += u32(len(part)) + part
    out += u32(0)
    return bytes(out)


class Column:
    """One result column: its COLMETADATA entry and the encoder of its values."""

    FIXED_INT = {"int": (4, 0x38), "bigint": (8, 0x7F), "smallint": (2, 0x34), "tinyint": (1, 0x30)}

    def __init__(self, spec):
        if not isinstance(spec, dict) or "type" not in spec:
            raise ScenarioError("a column needs a type: %r" % (spec,))
        self.name = str(spec.get("name", ""))
        self.type = str(spec["type"]).lower()
        self.nullable = bool(spec.get("nullable", True))
        self.length = spec.get("length")
        self.precision = int(spec.get("precision", 18))
        self.scale = int(spec.get("scale", 0 if self.type in ("decimal", "numeric") else 7))
        self.plp = False
        self.typeinfo = self._typeinfo()

    def _varlen(self, default):
        if self.length in ("max", -1):
            self.plp = True
            return 0xFFFF
        n = int(self.length if self.length is not None else default)
        return n

    def _typeinfo(self):
        t = self.type
        if t in self.FIXED_INT:
            size, fixed = self.FIXED_INT[t]
            return bytes([0x26, size]) if self.nullable else bytes([fixed])
        if t == "bit":
            return bytes([0x68, 1]) if self.nullable else bytes([0x32])
        if t == "float":
            return bytes([0x6D, 8]) if self.nullable else bytes([0x3E])
        if t == "real":
            return bytes([0x6D, 4]) if self.nullable else bytes([0x3B])
        if t == "money":
            return bytes([0x6E, 8]) if self.nullable else bytes([0x3C])
        if t == "smallmoney":
            return bytes([0x6E, 4]) if self.nullable else bytes([0x7A])
        if t == "datetime":
            return bytes([0x6F, 8]) if self.nullable else bytes([0x3D])
        if t == "smalldatetime":
            return bytes([0x6F, 4]) if self.nullable else bytes([0x3A])
        if t in ("decimal", "numeric"):
            if not 1 <= self.precision <= 38 or not 0 <= self.scale <= self.precision:
                raise ScenarioError("bad precision/scale for %s" % self.name)
            return bytes([0x6A if t == "decimal" else 0x6C, _decimal_size(self.precision),
                          self.precision, self.scale])
        if t == "date":
            return bytes([0x28])
        if t in ("time", "datetime2"):
            if not 0 <= self.scale <= 7:
                raise ScenarioError("bad scale for %s" % self.name)
            return bytes([0x29 if t == "time" else 0x2A, self.scale])
        if t == "uniqueidentifier":
            return bytes([0x24, 16])
        if t in ("nvarchar", "nchar"):
            n = self._varlen(4000)
            if t == "nchar" and self.plp:
                raise ScenarioError("nchar(max) does not exist")
            size = 0xFFFF if self.plp else 2 * n
            if not self.plp and not 1 <= n <= 4000:
                raise ScenarioError("bad length for %s" % self.name)
            return bytes([0xE7 if t == "nvarchar" else 0xEF]) + u16(size) + COLLATION
        if t in ("varchar", "char"):
            n = self._varlen(8000)
            if t == "char" and self.plp:
                raise ScenarioError("char(max) does not exist")
            if not self.plp and not 1 <= n <= 8000:
                raise ScenarioError("bad length for %s" % self.name)
            return bytes([0xA7 if t == "varchar" else 0xAF]) + u16(n) + COLLATION
        if t in ("varbinary", "binary"):
            n = self._varlen(8000)
            if t == "binary" and self.plp:
                raise ScenarioError("binary(max) does not exist")
            if not self.plp and not 1 <= n <= 8000:
                raise ScenarioError("bad length for %s" % self.name)
            return bytes([0xA5 if t == "varbinary" else 0xAD]) + u16(n)
        raise ScenarioError("unknown column type %r" % t)

    def metadata(self):
        flags = 0x0001 if self.nullable else 0x0000
        return u32(0) + u16(flags) + self.typeinfo + b_varchar(self.name)

    def encode(self, v):
        """The value as it follows the column in a ROW token; v None is NULL."""
        t = self.type
        fixed = not self.nullable and t in ("int", "bigint", "smallint", "tinyint", "bit", "float",
                                            "real", "money", "smallmoney", "datetime",
                                            "smalldatetime")
        if v is None:
            if fixed:
                raise ScenarioError("NULL in NOT NULL column %s" % self.name)
            if self.plp:
                return _plp(None)
            if t in ("nvarchar", "nchar", "varchar", "char", "varbinary", "binary"):
                return u16(0xFFFF)
            return b"\x00"
        raw = self._raw(v)
        if fixed:
            return raw
        if self.plp:
            return _plp(raw)
        if t in ("nvarchar", "nchar", "varchar", "char", "varbinary", "binary"):
            return u16(len(raw)) + raw
        return u8(len(raw)) + raw

    def _raw(self, v):
        t = self.type
        try:
            if t in self.FIXED_INT:
                size = self.FIXED_INT[t][0]
                return int(v).to_bytes(size, "little", signed=(t != "tinyint"))
            if t == "bit":
                return b"\x01" if v not in (False, 0, "0", "false") else b"\x00"
            if t == "float":
                return struct.pack("<d", float(v))
            if t == "real":
                return struct.pack("<f", float(v))
            if t in ("money", "smallmoney"):
                units = int(_EXACT.multiply(decimal.Decimal(str(v)), 10000)
                            .to_integral_value(decimal.ROUND_HALF_EVEN))
                if t == "smallmoney":
                    return struct.pack("<i", units)
                return struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)
            if t in ("datetime", "smalldatetime"):
                date, ticks = _parse_datetime(v)
                days = (date - datetime.date(1900, 1, 1)).days
                if t == "smalldatetime":
                    return struct.pack("<HH", days, ticks // 600_000_000)
                # 1/300 s units, rounded like SQL Server
                return struct.pack("<iI", days, (ticks * 3 + 50_000) // 100_000)
            if t in ("decimal", "numeric"):
                d = decimal.Decimal(str(v))
                units = int(d.scaleb(self.scale, _EXACT).to_integral_value(decimal.ROUND_HALF_EVEN))
                size = _decimal_size(self.precision)
                if abs(units) >= 10 ** self.precision:
                    raise ScenarioError("value %s does not fit %s" % (v, self.name))
                return bytes([1 if units >= 0 else 0]) + abs(units).to_bytes(size - 1, "little")
            if t == "date":
                date, _ = _parse_datetime(v)
                return _date_bytes(date)
            if t == "time":
                return _time_bytes(_parse_time(v), self.scale)
            if t == "datetime2":
                date, ticks = _parse_datetime(v)
                return _time_bytes(ticks, self.scale) + _date_bytes(date)
            if t == "uniqueidentifier":
                return uuid.UUID(str(v)).bytes_le
            if t in ("nvarchar", "nchar"):
                data = ucs2(str(v))
            elif t in ("varchar", "char"):
                data = str(v).encode("cp1252", errors="replace")
            else:
                data = bytes.fromhex(str(v))
            if not self.plp:
                limit = self.typeinfo[1] | (self.typeinfo[2] << 8)
                if t in ("nchar", "char", "binary"):
                    pad = b"\x00" if t == "binary" else (b" " if t == "char" else ucs2(" "))
                    while len(data) < limit:
                        data += pad
                if len(data) > limit:
                    raise ScenarioError("value too long for column %s" % self.name)
            return data
        except ScenarioError:
            raise
        except (ValueError, TypeError, OverflowError, struct.error, decimal.InvalidOperation) as e:
            raise ScenarioError("bad value %r for %s column %s: %s" % (v, t, self.name, e))


# ---------------------------------------------------------------------------------------------
# Replies


class Reply:
    """A reply compiled into steps: ("bytes", b), ("sleep", seconds), ("close",)."""

    def __init__(self, steps):
        self.steps = steps


DONE_KINDS = {"done": TOK_DONE, "doneinproc": TOK_DONEINPROC, "doneproc": TOK_DONEPROC}


def compile_reply(tokens, rpc, server_name, return_status=0):
    if not isinstance(tokens, list):
        raise ScenarioError("tokens must be a list")
    norm = []
    for tok in tokens:
        if not isinstance(tok, dict) or len(tok) != 1:
            raise ScenarioError("a token is an object with one key: %r" % (tok,))
        (key, val), = tok.items()
        if key == "rows":
            norm.extend(("row", r) for r in val)
            continue
        if rpc and key == "done":
            key = "doneinproc"
        norm.append((key, val))

    def last_real(kinds):
        for key, _ in reversed(norm):
            if key in ("sleep_ms",):
                continue
            return key in kinds
        return False

    if any(k == "close" for k, _ in norm):
        pass  # the connection ends there; no completion is added
    elif rpc:
        if not last_real(("doneproc",)):
            norm.append(("returnstatus", return_status))
            norm.append(("doneproc", {}))
    elif not last_real(("done",)):
        norm.append(("done", {}))

    done_positions = [i for i, (k, _) in enumerate(norm) if k in DONE_KINDS]
    last_done = done_positions[-1] if done_positions else -1

    steps = []
    buf = bytearray()
    columns = None
    rows_since = 0
    cols_since = False
    error_since = False
    error_any = False
    for i, (key, val) in enumerate(norm):
        if key == "columns":
            if not isinstance(val, list) or not val:
                raise ScenarioError("columns must be a non-empty list")
            columns = [Column(c) for c in val]
            buf += u8(TOK_COLMETADATA) + u16(len(columns))
            for c in columns:
                buf += c.metadata()
            cols_since = True
        elif key in ("row", "nbcrow"):
            if columns is None:
                raise ScenarioError("row before columns")
            if not isinstance(val, list) or len(val) != len(columns):
                raise ScenarioError("row has %s values for %d columns" % (
                    len(val) if isinstance(val, list) else "no", len(columns)))
            if key == "row":
                buf += u8(TOK_ROW)
                for c, v in zip(columns, val):
                    buf += c.encode(v)
            else:
                bitmap = bytearray((len(columns) + 7) // 8)
                body = bytearray()
                for n, (c, v) in enumerate(zip(columns, val)):
                    if v is None:
                        bitmap[n // 8] |= 1 << (n % 8)
                    else:
                        body += c.encode(v)
                buf += u8(TOK_NBCROW) + bitmap + body
            rows_since += 1
        elif key == "info":
            buf += message_token(TOK_INFO, val, server_name, 0)
        elif key == "error":
            buf += message_token(TOK_ERROR, val, server_name, 16)
            error_since = error_any = True
        elif key in DONE_KINDS:
            d = val if isinstance(val, dict) else {}
            if "status" in d:
                status = int(d["status"])
            else:
                status = 0
                more = d.get("more", i != last_done)
                if more:
                    status |= DONE_MORE
                err = d.get("error", error_any if key == "doneproc" else error_since)
                if err:
                    status |= DONE_ERROR
                if "count" in d:
                    if d["count"] is not None:
                        status |= DONE_COUNT
                elif rows_since or cols_since:
                    status |= DONE_COUNT
            count = d["count"] if "count" in d else rows_since
            if count is None:
                count = 0
            default_cmd = 0xE0 if key == "doneproc" else (0xC1 if cols_since else 0)
            buf += done_token(DONE_KINDS[key], status, int(d.get("curcmd", default_cmd)), int(count))
            rows_since = 0
            cols_since = False
            error_since = False
        elif key == "returnstatus":
            buf += u8(TOK_RETURNSTATUS) + i32(int(val))
        elif key == "sleep_ms":
            steps.append(("bytes", bytes(buf)))
            buf = bytearray()
            steps.append(("sleep", max(0, int(val)) / 1000.0))
        elif key == "close":
            steps.append(("bytes", bytes(buf)))
            buf = bytearray()
            steps.append(("close",))
            break
        else:
            raise ScenarioError("unknown token %r" % key)
    if buf:
        steps.append(("bytes", bytes(buf)))
    return Reply(steps)


class Scenario:
    def __init__(self, data):
        if not isinstance(data, dict):
            raise ScenarioError("the scenario is a JSON object")
        known = {"logins", "server_name", "encryption", "packet_size", "routing", "databases",
                 "replies", "fault", "keytab", "spn", "endless_databases", "restore_reads",
                 "endless_rows", "endless_handshake", "unsolicited", "renegotiate"}
        unknown = set(data) - known
        if unknown:
            raise ScenarioError("unknown scenario keys: %s" % ", ".join(sorted(unknown)))
        self.logins = {str(k): str(v) for k, v in (data.get("logins") or {}).items()}
        self.server_name = str(data.get("server_name", "TESTSQL"))
        self.keytab = data.get("keytab")
        self.spn = data.get("spn")
        self.encryption = data.get("encryption", "on")
        if self.encryption not in ("on", "not_supported"):
            raise ScenarioError("encryption is \"on\" or \"not_supported\"")
        self.packet_size = data.get("packet_size")
        if self.packet_size is not None:
            self.packet_size = int(self.packet_size)
            if not MIN_PACKET_SIZE <= self.packet_size <= MAX_PACKET_SIZE:
                raise ScenarioError("packet_size must be within 512..32767")
        self.routing = data.get("routing")
        if self.routing is not None:
            if not isinstance(self.routing, dict) or "host" not in self.routing \
                    or not 1 <= int(self.routing.get("port", 0)) <= 65535:
                raise ScenarioError("routing needs host and port (1..65535)")
        self.databases = [str(d) for d in data.get("databases", [])]
        endless = data.get("endless_databases", False)
        self.endless_databases = None
        if endless:
            length = int(endless.get("name_length", 0)) if isinstance(endless, dict) else 0
            self.endless_databases = {"name_length": max(0, min(length, 4000))}
        self.endless_rows = data.get("endless_rows")
        if self.endless_rows is not None:
            er = self.endless_rows
            if not isinstance(er, dict) or "match" not in er or not er.get("columns"):
                raise ScenarioError("endless_rows needs match and columns")
            columns = [Column(c) for c in er["columns"]]
            row = er.get("row", [None] * len(columns))
            if not isinstance(row, list) or len(row) != len(columns):
                raise ScenarioError("endless_rows: the row needs one value per column")
            self.endless_rows = {
                "match": str(er["match"]),
                "metadata": u8(TOK_COLMETADATA) + u16(len(columns)) + b"".join(c.metadata() for c in columns),
                "row": u8(TOK_ROW) + b"".join(c.encode(v) for c, v in zip(columns, row))}
        self.endless_handshake = bool(data.get("endless_handshake", False))
        self.unsolicited = data.get("unsolicited") or {}
        if set(self.unsolicited) - {"after_login", "after_reply", "connection", "later_ms"}:
            raise ScenarioError("unknown unsolicited point: %r" % (self.unsolicited,))
        self.renegotiate = data.get("renegotiate") or {}
        if set(self.renegotiate) - {"after_reply", "before_reply", "connection"}:
            raise ScenarioError("unknown renegotiate point: %r" % (self.renegotiate,))
        self.restore_reads = data.get("restore_reads")
        if self.restore_reads is not None:
            if not isinstance(self.restore_reads, dict):
                raise ScenarioError("restore_reads is an object")
            signal = self.restore_reads.get("signal")
            if signal is not None and not isinstance(signal, str):
                raise ScenarioError("restore_reads.signal is a path")
            self.restore_reads = {"together": int(self.restore_reads.get("together", 1)),
                                  "hold_ms": int(self.restore_reads.get("hold_ms", 0)),
                                  "signal": signal}
        self.fault = data.get("fault") or {}
        points = {"after_prelogin", "in_tls_handshake", "after_login", "before_reply", "after_reply"}
        if set(self.fault) - points - {"connection"}:
            raise ScenarioError("unknown fault: %r" % (self.fault,))
        self.replies = []
        for r in data.get("replies", []):
            if not isinstance(r, dict) or "match" not in r:
                raise ScenarioError("a reply needs \"match\"")
            kind = r.get("kind")
            if kind not in (None, "batch", "rpc"):
                raise ScenarioError("reply kind is \"batch\" or \"rpc\"")
            tokens = r.get("tokens", [])
            rs = int(r.get("return_status", 0))
            self.replies.append((str(r["match"]), kind,
                                 compile_reply(tokens, False, self.server_name),
                                 compile_reply(tokens, True, self.server_name, rs)))
        db_tokens = [{"columns": [{"name": "name", "type": "nvarchar", "length": 128,
                                   "nullable": False}]},
                     {"rows": [[d] for d in self.databases]}]
        self.db_list = (compile_reply(db_tokens, False, self.server_name),
                        compile_reply(db_tokens, True, self.server_name))
        self.empty = (compile_reply([], False, self.server_name),
                      compile_reply([], True, self.server_name))

    def reply_for(self, kind, sql):
        rpc = kind == "rpc"
        for match, want, batch_reply, rpc_reply in self.replies:
            if (want is None or want == kind) and match in sql:
                return rpc_reply if rpc else batch_reply
        if "sys.databases" in sql:
            return self.db_list[rpc]
        return self.empty[rpc]

    def fault_at(self, point, conn_index, table=None):
        table = self.fault if table is None else table
        if point not in table:
            return None
        if "connection" in table and int(table["connection"]) != conn_index:
            return None
        return table[point]


# ---------------------------------------------------------------------------------------------
# Packet I/O over the socket, optionally through TLS


class PacketIO:
    def __init__(self, sock, spid):
        self.sock = sock
        self.spid = spid
        self.tls = None
        self.tls_in = None
        self.tls_out = None
        self.buf = bytearray()
        self.packet_size = DEFAULT_PACKET_SIZE
        self.max_incoming = 0  # 0: not enforced
        self.packet_id = 1
        self.corked = None

    def _recv_raw(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionClosed()
        return data

    def _fill(self):
        if self.tls is None:
            self.buf += self._recv_raw()
            return
        while True:
            try:
                data = self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.tls_in.write(self._recv_raw())
                continue
            except ssl.SSLZeroReturnError:
                raise ConnectionClosed()
            if not data:
                raise ConnectionClosed()
            self.buf += data
            return

    def read_packet(self):
        while len(self.buf) < 8:
            self._fill()
        ptype, status, length = struct.unpack(">BBH", bytes(self.buf[:4]))
        if length < 8:
            raise ProtocolError("packet length %d" % length)
        if self.max_incoming and length > self.max_incoming:
            raise ProtocolError("packet of %d bytes exceeds the negotiated size %d"
                                % (length, self.max_incoming))
        while len(self.buf) < length:
            self._fill()
        payload = bytes(self.buf[8:length])
        del self.buf[:length]
        return ptype, status, payload

    def read_message(self):
        ptype, status, payload = self.read_packet()
        parts = [payload]
        while not status & STATUS_EOM:
            t, status, payload = self.read_packet()
            if t == PKT_ATTENTION:
                # An attention may interrupt a message the client was sending.
                return PKT_ATTENTION, b""
            if t != ptype:
                raise ProtocolError("packet type changed within a message (%#x, %#x)" % (ptype, t))
            parts.append(payload)
        return ptype, b"".join(parts)

    def data_waiting(self, timeout):
        if self.buf or (self.tls is not None and self.tls.pending()):
            return True
        readable, _, _ = select.select([self.sock], [], [], timeout)
        return bool(readable)

    def send(self, data):
        if self.tls is not None:
            self.tls.write(data)
            data = self.tls_out.read()
        self._send_raw(data)

    def _send_raw(self, data):
        if self.corked is not None:
            self.corked += data
            return
        self.sock.sendall(data)

    def request_renegotiation(self):
        self.tls.request_renegotiation()
        self._send_raw(self.tls_out.read())

    def cork(self):
        """Holds what is sent until uncork(), which sends it in one write."""
        self.corked = bytearray()

    def uncork(self):
        data, self.corked = self.corked, None
        if data:
            self.sock.sendall(bytes(data))

    def send_message(self, ptype, payload, final=True, packet_size=None):
        size = (packet_size or self.packet_size) - 8
        out = bytearray()
        pos = 0
        while True:
            chunk = payload[pos:pos + size]
            pos += len(chunk)
            last = pos >= len(payload)
            status = STATUS_EOM if (last and final) else 0
            out += struct.pack(">BBHHBB", ptype, status, len(chunk) + 8, self.spid,
                               self.packet_id, 0)
            out += chunk
            self.packet_id = (self.packet_id + 1) % 256
            if last:
                break
        self.send(bytes(out))

    def start_tls(self, obj, inc, out):
        self.tls, self.tls_in, self.tls_out = obj, inc, out
        if self.buf:  # TLS records that arrived along with the handshake's last packet
            inc.write(bytes(self.buf))
            self.buf.clear()

    def stop_tls(self):
        # Login-only encryption: whatever plaintext is buffered stays; the rest is clear text.
        self.tls = self.tls_in = self.tls_out = None


# ---------------------------------------------------------------------------------------------
# Request parsing


class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ProtocolError("message too short")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]


def skip_all_headers(data):
    if len(data) < 4:
        raise ProtocolError("ALL_HEADERS missing")
    total = struct.unpack("<I", data[:4])[0]
    if total < 4 or total > len(data):
        raise ProtocolError("ALL_HEADERS length %d" % total)
    pos = 4
    while pos < total:
        if pos + 6 > total:
            raise ProtocolError("truncated header in ALL_HEADERS")
        hlen = struct.unpack("<I", data[pos:pos + 4])[0]
        if hlen < 6 or pos + hlen > total:
            raise ProtocolError("header length %d in ALL_HEADERS" % hlen)
        pos += hlen
    return total


def decode_ucs2(data):
    try:
        return data.decode("utf-16-le")
    except UnicodeDecodeError:
        raise ProtocolError("invalid UTF-16 text")


def parse_batch(payload):
    text = payload[skip_all_headers(payload):]
    if len(text) % 2:
        raise ProtocolError("odd length of SQL batch text")
    return decode_ucs2(text)


def _read_plp(r):
    total = r.u64()
    if total == 0xFFFFFFFFFFFFFFFF:
        return None
    parts = []
    while True:
        n = r.u32()
        if n == 0:
            break
        parts.append(r.take(n))
    return b"".join(parts)


def _read_param_value(r):
    """Reads TYPE_INFO and the value of one RPC parameter; returns text or None."""
    t = r.u8()
    if t in (0xE7, 0xEF, 0xA7, 0xAF):  # nvarchar, nchar, varchar, char
        maxlen = r.u16()
        r.take(5)
        if maxlen == 0xFFFF:
            data = _read_plp(r)
        else:
            n = r.u16()
            data = None if n == 0xFFFF else r.take(n)
        if data is None:
            return None
        return decode_ucs2(data) if t in (0xE7, 0xEF) else data.decode("cp1252", errors="replace")
    if t in (0x63, 0x23):  # ntext, text
        r.u32()
        r.take(5)
        n = r.u32()
        if n == 0xFFFFFFFF:
            return None
        data = r.take(n)
        return decode_ucs2(data) if t == 0x63 else data.decode("cp1252", errors="replace")
    raise ProtocolError("unsupported type %#x for the first RPC parameter" % t)


def parse_rpc(payload):
    r = Reader(payload, skip_all_headers(payload))
    namelen = r.u16()
    if namelen == 0xFFFF:
        procid = r.u16()
        proc = PROC_NAMES.get(procid, "proc#%d" % procid)
    else:
        proc = decode_ucs2(r.take(2 * namelen))
    r.u16()  # option flags
    sql = ""
    if r.pos < len(payload) and payload[r.pos] not in (0x80, 0xFF, 0xFE):
        r.take(2 * r.u8())  # parameter name
        r.u8()  # status flags
        value = _read_param_value(r)
        sql = value or ""
    return proc, sql


class Login7:
    pass


def parse_login7(payload):
    if len(payload) < 94:
        raise ProtocolError("LOGIN7 too short")
    r = Reader(payload)
    length = r.u32()
    if length > len(payload) or length < 94:
        raise ProtocolError("LOGIN7 length %d" % length)
    login = Login7()
    login.tds_version = r.u32()
    login.packet_size = r.u32()
    r.take(12)  # client program version, process id, connection id
    r.u8()  # option flags 1
    login.option_flags2 = r.u8()
    r.u8()  # type flags
    login.option_flags3 = r.u8()
    r.take(8)  # time zone, LCID

    def field(offset, count, nbytes=None):
        size = nbytes if nbytes is not None else 2 * count
        if size == 0:
            return b""
        if offset + size > length:
            raise ProtocolError("LOGIN7 field outside the record")
        return payload[offset:offset + size]

    pairs = [(r.u16(), r.u16()) for _ in range(9)]
    r.take(6)  # client id
    ib_sspi, cb_sspi = r.u16(), r.u16()
    r.take(8)  # attach db file, change password
    cb_sspi_long = r.u32()
    host, user, pwd, app, server, ext, lib, lang, db = pairs
    login.host = decode_ucs2(field(*host))
    login.user = decode_ucs2(field(*user))
    raw = bytearray(field(*pwd))
    for i, b in enumerate(raw):
        b ^= 0xA5
        raw[i] = ((b << 4) & 0xF0) | (b >> 4)
    login.password = decode_ucs2(bytes(raw))
    login.app = decode_ucs2(field(*app))
    login.language = decode_ucs2(field(*lang))
    login.database = decode_ucs2(field(*db))
    login.has_extension = bool(login.option_flags3 & 0x10)
    if cb_sspi == 0xFFFF and cb_sspi_long:
        cb_sspi = cb_sspi_long
    login.sspi = field(ib_sspi, 0, cb_sspi)
    login.integrated = bool(login.option_flags2 & 0x80)
    return login


# ---------------------------------------------------------------------------------------------
# Integrated authentication

_gss_lock = threading.Lock()
_gss_module = None
_gss_loaded = False


def gss_module():
    global _gss_module, _gss_loaded
    with _gss_lock:
        if not _gss_loaded:
            _gss_loaded = True
            try:
                import peer_gssapi
                _gss_module = peer_gssapi
            except ImportError as e:
                log("integrated login unavailable: %s" % e)
                _gss_module = None
        return _gss_module


# ---------------------------------------------------------------------------------------------
# One connection


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, obj):
        if not self.path:
            return
        line = json.dumps(obj, ensure_ascii=False)
        with self.lock:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line + "\n")


class Connection:
    def __init__(self, server, sock, index):
        self.server = server
        self.scenario = server.scenario
        self.sock = sock
        self.index = index
        self.io = PacketIO(sock, 51 + index % 30000)

    def fault(self, point):
        return self.scenario.fault_at(point, self.index)

    def fault_index(self, point):
        value = self.fault(point)
        return value if isinstance(value, int) and not isinstance(value, bool) else None

    def unsolicited_at(self, point, index=None):
        value = self.scenario.fault_at(point, self.index, self.scenario.unsolicited)
        if index is None:
            return bool(value)
        return isinstance(value, int) and not isinstance(value, bool) and value == index

    def renegotiate_at(self, point, index):
        value = self.scenario.fault_at(point, self.index, self.scenario.renegotiate)
        return isinstance(value, int) and not isinstance(value, bool) and value == index

    def later_ms(self):
        return int(self.scenario.unsolicited.get("later_ms", 0))

    def send_unsolicited(self):
        self.io.send_message(PKT_REPLY, done_token(TOK_DONE, 0, 0, 0))
        log("connection %d: unsolicited DONE sent" % self.index)

    def send_reply_with_unsolicited(self, send):
        """Runs send() (a reply) and sends the stray message in the same write, or after it."""
        later = self.later_ms()
        if not later:
            self.io.cork()
        sent = send()
        if later:
            time.sleep(later / 1000.0)
        self.send_unsolicited()
        if not later:
            self.io.uncork()
        return sent

    def run(self):
        try:
            self.serve()
        except ConnectionClosed:
            pass
        except (ProtocolError, ssl.SSLError) as e:
            log("connection %d: %s" % (self.index, e))
        except OSError as e:
            log("connection %d: %s" % (self.index, e))
        except Exception:
            import traceback
            log("connection %d: %s" % (self.index, traceback.format_exc()))
        finally:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def serve(self):
        mode = self.prelogin()
        if self.fault("after_prelogin"):
            return
        if mode in ("full", "login_only"):
            if not self.tls_handshake():
                return
        ok = self.login(mode)
        if not ok or self.fault("after_login"):
            return
        self.requests()

    # -- PRELOGIN and TLS

    def prelogin(self):
        ptype, payload = self.io.read_message()
        if ptype != PKT_PRELOGIN:
            raise ProtocolError("expected PRELOGIN, got packet type %#x" % ptype)
        options = {}
        pos = 0
        while True:
            if pos >= len(payload):
                raise ProtocolError("PRELOGIN without terminator")
            token = payload[pos]
            if token == 0xFF:
                break
            if pos + 5 > len(payload):
                raise ProtocolError("truncated PRELOGIN option")
            offset, length = struct.unpack(">HH", payload[pos + 1:pos + 5])
            if offset + length > len(payload):
                raise ProtocolError("PRELOGIN option outside the message")
            options[token] = payload[offset:offset + length]
            pos += 5
        if 0 not in options:
            raise ProtocolError("PRELOGIN without VERSION")
        client = options.get(1, bytes([ENCRYPT_NOT_SUP]))
        client = client[0] & 0x0F if client else ENCRYPT_NOT_SUP
        if self.scenario.encryption == "not_supported":
            answer, mode = ENCRYPT_NOT_SUP, "none"
        elif client == ENCRYPT_OFF:
            answer, mode = ENCRYPT_OFF, "login_only"
        elif client in (ENCRYPT_ON, ENCRYPT_REQ):
            answer, mode = ENCRYPT_ON, "full"
        else:
            answer, mode = ENCRYPT_NOT_SUP, "none"
        major, minor, build = SERVER_VERSION
        fields = [
            (0x00, bytes([major, minor]) + struct.pack(">H", build) + b"\x00\x00"),
            (0x01, bytes([answer])),
            (0x02, b"\x00"),
            (0x03, b""),
            (0x04, b"\x00"),
        ]
        head = bytearray()
        data = bytearray()
        offset = 5 * len(fields) + 1
        for token, value in fields:
            head += struct.pack(">BHH", token, offset + len(data), len(value))
            data += value
        head += b"\xFF"
        self.io.send_message(PKT_REPLY, bytes(head + data))
        return mode

    def tls_handshake(self):
        if self.server.renegotiating_context is not None:
            obj = OpenSslServerTls(self.server.renegotiating_context)
            inc, out = obj.incoming, obj.outgoing
        else:
            inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
            obj = self.server.tls_context.wrap_bio(inc, out, server_side=True)
        first = True
        while True:
            try:
                obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            data = out.read()
            if data:
                self.io.send_message(PKT_PRELOGIN, data, packet_size=DEFAULT_PACKET_SIZE)
            if done:
                break
            ptype, _, payload = self.io.read_packet()
            if ptype != PKT_PRELOGIN:
                raise ProtocolError("expected a TLS handshake packet, got type %#x" % ptype)
            if first and self.fault("in_tls_handshake"):
                return False
            if first and self.scenario.endless_handshake:
                self.send_endless_handshake()
                return False
            first = False
            inc.write(payload)
        self.io.start_tls(obj, inc, out)
        return True

    # -- LOGIN7

    def login(self, mode):
        ptype, payload = self.io.read_message()
        if ptype != PKT_LOGIN7:
            raise ProtocolError("expected LOGIN7, got packet type %#x" % ptype)
        if mode == "login_only":
            self.io.stop_tls()
        login = parse_login7(payload)
        record = {"kind": "login7", "user": login.user, "database": login.database,
                  "integrated": login.integrated}
        if login.integrated:
            return self.integrated_login(login, record)
        ok = login.user in self.scenario.logins and self.scenario.logins[login.user] == login.password
        record["ok"] = ok
        self.server.recorder.write(record)
        if not ok:
            self.refuse(18456, "Login failed for user '%s'." % login.user)
            return False
        self.accept(login, b"")
        return True

    def integrated_login(self, login, record):
        gss = gss_module()
        state = {"keytab": self.scenario.keytab or os.environ.get("KRB5_KTNAME"),
                 "spn": self.scenario.spn}
        token = login.sspi
        sspi_reply = b""
        principal = None
        error = "no peer_gssapi module"
        while gss is not None:
            try:
                reply, complete, info = gss.accept_sspi(state, token)
            except Exception as e:  # the authenticator's failure is a refused login
                reply, complete, info = None, False, str(e)
            if complete:
                principal = str(info)
                sspi_reply = reply or b""
                break
            if not reply:
                error = info
                break
            self.io.send_message(PKT_REPLY, u8(TOK_SSPI) + u16(len(reply)) + reply)
            ptype, token = self.io.read_message()
            if ptype != PKT_SSPI:
                raise ProtocolError("expected an SSPI message, got packet type %#x" % ptype)
        record["user"] = principal or ""
        record["ok"] = principal is not None
        self.server.recorder.write(record)
        if principal is None:
            log("connection %d: integrated login refused: %s" % (self.index, error))
            self.refuse(18452, "Login failed. The login is from an untrusted domain and cannot "
                               "be used with Integrated authentication.")
            return False
        self.accept(login, sspi_reply)
        return True

    def refuse(self, number, text):
        sc = self.scenario
        body = message_token(TOK_ERROR, {"number": number, "state": 1, "class": 14,
                                         "message": text}, sc.server_name, 14)
        body += done_token(TOK_DONE, DONE_ERROR, 0, 0)
        self.io.send_message(PKT_REPLY, body)

    def accept(self, login, sspi_reply):
        sc = self.scenario
        requested = login.packet_size or DEFAULT_PACKET_SIZE
        if sc.packet_size:
            size = sc.packet_size
        else:
            size = min(max(requested, MIN_PACKET_SIZE), MAX_PACKET_SIZE)
        database = login.database or "master"
        version = min(login.tds_version, TDS74) if login.tds_version >= 0x71000000 else TDS74
        out = bytearray()
        if sspi_reply:
            out += u8(TOK_SSPI) + u16(len(sspi_reply)) + sspi_reply
        out += envchange_text(1, database, "master")
        out += message_token(TOK_INFO, {"number": 5701, "state": 2, "class": 0,
                                        "message": "Changed database context to '%s'." % database},
                             sc.server_name, 0)
        out += envchange(7, u8(len(COLLATION)) + COLLATION, u8(0))
        out += envchange_text(2, "us_english", "")
        out += envchange_text(4, str(size), str(requested))
        out += message_token(TOK_INFO, {"number": 5703, "state": 1, "class": 0,
                                        "message": "Changed language setting to us_english."},
                             sc.server_name, 0)
        prog = b_varchar("Microsoft SQL Server")
        major, minor, build = SERVER_VERSION
        ack = u8(1) + struct.pack(">I", version) + prog + bytes([major, minor, build >> 8, build & 0xFF])
        out += u8(TOK_LOGINACK) + u16(len(ack)) + ack
        if login.has_extension:
            out += u8(TOK_FEATUREEXTACK) + b"\xFF"
        if sc.routing:
            value = u8(0) + u16(int(sc.routing["port"])) + us_varchar(str(sc.routing["host"]))
            out += envchange(20, u16(len(value)) + value, u16(0))
        out += done_token(TOK_DONE, 0, 0, 0)
        def send_login_response():
            self.io.send_message(PKT_REPLY, bytes(out))
            self.io.packet_size = size
            self.io.max_incoming = size

        if self.unsolicited_at("after_login"):
            self.send_reply_with_unsolicited(send_login_response)
        else:
            send_login_response()

    # -- Requests

    def requests(self):
        index = 0
        while True:
            ptype, payload = self.io.read_message()
            if ptype == PKT_ATTENTION:
                self.io.send_message(PKT_REPLY, done_token(TOK_DONE, DONE_ATTN, 0, 0))
                continue
            if ptype == PKT_TRANSACTION:
                self.io.send_message(PKT_REPLY, done_token(TOK_DONE, 0, 0, 0))
                continue
            if ptype == PKT_BATCH:
                kind, sql = "batch", parse_batch(payload)
                self.server.recorder.write({"kind": kind, "sql": sql})
            elif ptype == PKT_RPC:
                kind = "rpc"
                proc, sql = parse_rpc(payload)
                self.server.recorder.write({"kind": kind, "proc": proc, "sql": sql})
            else:
                raise ProtocolError("unexpected packet type %#x" % ptype)
            if self.fault_index("before_reply") == index:
                return
            if self.renegotiate_at("before_reply", index):
                self.io.request_renegotiation()
            reply = self.scenario.reply_for(kind, sql)
            if self.scenario.endless_databases and reply is self.scenario.db_list[kind == "rpc"]:
                self.send_endless_databases()
                return
            if self.scenario.endless_rows is not None and self.scenario.endless_rows["match"] in sql:
                self.send_endless_rows()
                return
            if self.scenario.restore_reads is not None and kind == "batch":
                self.read_restore_file(sql)
            if self.unsolicited_at("after_reply", index):
                if not self.send_reply_with_unsolicited(lambda: self.send_reply(reply)):
                    return
            elif self.renegotiate_at("after_reply", index):
                self.io.cork()
                if not self.send_reply(reply):
                    return
                self.io.request_renegotiation()
                self.io.uncork()
            elif not self.send_reply(reply):
                return
            if self.fault_index("after_reply") == index:
                return
            index += 1

    def send_endless_databases(self):
        """Streams database names until the client goes away (or the safety net stops it)."""
        name_length = self.scenario.endless_databases["name_length"]
        column = Column({"name": "name", "type": "nvarchar", "length": 4000 if name_length > 128 else 128,
                         "nullable": False})
        self.io.send_message(PKT_REPLY, u8(TOK_COLMETADATA) + u16(1) + column.metadata(), final=False)
        deadline = time.monotonic() + 120
        n = 0
        while n < 5000000 and time.monotonic() < deadline:
            chunk = bytearray()
            for _ in range(1000):
                chunk += u8(TOK_ROW) + column.encode(("db_%07d" % n).ljust(name_length, "x"))
                n += 1
            try:
                self.io.send_message(PKT_REPLY, bytes(chunk), final=False)
            except (OSError, ssl.SSLError):
                log("connection %d: endless list stopped after %d rows: the client went away"
                    % (self.index, n))
                return
        self.io.send_message(PKT_REPLY, done_token(TOK_DONE, DONE_COUNT, 0xC1, n))

    def send_endless_rows(self):
        """Sends the scenario's row until the client goes away (or the safety net stops it)."""
        er = self.scenario.endless_rows
        per_chunk = max(1, 4000 // len(er["row"]))
        chunk = er["row"] * per_chunk
        deadline = time.monotonic() + 120
        n = 0
        try:
            self.io.send_message(PKT_REPLY, er["metadata"], final=False)
            while n < 5000000 and time.monotonic() < deadline:
                self.io.send_message(PKT_REPLY, chunk, final=False)
                n += per_chunk
        except OSError:
            log("connection %d: endless rows stopped after %d rows: the client went away" % (self.index, n))
            return
        self.io.send_message(PKT_REPLY, done_token(TOK_DONE, DONE_COUNT, 0xC1, n))

    def send_endless_handshake(self):
        """Answers the client's handshake with TLS records without end."""
        hello_request = b"\x16\x03\x03\x00\x04\x00\x00\x00\x00"
        payload = hello_request * ((DEFAULT_PACKET_SIZE - 8) // len(hello_request))
        deadline = time.monotonic() + 60
        sent = 0
        while time.monotonic() < deadline:
            try:
                self.io.send_message(PKT_PRELOGIN, payload, packet_size=DEFAULT_PACKET_SIZE)
            except OSError:
                log("connection %d: endless handshake stopped after %d bytes: the client went away"
                    % (self.index, sent))
                return
            sent += len(payload) + 8

    def read_restore_file(self, sql):
        m = re.search(r"RESTORE DATABASE .* FROM DISK = N'((?:[^']|'')*)'", sql, re.S)
        if not m:
            return
        path = m.group(1).replace("''", "'")

        def digest():
            import hashlib
            try:
                with open(path, "rb") as f:
                    return hashlib.sha256(f.read()).hexdigest()
            except OSError:
                return None

        at_start = digest()
        self.server.restore_arrived(self.scenario.restore_reads["together"])
        record = {"kind": "restore_read", "path": path, "at_start": at_start}
        signal = self.scenario.restore_reads["signal"]
        if signal is not None:
            deadline = time.monotonic() + 10
            while not os.path.exists(signal) and time.monotonic() < deadline:
                time.sleep(0.002)
            record["on_signal"] = digest()
            try:
                os.remove(signal)
            except OSError:
                pass
        time.sleep(self.scenario.restore_reads["hold_ms"] / 1000.0)
        record["at_end"] = digest()
        self.server.recorder.write(record)

    def send_reply(self, reply):
        """Sends one reply; False when the connection is to be closed."""
        steps = reply.steps
        pending = b""
        for i, step in enumerate(steps):
            if step[0] == "bytes":
                pending += step[1]
            elif step[0] == "sleep":
                if pending:
                    self.io.send_message(PKT_REPLY, pending, final=False)
                    pending = b""
                if self.wait_for_attention(step[1]):
                    self.io.send_message(PKT_REPLY, done_token(TOK_DONE, DONE_ATTN, 0, 0))
                    return True
            elif step[0] == "close":
                if pending:
                    self.io.send_message(PKT_REPLY, pending, final=False)
                return False
        self.io.send_message(PKT_REPLY, pending)
        return True

    def wait_for_attention(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if self.io.data_waiting(left):
                ptype, _ = self.io.read_message()
                if ptype == PKT_ATTENTION:
                    return True
                raise ProtocolError("request of type %#x while a reply is in progress" % ptype)


# ---------------------------------------------------------------------------------------------
# TLS through pyOpenSSL, for the one thing Python's ssl module cannot do: ask the client for a
# renegotiation.


def openssl_server_context(cert, key):
    from OpenSSL import SSL
    context = SSL.Context(SSL.TLS_SERVER_METHOD)
    context.set_min_proto_version(SSL.TLS1_2_VERSION)
    context.set_max_proto_version(SSL.TLS1_2_VERSION)
    context.use_certificate_file(cert)
    context.use_privatekey_file(key)
    return context


class OpenSslServerTls:
    """A server-side TLS session over memory buffers, used as PacketIO uses an ssl.SSLObject
    with its two MemoryBIOs (incoming.write, outgoing.read), raising the ssl module's errors."""

    def __init__(self, context):
        from OpenSSL import SSL
        self.SSL = SSL
        self.conn = SSL.Connection(context, None)
        self.conn.set_accept_state()
        tls = self

        class Incoming:
            def write(self, data):
                tls.conn.bio_write(bytes(data))

        class Outgoing:
            def read(self):
                out = b""
                while True:
                    try:
                        out += tls.conn.bio_read(65536)
                    except SSL.WantReadError:
                        return out

        self.incoming, self.outgoing = Incoming(), Outgoing()

    def _call(self, operation, *args):
        try:
            return operation(*args)
        except self.SSL.WantReadError:
            raise ssl.SSLWantReadError()
        except self.SSL.ZeroReturnError:
            raise ssl.SSLZeroReturnError()
        except self.SSL.Error as e:
            raise ssl.SSLError(str(e))

    def do_handshake(self):
        self._call(self.conn.do_handshake)

    def read(self, n):
        return self._call(self.conn.recv, n)

    def write(self, data):
        self._call(self.conn.sendall, bytes(data))

    def pending(self):
        return self.conn.pending()

    def request_renegotiation(self):
        """Puts a HelloRequest into the outgoing buffer; the client's answer is not awaited."""
        if not self.conn.renegotiate():
            raise ProtocolError("OpenSSL refuses to ask for a renegotiation")
        try:
            self.conn.do_handshake()
        except self.SSL.WantReadError:
            pass


# ---------------------------------------------------------------------------------------------
# Server


def ensure_certificate(cert_dir):
    """The certificate and key in cert_dir/pair, made once and shared by later peers."""
    final = os.path.join(cert_dir, "pair")
    cert, key = os.path.join(final, "cert.pem"), os.path.join(final, "key.pem")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    import subprocess
    import tempfile
    os.makedirs(cert_dir, exist_ok=True)
    work = tempfile.mkdtemp(prefix="new-", dir=cert_dir)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30",
                    "-subj", "/CN=TESTSQL", "-keyout", os.path.join(work, "key.pem"),
                    "-out", os.path.join(work, "cert.pem")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        os.rename(work, final)
    except OSError:  # another peer was faster; use its pair
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)
    return cert, key


class Server:
    def __init__(self, scenario, recorder, cert, key):
        self.scenario = scenario
        self.recorder = recorder
        self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls_context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.tls_context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.tls_context.load_cert_chain(cert, key)
        self.renegotiating_context = openssl_server_context(cert, key) if scenario.renegotiate else None
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.restores = 0
        self.restores_changed = threading.Condition()

    def restore_arrived(self, together):
        """Counts a RESTORE and waits (at most 10 s) until `together` of them have arrived."""
        with self.restores_changed:
            self.restores += 1
            self.restores_changed.notify_all()
            self.restores_changed.wait_for(lambda: self.restores >= together, timeout=10)

    def serve_forever(self):
        index = 0
        while True:
            sock, _ = self.listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(self, sock, index)
            index += 1
            threading.Thread(target=conn.run, daemon=True).start()


def watch_stdin():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


def main():
    parser = argparse.ArgumentParser(description="Scripted SQL Server (TDS) test peer")
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record")
    parser.add_argument("--cert-dir")
    parser.add_argument("--port-file")
    parser.add_argument("--watch-stdin", action="store_true")
    args = parser.parse_args()

    try:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = Scenario(json.load(f))
    except Exception as e:  # whatever is wrong with it, the fixture shows this line
        log("bad scenario: %s" % e)
        return 2

    cert_dir = args.cert_dir
    own_cert_dir = None
    if not cert_dir:
        import tempfile
        cert_dir = own_cert_dir = tempfile.mkdtemp(prefix="tds-peer-cert-")
    try:
        cert, key = ensure_certificate(cert_dir)
    except Exception as e:  # openssl missing or failing
        log("cannot make the certificate: %s" % e)
        return 2
    server = Server(scenario, Recorder(args.record), cert, key)
    if own_cert_dir:
        # The context holds the key now; nothing needs the files any more.
        for name in ("cert.pem", "key.pem"):
            os.unlink(os.path.join(own_cert_dir, "pair", name))
        os.rmdir(os.path.join(own_cert_dir, "pair"))
        os.rmdir(own_cert_dir)
    if args.watch_stdin:
        threading.Thread(target=watch_stdin, daemon=True).start()
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % server.port)
        os.rename(tmp, args.port_file)
    sys.stdout.write("PORT %d\n" % server.port)
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
