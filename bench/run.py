#!/usr/bin/env python3
"""Scan speed, side by side with the tools users compare us to, in one run, page cache warm.

For each tree of make_trees.py it times (median of --runs):
  first      `vellumark scan` on a tree without .vellumark (everything new)
  rescan     `vellumark scan` again with nothing changed
  sha256sum  sha256sum over the same files (one process, like a naive script)
  aide-init  `aide --init`  (num_workers=2, sha256 + size + mtime)
  aide-check `aide --check` against that database
  openssl/N  `openssl dgst -sha256` over the files, divided by the core count (large tree only:
             the hashing limit of this machine)
and prints a table with the ratios that matter: first/aide-init, rescan/aide-check, and for the
large tree first/(openssl/N).

  bench/run.py [--vellumark build/cli/vellumark] [--runs 3] [--trees small tiny large]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(cmd, **kw):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.perf_counter() - t


def files_of(tree):
    out = []
    for d, dirs, names in os.walk(tree):
        dirs[:] = sorted(x for x in dirs if x != ".vellumark")
        out += [os.path.join(d, n) for n in sorted(names)]
    return out


def warm(paths):
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 20):
                pass


def aide_conf(tmp, tree):
    conf = os.path.join(tmp, "aide.conf")
    with open(conf, "w") as f:
        f.write(f"""database_in=file:{tmp}/aide.db
database_out=file:{tmp}/aide.db.new
gzip_dbout=no
num_workers=2
report_url=stdout
Bench = sha256+s+m
{tree} Bench
!{tree}/\\.vellumark
""")
    return conf


def bench_tree(args, tree, cores):
    paths = files_of(tree)
    warm(paths)
    res = {k: [] for k in ["first", "rescan", "sha256sum", "aide-init", "aide-check", "openssl/N"]}
    home = tempfile.mkdtemp(prefix="vm-bench-home-")
    env = dict(os.environ, HOME=home)
    vm = [args.vellumark, "scan", tree]
    for _ in range(args.runs):
        shutil.rmtree(os.path.join(tree, ".vellumark"), ignore_errors=True)
        res["first"].append(timed(vm, env=env))
        res["rescan"].append(timed(vm, env=env))
        res["sha256sum"].append(timed(["xargs", "-0", "sha256sum"], stdin=open_list(paths)))
        tmp = tempfile.mkdtemp(prefix="vm-bench-aide-")
        conf = aide_conf(tmp, tree)
        res["aide-init"].append(timed(["aide", "--init", "-c", conf]))
        os.rename(f"{tmp}/aide.db.new", f"{tmp}/aide.db")
        res["aide-check"].append(timed(["aide", "--check", "-c", conf]))
        shutil.rmtree(tmp)
        if len(paths) <= 16:
            res["openssl/N"].append(timed(["openssl", "dgst", "-sha256"] + paths) / cores)
    shutil.rmtree(home)
    return {k: statistics.median(v) for k, v in res.items() if v}


def open_list(paths):
    f = tempfile.TemporaryFile()
    f.write(b"\0".join(p.encode() for p in paths))
    f.seek(0)
    return f


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vellumark", default=os.path.join(HERE, "..", "build", "cli", "vellumark"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--trees", nargs="*", default=["small", "tiny", "large"])
    ap.add_argument("--root", default=os.path.join(HERE, "trees"))
    args = ap.parse_args()
    for tool in ["aide", "sha256sum", "openssl"]:
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: apt-get install aide coreutils openssl")
    subprocess.run([sys.executable, os.path.join(HERE, "make_trees.py"), args.root] + args.trees,
                   check=True, stdout=subprocess.DEVNULL)
    cores = os.cpu_count() or 1
    print(f"cores: {cores}, runs: {args.runs} (median seconds)")
    print(f"{'tree':6} {'first':>8} {'rescan':>8} {'sha256sum':>9} {'aide-init':>9} "
          f"{'aide-chk':>9} {'openssl/N':>9}  first/init rescan/check first/openssl")
    for name in args.trees:
        r = bench_tree(args, os.path.join(args.root, name), cores)
        o = r.get("openssl/N")
        ossl = f"{o:9.3f}" if o else "        -"
        ratio = f"{r['first'] / o:13.2f}" if o else "            -"
        print(f"{name:6} {r['first']:8.3f} {r['rescan']:8.3f} {r['sha256sum']:9.3f} "
              f"{r['aide-init']:9.3f} {r['aide-check']:9.3f} "
              f"{ossl}  "
              f"{r['first'] / r['aide-init']:10.2f} {r['rescan'] / r['aide-check']:12.2f} "
              f"{ratio}", flush=True)


if __name__ == "__main__":
    main()
