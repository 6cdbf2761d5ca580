#!/usr/bin/env python3
"""The desktop program's start-up failures: with no display it ends with status 101 and the
message "error running Vellumark" on standard error, nothing on standard output."""
import shutil
import subprocess
import sys

from sandbox_env import isolated_env, temp_root


def main():
    binary = sys.argv[1]
    root = temp_root("vellumark-startup-")
    try:
        env = isolated_env(root)
        for var in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(var, None)
        proc = subprocess.run([binary], env=env, capture_output=True, text=True, timeout=60)
        print("status:", proc.returncode, "stderr:", proc.stderr.strip())
        assert proc.returncode == 101, proc.returncode
        lines = proc.stderr.strip().splitlines()
        assert len(lines) == 1 and lines[0].startswith("error running Vellumark"), proc.stderr
        assert proc.stdout == "", proc.stdout

        proc = subprocess.run([binary, "--bogus"], env=env, capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 2 and "usage:" in proc.stderr, (proc.returncode, proc.stderr)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
