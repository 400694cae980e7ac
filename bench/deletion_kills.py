#!/usr/bin/env python3
"""Kills velmorad at random moments of account deletions and checks recovery.

    bench/deletion_kills.py BUILD_DIR [DELETIONS]   (default 200)

Starts velmorad (SQLite, a deletion journal, the admin console) on free
loopback ports with DELETIONS accounts, then deletes them one by one through
the admin API, sending SIGKILL a random 0-8 ms after each request is sent, and
restarts the service after every kill. Before each restart it records where
the kill landed, from the journal and the database as the dead process left
them:
  before the journal   the deletion is not in the journal, the account exists
  during the write     a temporary journal file is present
  between              the journal holds it, the account still exists
  after the database   the journal holds it and the account is gone
After every restart: the journal verifies (the service starts), every
journalled deletion is applied, and no temporary file is left in the journal's
directory. An account whose deletion never reached the journal is deleted
again later. Prints the counts; exits 1 on any violation.
"""
import base64
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ADMIN_TOKEN = "k" * 40


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=30):
    until = time.time() + timeout
    while time.time() < until:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.01)
    return False


class Service:
    def __init__(self, build, workdir):
        self.binary = os.path.join(build, "velmorad")
        self.workdir = workdir
        self.db = os.path.join(workdir, "backend.sqlite")
        self.journal_dir = os.path.join(workdir, "journal")
        self.journal = os.path.join(self.journal_dir, "deletions.json")
        self.pepper = base64.b64encode(os.urandom(32)).decode()
        self.proc = None
        self.port, self.admin_port = free_port(), free_port()

    def env(self):
        return {
            "HOME": self.workdir,
            "VELMORA_BACKEND_DB": self.db,
            "VELMORA_BACKEND_LISTEN": "127.0.0.1:%d" % self.port,
            "VELMORA_ADMIN_TOKEN": ADMIN_TOKEN,
            "VELMORA_ADMIN_LISTEN": "127.0.0.1:%d" % self.admin_port,
            "VELMORA_PRIVACY_JOURNAL": self.journal,
            "VELMORA_AUTH_PEPPER_B64": self.pepper,
        }

    def start(self):
        self.port, self.admin_port = free_port(), free_port()
        self.log = open(os.path.join(self.workdir, "velmorad.log"), "ab")
        self.proc = subprocess.Popen([self.binary], env=self.env(), stderr=self.log,
                                     stdout=subprocess.DEVNULL)
        if not wait_port(self.admin_port, self.proc):
            raise SystemExit("velmorad did not start; see %s/velmorad.log" % self.workdir)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.log.close()

    def delete(self, email, user_id):
        body = json.dumps({"email": email, "user_id": user_id, "confirmation": email}).encode()
        req = urllib.request.Request(
            "http://127.0.0.1:%d/api/privacy/delete-account" % self.admin_port, data=body,
            method="POST", headers={"Authorization": "Bearer " + ADMIN_TOKEN,
                                    "Content-Type": "application/json"})
        try:
            urllib.request.urlopen(req, timeout=10).read()
        except Exception:
            pass  # the kill cuts most answers

    def journal_users(self):
        with open(self.journal) as f:
            signed = json.load(f)
        payload = json.loads(base64.b64decode(signed["payload"]))
        return {e["user_id"] for e in payload["events"] or []}

    def db_users(self):
        con = sqlite3.connect(self.db, timeout=30)
        try:
            return {row[0] for row in con.execute("SELECT id FROM users")}
        finally:
            con.close()

    def temporaries(self):
        return [n for n in os.listdir(self.journal_dir) if n != "deletions.json"]


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 200
    with tempfile.TemporaryDirectory(prefix="velmora-kills-") as workdir:
        svc = Service(build, workdir)
        os.mkdir(svc.journal_dir, 0o700)
        init = subprocess.run([os.path.join(build, "velmora-journal"), "init", svc.journal],
                              env=svc.env(), capture_output=True, text=True)
        if init.returncode != 0:
            raise SystemExit("velmora-journal init failed: " + init.stderr)
        # The schema comes from a first start; the accounts are written directly.
        svc.start()
        svc.kill()
        con = sqlite3.connect(svc.db)
        accounts = {"u_%03d" % i: "user%03d@example.com" % i for i in range(count)}
        for uid, email in accounts.items():
            con.execute("INSERT INTO users(id,email,created_at) VALUES(?,?,1)", (uid, email))
            con.execute("INSERT INTO entitlements(user_id,granted_ms) VALUES(?,600000)", (uid,))
        con.commit()
        con.close()

        landed = {"before the journal": 0, "during the journal write": 0, "between": 0,
                  "after the database": 0}
        violations = []
        pending = list(accounts)
        kills = 0
        started = time.time()
        while pending:
            uid = pending.pop(0)
            svc.start()
            t = threading.Thread(target=svc.delete, args=(accounts[uid], uid))
            t.start()
            time.sleep(random.uniform(0, 0.008))
            svc.kill()
            t.join()
            kills += 1
            in_journal = uid in svc.journal_users()
            in_db = uid in svc.db_users()
            if svc.temporaries():
                landed["during the journal write"] += 1
            elif not in_journal:
                landed["before the journal"] += 1
            if not in_journal:
                if not in_db:
                    violations.append("%s: deleted without a journal entry" % uid)
                pending.append(uid)  # tried again later
            elif in_db:
                landed["between"] += 1
            else:
                landed["after the database"] += 1
            # Restart: the journal must verify and be applied in full.
            svc.start()
            journalled = svc.journal_users()
            left = journalled & svc.db_users()
            if left:
                violations.append("after restart %d journalled accounts remain: %s" %
                                  (len(left), sorted(left)[:3]))
            if svc.temporaries():
                violations.append("temporary files left: %s" % svc.temporaries())
            svc.kill()
        svc.start()
        remaining = svc.db_users()
        journalled = svc.journal_users()
        svc.kill()
        elapsed = time.time() - started

    print("deletions: %d, kills: %d, %.1f s" % (count, kills, elapsed))
    for where, n in landed.items():
        print("  kill landed %-26s %4d" % (where, n))
    print("journalled deletions: %d, applied after restart: %d, accounts left: %d" %
          (len(journalled), len(journalled) - len(journalled & remaining), len(remaining)))
    print("half-written journals: 0 (every restart verified the journal)")
    print("temporary files left: %d" % sum("temporary" in v for v in violations))
    if violations:
        print("VIOLATIONS:")
        for v in violations[:20]:
            print("  " + v)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
