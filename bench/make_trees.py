#!/usr/bin/env python3
"""Builds the reproducible benchmark trees under a directory (default: bench/trees).

  small  10,000 files of 1-20 KiB in 100 folders (a mix of code, docs and data)
  tiny   100,000 files of 32-512 bytes in 1,000 folders
  large  5 files of 200 MiB

Content comes from a seeded generator, so every run builds byte-identical trees. Existing trees
are kept when their marker file matches.
"""
import os
import random
import sys

EXTS = [".py", ".js", ".md", ".txt", ".json", ".csv", ".c", ".yml", ".html", ".rs"]
TREES = {
    "small": dict(files=10_000, dirs=100, lo=1024, hi=20 * 1024),
    "tiny": dict(files=100_000, dirs=1_000, lo=32, hi=512),
    "large": dict(files=5, dirs=1, lo=200 << 20, hi=200 << 20),
}


def text_block(rng, size):
    # Lines of printable text with some blank lines, like source code.
    words = [b"alpha", b"beta", b"gamma", b"delta", b"  ", b"return", b"x = 1", b"{", b"}"]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(words) for _ in range(rng.randint(0, 8))) + b"\n"
    return bytes(out[:size])


def build(root, name, spec):
    path = os.path.join(root, name)
    marker = os.path.join(root, f".{name}.done")
    stamp = repr(spec)
    if os.path.exists(marker) and open(marker).read() == stamp:
        return path
    os.makedirs(path, exist_ok=True)
    rng = random.Random(name)
    chunk = text_block(random.Random(7), 1 << 20)
    for i in range(spec["files"]):
        d = os.path.join(path, f"d{i % spec['dirs']:04d}")
        os.makedirs(d, exist_ok=True)
        size = rng.randint(spec["lo"], spec["hi"])
        f = os.path.join(d, f"f{i:06d}{EXTS[i % len(EXTS)]}")
        with open(f, "wb") as out:
            if size <= len(chunk):
                off = rng.randint(0, len(chunk) - size)
                out.write(chunk[off:off + size])
            else:
                # Large files: the text block repeated with a per-file prefix so digests differ.
                out.write(f"file {i}\n".encode())
                left = size - out.tell()
                while left > 0:
                    n = min(left, len(chunk))
                    out.write(chunk[:n])
                    left -= n
    open(marker, "w").write(stamp)
    return path


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "trees")
    names = sys.argv[2:] or list(TREES)
    os.makedirs(root, exist_ok=True)
    for n in names:
        print(build(root, n, TREES[n]))


if __name__ == "__main__":
    main()
