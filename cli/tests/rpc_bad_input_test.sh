#!/usr/bin/env bash
# `vellumark rpc` fed hostile lines: a request nested a million levels deep, a very long line,
# bytes that are not UTF-8. Each gets one error answer and the loop goes on; the process
# ends with status 0 at end of input.
#   usage: rpc_bad_input_test.sh path/to/vellumark
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home
mkdir -p "$HOME"

python3 - "$tmp/in" <<'PY'
import sys
deep = 1_000_000
with open(sys.argv[1], "wb") as f:
    f.write(b'{"cmd":"get_sources","args":{"a":' + b"[" * deep + b"]" * deep + b"}}\n")
    f.write(b'{"cmd":"x' + b"y" * 5_000_000 + b'"}\n')
    f.write(b'{"cmd":"\xff\xfe"}\n')
    f.write(b'{"cmd":"get_sources"}\n')
PY
status=0
out=$("$bin" rpc <"$tmp/in") || status=$?
[[ $status == 0 ]] || { echo "FAIL: exit status $status" >&2; exit 1; }
lines=$(printf '%s\n' "$out" | wc -l)
[[ $lines == 4 ]] || { echo "FAIL: $lines answer lines, want 4" >&2; exit 1; }
errors=$(printf '%s\n' "$out" | head -n 3 | grep -c '^{"error":' || true)
[[ $errors == 3 ]] || { printf 'FAIL: want 3 errors first, got:\n%s\n' "$(printf '%s\n' "$out" | cut -c1-200)" >&2; exit 1; }
[[ $(printf '%s\n' "$out" | tail -n 1) == '{"result":[]}' ]] || { echo "FAIL: last answer" >&2; exit 1; }
echo ok
