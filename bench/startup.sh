#!/usr/bin/env bash
# Start-up cost of the tool: `orvo --help` (help page without an SDK) against
# /bin/true, measured in one hyperfine run so the ratio is printed directly.
# Usage: bench/startup.sh [path-to-orvo]   (default: build/orvo)
set -euo pipefail
cd "$(dirname "$0")/.."
ORVO="$(realpath "${1:-build/orvo}")"
[ -x "$ORVO" ] || { echo "no orvo binary at $ORVO (run ./scripts/setup first)" >&2; exit 1; }

# A throw-away home: the tool reads and creates its state there, never in the
# real home directory. The metadata file marks the update notice as recent so
# that no background update check starts.
TMP_HOME="$(mktemp -d)"
trap 'rm -rf "$TMP_HOME"' EXIT
mkdir -p "$TMP_HOME/orvo"
printf '{\n  "lastNotified": "%s"\n}' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$TMP_HOME/orvo/.metadata.json"

env -i HOME="$TMP_HOME" PATH="/usr/bin:/bin" \
  hyperfine --warmup 5 --min-runs 50 -N \
  --command-name 'orvo --help' "$ORVO --help" \
  --command-name '/bin/true' '/bin/true'
