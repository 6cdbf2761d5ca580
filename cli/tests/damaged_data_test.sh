#!/usr/bin/env bash
# Faults around the data directory, through the real binary: damaged databases, a data directory
# the user may not write, a full disk, a scan killed part-way, two scans at once. Each case checks
# the exit status and the text the user sees, that nothing crashed, and that the evidence is
# still whole afterwards.
#   usage: damaged_data_test.sh path/to/vellumark
set -uo pipefail
bin=$1
tmp=$(mktemp -d)
mnt=""
cleanup() {
  [[ -n "$mnt" ]] && umount "$mnt" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"  # the unprivileged case below must reach its folder
export HOME=$tmp/home
mkdir -p "$HOME"
fails=0

fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}

# run NAME CMD...: runs it, keeping status, stdout and stderr in $st, $out, $err.
run() {
  local name=$1
  shift
  out=$("$@" 2>"$tmp/err")
  st=$?
  err=$(cat "$tmp/err")
  ((st < 128)) || fail "$name: died of signal $((st - 128)): $err"
}

tree() {  # tree DIR N: N small files in a few directories
  local dir=$1 n=$2 i
  mkdir -p "$dir"
  for ((i = 0; i < n; i++)); do
    mkdir -p "$dir/d$((i % 10))"
    printf 'line %d\n' "$i" >"$dir/d$((i % 10))/f$i.txt"
  done
}

q() { sqlite3 "$1" "$2"; }

# --- a provenance.db of garbage bytes: the scan refuses with SQLite's reason, the file is kept --
src=$tmp/garbage
tree "$src" 3
mkdir -p "$src/.vellumark"
head -c 8192 /dev/urandom >"$src/.vellumark/provenance.db"
before=$(sha256sum <"$src/.vellumark/provenance.db")
run garbage-scan "$bin" scan "$src"
[[ $st == 2 ]] || fail "garbage provenance.db: status $st"
[[ $err == *"not a database"* ]] || fail "garbage provenance.db: message '$err'"
[[ $(sha256sum <"$src/.vellumark/provenance.db") == "$before" ]] || fail "garbage provenance.db was changed"

# --- a ledger.db of garbage bytes: verify and scan both say why; neither claims success --------
src=$tmp/garbage_ledger
tree "$src" 3
run first-scan "$bin" scan "$src"
head -c 8192 /dev/urandom >"$src/.vellumark/ledger.db"
run garbage-verify "$bin" verify "$src"
[[ $st == 2 && $out == "Chain not verifiable: "*"not a database"* ]] ||
  fail "garbage ledger.db, verify: status $st, '$out' '$err'"
printf 'more\n' >>"$src/d0/f0.txt"
run garbage-ledger-scan "$bin" scan "$src"
[[ $st == 2 && $err == *"not a database"* ]] || fail "garbage ledger.db, scan: status $st, '$err'"

# --- a truncated ledger.db: never VALID ------------------------------------------------------------
src=$tmp/truncated
tree "$src" 400
run truncated-first-scan "$bin" scan "$src"
size=$(stat -c %s "$src/.vellumark/ledger.db")
truncate -s $((size / 2)) "$src/.vellumark/ledger.db"
run truncated-verify "$bin" verify "$src"
[[ $st != 0 && $out != "Chain VALID"* ]] || fail "truncated ledger.db verified: '$out'"

# --- a read-only data directory: the scan fails with a clear text, nothing is changed -----------
src=$tmp/readonly
tree "$src" 3
run ro-first-scan "$bin" scan "$src"
printf 'changed\n' >"$src/d0/f0.txt"
chown -R 65534:65534 "$src" "$HOME"
chmod a-w "$src/.vellumark" "$src/.vellumark"/*
before=$(cat "$src/.vellumark"/*.db | sha256sum)
as_user=()
[[ $(id -u) == 0 ]] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
run ro-scan "${as_user[@]}" "$bin" scan "$src"
[[ $st == 2 && $err == *"readonly"* ]] || fail "read-only .vellumark: status $st, '$err'"
[[ $(cat "$src/.vellumark"/*.db | sha256sum) == "$before" ]] || fail "read-only databases changed"
chmod -R u+w "$src/.vellumark"
chown -R 0:0 "$HOME" 2>/dev/null

# --- a full disk: the scan fails with SQLite's text; after space is freed all is recorded -------
if [[ $(id -u) == 0 ]] && mkdir -p "$tmp/small" && mount -t tmpfs -o size=2m tmpfs "$tmp/small" 2>/dev/null; then
  mnt=$tmp/small
  src=$mnt/src
  tree "$src" 20
  run full-first-scan "$bin" scan "$src"
  for ((i = 0; i < 100; i++)); do printf 'new file %d with some text\n' "$i" >"$src/n$i.txt"; done
  mkdir -p "$src/.fill"
  dd if=/dev/zero of="$src/.fill/x" bs=4k 2>/dev/null  # until the disk is full
  run full-scan "$bin" scan "$src"
  # SQLite names it "database or disk is full", or "disk I/O error" when the journal write fails.
  [[ $st == 2 && ($err == *"full"* || $err == *"disk I/O error"*) ]] || fail "full disk: status $st, '$err'"
  rm -f "$src/.fill/x"
  run full-verify "$bin" verify "$src"
  [[ $st == 0 ]] || fail "full disk: ledger no longer verifies: '$out'"
  run full-rescan "$bin" scan "$src"
  [[ $st == 0 ]] || fail "full disk: rescan after freeing space: $st '$err'"
  n=$(q "$src/.vellumark/provenance.db" "SELECT count(*) FROM file_metadata")
  [[ $n == 120 ]] || fail "full disk: $n files recorded, want 120"
  run full-verify2 "$bin" verify "$src"
  [[ $st == 0 ]] || fail "full disk: ledger after rescan: '$out'"
  umount "$mnt" && mnt=""
else
  echo "full disk: skipped (needs root to mount a small tmpfs)"
fi

# --- killed part-way, then scanned again: every recorded file has its event, the chain holds ----
src=$tmp/killed
tree "$src" 3000
"$bin" scan "$src" >/dev/null 2>&1 &
pid=$!
sleep 0.4
kill -KILL $pid 2>/dev/null
wait $pid 2>/dev/null
run killed-rescan "$bin" scan "$src"
[[ $st == 0 ]] || fail "rescan after SIGKILL: $st '$err'"
run killed-verify "$bin" verify "$src"
[[ $st == 0 ]] || fail "after SIGKILL: '$out'"
db=$src/.vellumark
sqlite3 "$db/provenance.db" "ATTACH '$db/ledger.db' AS l" \
  "SELECT count(*) FROM file_metadata" \
  "SELECT count(*) FROM file_metadata WHERE file_path NOT IN
     (SELECT json_extract(summary, '\$.file_path') FROM l.ledger WHERE event_type = 'file_created')" \
  >"$tmp/counts"
[[ $(sed -n 1p "$tmp/counts") == 3000 ]] || fail "after SIGKILL: $(sed -n 1p "$tmp/counts") files recorded"
[[ $(sed -n 2p "$tmp/counts") == 0 ]] || fail "after SIGKILL: files recorded without a creation event"

# --- two scans at once: one chain, each file created once --------------------------------------
src=$tmp/twice
tree "$src" 500
"$bin" scan "$src" >/dev/null 2>"$tmp/err1" &
p1=$!
"$bin" scan "$src" >/dev/null 2>"$tmp/err2" &
p2=$!
wait $p1 || fail "concurrent scan 1: $(cat "$tmp/err1")"
wait $p2 || fail "concurrent scan 2: $(cat "$tmp/err2")"
run twice-verify "$bin" verify "$src"
[[ $st == 0 ]] || fail "concurrent scans: '$out'"
created=$(q "$src/.vellumark/ledger.db" "SELECT count(*) FROM ledger WHERE event_type = 'file_created'")
[[ $created == 500 ]] || fail "concurrent scans: $created creation events, want 500"

((fails == 0)) && echo ok
exit $((fails > 0))
