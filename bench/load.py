#!/usr/bin/env python3
"""Load figures: wall time and peak resident memory (/usr/bin/time -v) of the commands users run
on a large folder and on a large ledger.

  folder  the 100,000-file tree of make_trees.py ("tiny"): first scan, rescan, verify, changes,
          dashboard (rpc get_dashboard_data), report (export)
  ledger  a source whose ledger holds --entries entries (default 1,000,000) with a sound chain,
          written directly with SQLite: verify, changes, dashboard, report

  bench/load.py [--vellumark build/cli/vellumark] [--entries 1000000] [--only folder|ledger]
"""
import argparse
import hashlib
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GENESIS = hashlib.sha256(b"ORVANTIS_GENESIS_V1").hexdigest()


def measure(label, cmd, stdin=None):
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, input=stdin, capture_output=True)
    err = r.stderr.decode(errors="replace")
    wall = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", err).group(1)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    status = "ok" if r.returncode == 0 else f"status {r.returncode}"
    print(f"  {label:<28} {wall:>10}  {rss / 1024:8.1f} MiB  {status}", flush=True)
    return r


def rpc_dashboard(vm, src, label):
    lines = json.dumps({"cmd": "switch_source", "args": {"path": src}}) + "\n"
    lines += json.dumps({"cmd": "get_dashboard_data"}) + "\n"
    r = measure(label, [vm, "rpc"], stdin=lines.encode())
    for answer in r.stdout.decode(errors="replace").splitlines():
        if answer.startswith('{"error"'):
            print(f"    rpc answered: {answer[:200]}")


def read_side(vm, src, home):
    measure("verify", [vm, "verify", src])
    measure("changes --json", [vm, "changes", src, "--json"])
    rpc_dashboard(vm, src, "dashboard (rpc)")
    measure("report (export)", [vm, "export", src, "-o", os.path.join(home, "report.json")])


def folder(vm, home):
    trees = os.path.join(HERE, "trees")
    subprocess.run([sys.executable, os.path.join(HERE, "make_trees.py"), trees, "tiny"], check=True)
    src = os.path.join(trees, "tiny")
    subprocess.run(["rm", "-rf", os.path.join(src, ".vellumark")], check=True)
    print("folder of 100,000 files")
    measure("first scan", [vm, "scan", src])
    measure("rescan", [vm, "scan", src])
    read_side(vm, src, home)


def ledger(vm, home, entries):
    src = os.path.join(home, "ledger-src")
    os.makedirs(src)
    with open(os.path.join(src, "a.txt"), "w") as f:
        f.write("a\n")
    subprocess.run([vm, "scan", src], check=True, capture_output=True)
    db = sqlite3.connect(os.path.join(src, ".vellumark", "ledger.db"))
    db.execute("DELETE FROM ledger")
    prev = GENESIS
    rows = []
    for i in range(entries):
        eid = f"{i:024x}"
        ts = f"2026-01-{1 + i // 86_400_000 % 28:02d}T{i // 3_600_000 % 24:02d}:{i // 60_000 % 60:02d}:{i // 1000 % 60:02d}.{i % 1000:03d}000Z"
        etype = "file_modified"
        summary = json.dumps({"file_path": f"d{i % 1000}/f{i}.txt", "harvest_id": 1,
                              "content_hash": hashlib.sha256(eid.encode()).hexdigest()},
                             separators=(",", ":"))
        c = hashlib.sha256(summary.encode()).hexdigest()
        r = hashlib.sha256(f"{etype}:{ts}".encode()).hexdigest()
        h = hashlib.sha256(f"{eid}|{ts}|{etype}|{c}|{r}|{prev}".encode()).hexdigest()
        rows.append((eid, ts, etype, "provenance.harvest", c, r, prev, h, summary, "bench"))
        prev = h
        if len(rows) == 100_000:
            db.executemany("INSERT INTO ledger (entry_id, timestamp, event_type, source, "
                           "content_hash, result_hash, prev_hash, chain_hash, summary, "
                           "workstation) VALUES (?,?,?,?,?,?,?,?,?,?)", rows)
            rows.clear()
    if rows:
        db.executemany("INSERT INTO ledger (entry_id, timestamp, event_type, source, "
                       "content_hash, result_hash, prev_hash, chain_hash, summary, "
                       "workstation) VALUES (?,?,?,?,?,?,?,?,?,?)", rows)
    db.commit()
    db.close()
    print(f"ledger of {entries:,} entries "
          f"({os.path.getsize(os.path.join(src, '.vellumark', 'ledger.db')) >> 20} MiB)")
    read_side(vm, src, home)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vellumark", default=os.path.join(HERE, "..", "build", "cli", "vellumark"))
    ap.add_argument("--entries", type=int, default=1_000_000)
    ap.add_argument("--only", choices=["folder", "ledger"])
    a = ap.parse_args()
    vm = os.path.abspath(a.vellumark)
    with tempfile.TemporaryDirectory() as home:
        os.environ["HOME"] = home
        print(f"{'':2} {'':<28} {'wall':>10}  {'peak RSS':>12}")
        if a.only in (None, "folder"):
            folder(vm, home)
        if a.only in (None, "ledger"):
            ledger(vm, home, a.entries)


if __name__ == "__main__":
    main()
