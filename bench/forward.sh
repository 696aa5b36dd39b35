#!/usr/bin/env bash
# Forwarding overhead: `orvo build` forwarded to an installed fake SDK against
# running that fake SDK's program directly, in one hyperfine run. The update
# checks are kept quiet with a fresh .metadata.json.
# Usage: bench/forward.sh [path-to-orvo]   (default: build/orvo)
set -euo pipefail
cd "$(dirname "$0")/.."
ORVO="$(realpath "${1:-build/orvo}")"
[ -x "$ORVO" ] || { echo "no orvo binary at $ORVO (run ./scripts/setup first)" >&2; exit 1; }

TMP_HOME="$(mktemp -d)"
trap 'rm -rf "$TMP_HOME"' EXIT
SDK_DIR="$TMP_HOME/orvo/sdk/orvo-sdk/main/1.0.0"
mkdir -p "$SDK_DIR/bin"
printf '#!/bin/sh\nexit 0\n' >"$SDK_DIR/bin/orvo"
chmod 755 "$SDK_DIR/bin/orvo"
cat >"$TMP_HOME/orvo/sdk/components.json" <<JSON
{
  "installedComponents": {
    "orvo-sdk": {
      "channels": {
        "main": {
          "versions": {
            "1.0.0": {
              "version": "1.0.0",
              "path": "$SDK_DIR",
              "installTime": "2024-01-01T00:00:00Z",
              "lastUsed": "0001-01-01T00:00:00Z"
            }
          }
        }
      }
    }
  }
}
JSON
printf '{\n  "lastNotified": "%s"\n}' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$TMP_HOME/orvo/.metadata.json"

cd "$TMP_HOME"
env -i HOME="$TMP_HOME" PATH="/usr/bin:/bin" \
  hyperfine --warmup 5 --min-runs 50 -N \
  --command-name 'orvo build (forwarded)' "$ORVO build" \
  --command-name 'fake SDK directly' "$SDK_DIR/bin/orvo build"
