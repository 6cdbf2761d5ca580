#!/usr/bin/env bash
# Runs the browser end-to-end tests: Debian's Chromium driven by playwright-core against the
# built `vellumark serve`. Expects a build in build/ (or BUILD_DIR); installs the pinned npm
# packages when they are missing. Screenshots of every tab land in build/ui-screenshots/.
set -euo pipefail
cd "$(dirname "$0")"
root=$(cd ../../.. && pwd)
export VELLUMARK_BUILD_DIR=${VELLUMARK_BUILD_DIR:-$root/${BUILD_DIR:-build}}
if [[ ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
rm -rf "$VELLUMARK_BUILD_DIR/ui-screenshots"
# Arguments name test files to run (default: all of them).
if (($# == 0)); then set -- ./*.test.mjs; fi
exec node --test --test-concurrency=1 --test-reporter=spec "$@"
