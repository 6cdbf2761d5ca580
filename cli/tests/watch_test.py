#!/usr/bin/env python3
"""End-to-end tests of `vellumark watch` and of one scan at a time per folder.

  watch_test.py PATH/TO/vellumark
"""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

VM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/cli/vellumark"


def make_tree(root, n, size=64):
    for i in range(n):
        d = os.path.join(root, f"d{i % 10}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.txt"), "w") as f:
            f.write(f"{i}\n" * (size // 4))


def ledger_rows(root):
    db = sqlite3.connect(os.path.join(root, ".vellumark", "ledger.db"))
    rows = db.execute("SELECT seq, event_type, summary, prev_hash, chain_hash FROM ledger "
                      "ORDER BY seq").fetchall()
    db.close()
    return rows


def assert_chain_linked(test, root):
    rows = ledger_rows(root)
    test.assertTrue(rows)
    for before, after in zip(rows, rows[1:]):
        test.assertEqual(after[3], before[4], f"link broken at seq {after[0]}")


def harvest_rows(root):
    db = sqlite3.connect(os.path.join(root, ".vellumark", "provenance.db"))
    rows = db.execute("SELECT id, files_total, files_new, duration_ms FROM metadata_harvests "
                      "ORDER BY id").fetchall()
    db.close()
    return rows


class Lines:
    """Collects a process's stdout lines on a thread."""

    def __init__(self, proc):
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc):
        for line in proc.stdout:
            with self.cv:
                self.lines.append(line)
                self.cv.notify_all()

    def wait_for(self, pred, timeout=30):
        with self.cv:
            ok = self.cv.wait_for(lambda: any(pred(l) for l in self.lines), timeout)
        if not ok:
            raise AssertionError(f"no matching line in {self.lines}")
        return [l for l in self.lines if pred(l)]


class WatchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        self.src = os.path.join(self.tmp.name, "src")
        os.makedirs(self.home)
        os.makedirs(self.src)
        self.env = dict(os.environ, HOME=self.home)

    def tearDown(self):
        self.tmp.cleanup()

    def start_watch(self):
        return subprocess.Popen([VM, "watch", self.src, "--json", "--interval-seconds", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env)

    def test_repeats_honours_settings_and_survives_a_failed_scan(self):
        make_tree(self.src, 3)
        proc = self.start_watch()
        try:
            out = Lines(proc)
            out.wait_for(lambda l: json.loads(l)["files_total"] == 3)
            # A settings change between scans applies to the next scan.
            with open(os.path.join(self.src, ".vellumark", "config.json"), "w") as f:
                json.dump({"exclude": ["f1.txt"]}, f)
            out.wait_for(lambda l: json.loads(l)["files_total"] == 2)
            # A database that cannot be opened fails the scan; the watcher goes on.
            db = os.path.join(self.src, ".vellumark", "provenance.db")
            n_before = len(out.lines)
            with open(db, "wb") as f:
                f.write(b"this is not a database" * 100)
            time.sleep(2.5)
            self.assertEqual(proc.poll(), None, "watcher stopped after a failed scan")
            os.remove(db)
            out.wait_for(lambda l: out.lines.index(l) >= n_before and
                         json.loads(l)["files_new"] == 2)
        finally:
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("scan failed: ", err)
        with open(os.path.join(self.home, ".vellumark", "sources.json")) as f:
            self.assertEqual(json.load(f), [{"path": self.src, "type": "local"}])

    def test_sigterm_during_a_scan_leaves_no_half_recorded_scan(self):
        make_tree(self.src, 4000, size=2048)
        proc = self.start_watch()
        time.sleep(0.3)  # inside the first scan
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        harvests = harvest_rows(self.src)
        self.assertEqual(len(harvests), 1)
        completed = [json.loads(r[2])["harvest_id"] for r in ledger_rows(self.src)
                     if r[1] == "harvest_completed"]
        self.assertEqual(completed, [h[0] for h in harvests])
        self.assertEqual(harvests[0][1], 4000)
        assert_chain_linked(self, self.src)

    def test_two_scans_of_one_folder_run_one_after_the_other(self):
        make_tree(self.src, 3000, size=2048)
        procs = [subprocess.Popen([VM, "scan", self.src, "--json"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=self.env)
                 for _ in range(2)]
        results = []
        for p in procs:
            out, err = p.communicate(timeout=120)
            self.assertEqual(p.returncode, 0, err)
            results.append(json.loads(out))
        self.assertEqual(sorted(r["harvest_id"] for r in results), [1, 2])
        first, second = sorted(results, key=lambda r: r["harvest_id"])
        self.assertEqual((first["files_new"], second["files_new"]), (3000, 0))
        self.assertEqual(second["files_skipped"], 3000)
        # The second scan's events all follow the first's: no interleaving.
        ids = [json.loads(r[2])["harvest_id"] for r in ledger_rows(self.src)]
        self.assertEqual(ids, sorted(ids))
        assert_chain_linked(self, self.src)


if __name__ == "__main__":
    unittest.main(verbosity=2)
