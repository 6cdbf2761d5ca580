#!/usr/bin/env bash
# End to end through the real binary: `vellumark rpc` answers JSON lines in order, and the
# read-side subcommands give the documented output and exit statuses.
#   usage: rpc_and_subcommands_test.sh path/to/vellumark
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home
mkdir -p "$HOME" "$tmp/src" "$tmp/empty"
printf 'hello\n' >"$tmp/src/a.txt"
src=$tmp/src
fails=0

check() {  # check NAME EXPECTED ACTUAL
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3" >&2
    fails=$((fails + 1))
  fi
}

# --- rpc: one answer line per request line, in order; the loop survives bad lines ----------------
status=0
actual=$("$bin" rpc <<EOF2 | sed 's/"duration_ms":[0-9]*/"duration_ms":N/'
{"cmd":"get_sources"}
{"cmd":"get_dashboard_data"}
this is not json
[1,2]
{"cmd":"nope","args":{}}
{"cmd":"get_settings","args":5}
{"cmd":"setup_source","args":{}}
{"cmd":"setup_source","args":{"path":"$src/a.txt"}}
{"cmd":"setup_source","args":{"path":"$src","extra":1}}
{"cmd":"save_settings","args":{"settings":{"interval_minutes":5}}}
{"cmd":"get_settings"}
{"cmd":"get_sources"}
{"cmd":"export_report"}
EOF2
) || status=$?
expected=$(cat <<EOF2
{"result":[]}
{"error":"No source configured"}
{"error":"invalid request: not a JSON value"}
{"error":"invalid request: expected an object with a string \"cmd\""}
{"error":"unknown command: nope"}
{"error":"invalid request: \"args\" must be an object"}
{"error":"invalid args \`path\` for command \`setup_source\`: missing field \`path\`"}
{"error":"Not a directory: $src/a.txt"}
{"result":{"ok":true,"files_total":1,"files_new":1,"duration_ms":N}}
{"result":true}
{"result":{"interval_minutes":5,"snapshot_retain":10}}
{"result":[{"path":"$src","source_type":"local"}]}
{"result":"$src/.vellumark/compliance-report.json"}
EOF2
)
check "rpc answers" "$expected" "$actual"
check "rpc exit status" 0 "$status"
check "rpc on empty input" "" "$("$bin" rpc </dev/null)"

# --- subcommands ---------------------------------------------------------------------------------
out=$("$bin" verify "$src") && status=0 || status=$?
check "verify valid status" 0 "$status"
check "verify valid text" "Chain VALID: 2 entries" "${out%%,*}"
out=$("$bin" verify --json "$src")
check "verify --json" '"valid":true,"entries":2,"breaks":[]' "$(grep -o '"valid":true,"entries":2,"breaks":\[\]' <<<"$out")"
out=$("$bin" verify "$tmp/empty") && status=0 || status=$?
check "verify without ledger" "2 Chain not verifiable: No ledger found" "$status $out"
"$bin" verify "$tmp/none" 2>/dev/null && status=0 || status=$?
check "verify missing folder" 2 "$status"

check "changes --json count" 2 "$("$bin" changes --json "$src" | grep -o '"seq":' | wc -l)"
# The list printed item by item is the command table's answer, byte for byte.
for cmd in changes history; do
  rpc_result=$(printf '{"cmd":"switch_source","args":{"path":"%s"}}\n{"cmd":"get_%s"}\n' "$src" \
    "$([[ $cmd == changes ]] && echo changes || echo harvest_history)" | "$bin" rpc | sed -n 2p)
  check "$cmd --json is the rpc answer" "$rpc_result" "{\"result\":$("$bin" $cmd --json "$src")}"
done
check "changes lines" 2 "$("$bin" changes "$src" | wc -l)"
check "history lines" 1 "$("$bin" history "$src" | wc -l)"
check "history --json" '"files_total":1,"files_new":1' "$("$bin" history --json "$src" | grep -o '"files_total":1,"files_new":1')"
check "sources --json" "[{\"path\":\"$src\",\"source_type\":\"local\"}]" "$("$bin" sources --json)"
check "sources" "$src	local" "$("$bin" sources)"

out=$("$bin" export "$src" -o "$tmp/limited.json" --start 2099-01-01T00:00:00.000000Z)
check "export path" "$tmp/limited.json" "$out"
check "export limited" '"total_events": 0,' "$(grep -o '"total_events": 0,' "$tmp/limited.json")"
check "export default path" "$src/.vellumark/compliance-report.json" "$("$bin" export "$src")"

# A tampered link: verify reports the break and exits 1.
sqlite3 "$src/.vellumark/ledger.db" "UPDATE ledger SET prev_hash = 'x' WHERE seq = 2"
out=$("$bin" verify "$src") && status=0 || status=$?
check "verify broken status" 1 "$status"
check "verify broken text" "breaks at seq 2" "${out##*; }"

if ((fails)); then exit 1; fi
echo "all checks passed"
