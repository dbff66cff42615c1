#!/usr/bin/env python3
"""A throw-away MIT Kerberos realm with a running KDC on loopback, for tests of integrated login.

Run as a child of the test: it builds the realm in a fresh temporary folder, starts krb5kdc on a
free unprivileged port and prints one line "ready REALM FOLDER KRB5_CONFIG PORT". It then answers
commands read from stdin, one per line, with one line "ok VALUE" or "error TEXT":

  service PRINCIPAL [KEYTAB]
                      principal with a random key, written to KEYTAB (default: a keytab of its own
                      in the folder); VALUE: keytab path. A test peer started before the principal
                      exists (its port is part of the name) can be given the path in advance
  user NAME           principal with a random key, whose TGT goes into a private credentials cache
                      (kinit with a client keytab, so no password exists); VALUE: "FILE:..." cache name
  env                 VALUE: the environment lines a client needs, separated by tabs

When stdin closes, for whatever reason (the test ended, failed or was killed), the KDC is stopped
and the folder removed. The KDC also dies with this process (parent-death signal).
"""
import ctypes
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REALM = "ORV.TEST"
KDC_START_ATTEMPTS = 5
KDC_READY_SECONDS = 10.0


def free_port():
    # A port the kernel just handed out; krb5kdc binds it a moment later (retried on a clash).
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Realm:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="orv-kdc-")
        self.kdc = None
        self.port = None
        self.krb5_config = os.path.join(self.folder, "krb5.conf")
        self.kdc_profile = os.path.join(self.folder, "kdc.conf")
        self.env = dict(os.environ)
        self.env.update(
            KRB5_CONFIG=self.krb5_config,
            KRB5_KDC_PROFILE=self.kdc_profile,
            KRB5CCNAME="FILE:" + os.path.join(self.folder, "admin.ccache"),
            KRB5RCACHEDIR=self.folder,
        )
        self.env.pop("KRB5_KTNAME", None)
        self.env.pop("KRB5_CLIENT_KTNAME", None)

    def write_config(self, port):
        f = self.folder
        with open(self.kdc_profile, "w") as out:
            out.write(
                f"""[kdcdefaults]
 kdc_listen = 127.0.0.1:{port}
 kdc_tcp_listen = 127.0.0.1:{port}
[realms]
 {REALM} = {{
  database_name = {f}/principal
  key_stash_file = {f}/stash
  acl_file = {f}/kadm5.acl
  kdc_listen = 127.0.0.1:{port}
  kdc_tcp_listen = 127.0.0.1:{port}
 }}
[logging]
 kdc = FILE:{f}/kdc.log
"""
            )
        # TCP only, so that a connect tells when the KDC is up; no DNS anywhere.
        with open(self.krb5_config, "w") as out:
            out.write(
                f"""[libdefaults]
 default_realm = {REALM}
 udp_preference_limit = 1
 dns_lookup_kdc = false
 dns_lookup_realm = false
 dns_canonicalize_hostname = false
 rdns = false
[realms]
 {REALM} = {{
  kdc = 127.0.0.1:{port}
 }}
[domain_realm]
 localhost = {REALM}
"""
            )

    def run(self, *args, stdin_text=None):
        done = subprocess.run(
            list(args), env=self.env, input=stdin_text, capture_output=True, text=True, timeout=30
        )
        if done.returncode != 0:
            raise RuntimeError(f"{args[0]} failed: {done.stderr.strip() or done.stdout.strip()}")
        return done.stdout

    def kadmin(self, query):
        out = self.run("kadmin.local", "-r", REALM, "-q", query)
        return out

    def create(self):
        self.write_config(0)
        # The master password exists only for this run and only in this process.
        master = secrets.token_hex(24)
        self.run("kdb5_util", "create", "-s", "-r", REALM, stdin_text=f"{master}\n{master}\n")
        self.start_kdc()

    def start_kdc(self):
        last_error = "no attempt"
        for _ in range(KDC_START_ATTEMPTS):
            port = free_port()
            self.write_config(port)
            log = open(os.path.join(self.folder, "krb5kdc.out"), "w")
            kdc = subprocess.Popen(
                ["krb5kdc", "-n", "-r", REALM, "-P", os.path.join(self.folder, "kdc.pid")],
                env=self.env,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                preexec_fn=die_with_parent,
            )
            log.close()
            deadline = time.monotonic() + KDC_READY_SECONDS
            while time.monotonic() < deadline:
                if kdc.poll() is not None:
                    break
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                        self.kdc, self.port = kdc, port
                        return
                except OSError:
                    time.sleep(0.02)
            if kdc.poll() is None:
                kdc.kill()
            kdc.wait()
            with open(os.path.join(self.folder, "krb5kdc.out")) as out:
                last_error = out.read().strip() or f"exit status {kdc.returncode}"
        raise RuntimeError(f"krb5kdc did not start: {last_error}")

    def add_service(self, principal, keytab=None):
        if keytab is None:
            keytab = os.path.join(self.folder, "service-" + safe_name(principal) + ".keytab")
        self.kadmin(f"addprinc -randkey {principal}")
        self.kadmin(f"ktadd -k {keytab} {principal}")
        check_kadmin_entry(keytab)
        return keytab

    def add_user(self, name):
        keytab = os.path.join(self.folder, "user-" + safe_name(name) + ".keytab")
        ccache = "FILE:" + os.path.join(self.folder, "user-" + safe_name(name) + ".ccache")
        self.kadmin(f"addprinc -randkey {name}")
        self.kadmin(f"ktadd -k {keytab} {name}")
        check_kadmin_entry(keytab)
        self.run("kinit", "-k", "-t", keytab, "-c", ccache, name)
        return ccache

    def client_env(self):
        return "\t".join(
            [f"KRB5_CONFIG={self.krb5_config}", f"KRB5RCACHEDIR={self.folder}"]
        )

    def stop(self):
        if self.kdc is not None and self.kdc.poll() is None:
            self.kdc.terminate()
            try:
                self.kdc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.kdc.kill()
                self.kdc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def safe_name(text):
    return "".join(c if c.isalnum() else "_" for c in text)


def check_kadmin_entry(keytab):
    # kadmin.local reports some failures on stderr with exit status 0.
    if not os.path.exists(keytab) or os.path.getsize(keytab) == 0:
        raise RuntimeError(f"kadmin.local wrote no keytab {keytab}")


def valid_principal(text):
    return text and all(c.isalnum() or c in "/:.-_@" for c in text)


def serve():
    realm = Realm()
    try:
        realm.create()
        print(f"ready {REALM} {realm.folder} {realm.krb5_config} {realm.port}", flush=True)
        for line in sys.stdin:
            words = line.split()
            try:
                if 2 <= len(words) <= 3 and words[0] == "service" and valid_principal(words[1]):
                    keytab = words[2] if len(words) == 3 else None
                    print("ok " + realm.add_service(words[1], keytab), flush=True)
                elif len(words) == 2 and words[0] == "user" and valid_principal(words[1]):
                    print("ok " + realm.add_user(words[1]), flush=True)
                elif words == ["env"]:
                    print("ok " + realm.client_env(), flush=True)
                else:
                    print("error unknown command", flush=True)
            except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
                print("error " + " ".join(str(e).split()), flush=True)
    except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
        print("error " + " ".join(str(e).split()), flush=True)
        return 1
    finally:
        realm.stop()
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(serve())
