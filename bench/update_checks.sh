#!/usr/bin/env bash
# Cost of the background update checks: `orvo build` (forwarded to a fake SDK)
# with the checks running against a package server that accepts connections
# and never answers, against the same command with the checks quiet (a fresh
# .metadata.json). The post-run's bounded wait (100 ms) is the only cost the
# checks may add; the silent server must never hold the command longer.
# Usage: bench/update_checks.sh [path-to-orvo]   (default: build/orvo)
set -euo pipefail
BENCH_TOOLS="hyperfine python3" source "$(dirname "$0")/lib.sh"

# The silent server: takes every connection on 127.0.0.1 and keeps it open
# without a byte of answer; it prints its port first.
python3 -u - >"$WORK/port" <<'PY' &
import socket, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(512)
print(s.getsockname()[1], flush=True)
held = []
while True:
    conn, _ = s.accept()
    held.append(conn)
PY
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
PORT="$(head -n1 "$WORK/port")"
[ -n "$PORT" ] || { echo "silent server did not start" >&2; exit 1; }

write_backend "$WORK/backend.json" 60

# One throw-away home with a fake SDK; $2 is the lastNotified time.
printf '#!/bin/sh\nexit 0\n' >"$WORK/sdk-program"
make_home() {
  make_sdk_home "$1" "$WORK/sdk-program"
  mark_notified "$1" "$2"
}

# Checks quiet: notified just now. Checks running: notified long ago; with a
# silent server no notice is ever shown, so every run checks again.
make_home "$WORK/quiet" "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
make_home "$WORK/checking" "2000-01-01T00:00:00Z"

cd "$WORK"
env -i PATH="/usr/bin:/bin" ORVO_BACKEND_CONFIG_OVERRIDE_PATH="$WORK/backend.json" \
  hyperfine --warmup 3 --min-runs 30 -N \
  --command-name 'orvo build, checks quiet' "env HOME=$WORK/quiet $ORVO build" \
  --command-name 'orvo build, checks against a silent server' "env HOME=$WORK/checking $ORVO build"
