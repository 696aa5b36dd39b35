#!/usr/bin/env bash
# Start-up cost of the tool: `orvo --version` and `orvo --help` (the help page
# without an installed SDK) against /bin/true, interleaved in one run; each
# median may be at most 1.5 times /bin/true's (on a quiet machine).
# Usage: bench/startup.sh [path-to-orvo]   (or ORVO=...; default build/orvo)
#        RUNS changes the number of interleaved rounds (default 150);
#        BASELINE=path times a second binary in the same run (e.g. a build
#        configured otherwise) and prints its figures beside the tool's.
set -euo pipefail
if [ -n "${BASELINE:-}" ]; then BASELINE="$(realpath "$BASELINE")"; fi
BENCH_TOOLS=python3 source "$(dirname "$0")/lib.sh"

# A throw-away home: the tool reads and creates its state there, never in the
# real home directory; no background update check starts.
mark_notified "$WORK"

cd "$WORK"
env -i HOME="$WORK" PATH=/usr/bin:/bin \
  python3 "$OLDPWD/bench/interleave.py" --runs "${RUNS:-150}" --json "$WORK/times.json" \
  --cmd "/bin/true" "/bin/true" \
  --cmd "orvo --version" "$ORVO --version" \
  --cmd "orvo --help" "$ORVO --help" \
  ${BASELINE:+--cmd "baseline --version" "$BASELINE --version"} \
  ${BASELINE:+--cmd "baseline --help" "$BASELINE --help"}

python3 - "$WORK/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
base = r["/bin/true"]["median_ms"]
print()
for name in ("baseline --version", "baseline --help"):
    if name in r:
        print("        %s takes %.2f times /bin/true" % (name, r[name]["median_ms"] / base))
missed = False
for name in ("orvo --version", "orvo --help"):
    ratio = r[name]["median_ms"] / base
    ok = ratio <= 1.5
    missed |= not ok
    print("%s %s takes %.2f times /bin/true (at most 1.5)" % ("ok:    " if ok else "MISSED:", name, ratio))
sys.exit(1 if missed else 0)
PY
