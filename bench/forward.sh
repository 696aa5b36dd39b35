#!/usr/bin/env bash
# Forwarding overhead: `orvo build` forwarded to an installed SDK whose
# program is a copy of /bin/true, against the floor of any forwarder that
# must outlive its child (bench/spawn_floor.c: posix_spawn, wait, exit with
# the child's status) and the program run directly, interleaved in one run.
# The overhead of each is its median minus the program's own. The update
# checks are kept quiet with a fresh .metadata.json; the last-used record is
# written as in real use. The floor with "-w" also makes the durable write a
# record of use needs (lock file, read, temporary file, fsync, rename) to a
# copy of components.json: the tool's overhead may be at most 1.6 times that
# floor's (on a quiet machine).
# Usage: bench/forward.sh [path-to-orvo]   (or ORVO=...; default build/orvo)
#        RUNS changes the number of interleaved rounds (default 150);
#        BASELINE=path times a second binary in the same run (e.g. a build
#        configured otherwise) and prints its overhead beside the tool's.
set -euo pipefail
if [ -n "${BASELINE:-}" ]; then BASELINE="$(realpath "$BASELINE")"; fi
BENCH_TOOLS="python3 cc" source "$(dirname "$0")/lib.sh"

cc -O2 -o "$WORK/spawn_floor" bench/spawn_floor.c

HOME_DIR="$WORK/home"
make_sdk_home "$HOME_DIR" /bin/true
mark_notified "$HOME_DIR"
SDK="$SDK_PROGRAM"
RECORD="$WORK/record/components.json"
mkdir -p "$WORK/record"
cp "$HOME_DIR/orvo/sdk/components.json" "$RECORD"

# The forwarded command must reach the SDK and record its use.
(cd "$HOME_DIR" && env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin "$ORVO" build) ||
  { echo "orvo build did not reach the SDK program" >&2; exit 1; }
grep -q '"lastUsed": "0001' "$HOME_DIR/orvo/sdk/components.json" &&
  { echo "orvo build did not record the last use" >&2; exit 1; }

cd "$HOME_DIR"
env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin \
  python3 "$OLDPWD/bench/interleave.py" --runs "${RUNS:-150}" --json "$WORK/times.json" \
  --cmd "SDK program directly" "$SDK build" \
  --cmd "floor (spawn_floor)" "$WORK/spawn_floor $SDK build" \
  --cmd "floor + durable write" "$WORK/spawn_floor -w $RECORD $SDK build" \
  --cmd "orvo build (forwarded)" "$ORVO build" \
  ${BASELINE:+--cmd "baseline build (forwarded)" "$BASELINE build"}

python3 - "$WORK/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
sdk = r["SDK program directly"]
floor = r["floor (spawn_floor)"]
orvo = r["orvo build (forwarded)"]
f_wall, o_wall = floor["median_ms"] - sdk["median_ms"], orvo["median_ms"] - sdk["median_ms"]
f_cpu, o_cpu = floor["cpu_ms"] - sdk["cpu_ms"], orvo["cpu_ms"] - sdk["cpu_ms"]
w_wall = r["floor + durable write"]["median_ms"] - sdk["median_ms"]
ratio = o_wall / w_wall if w_wall > 0 else float("inf")
print()
print("overhead over the SDK program: floor %.2f ms, orvo %.2f ms (CPU: floor %.2f ms, orvo %.2f ms)"
      % (f_wall, o_wall, f_cpu, o_cpu))
print("floor + durable write: %.2f ms overhead, %.2f ms of it the write; orvo's overhead is %.2f"
      " times the floor's" % (w_wall, w_wall - f_wall, o_wall / f_wall if f_wall > 0 else float("inf")))
if "baseline build (forwarded)" in r:
    b_wall = r["baseline build (forwarded)"]["median_ms"] - sdk["median_ms"]
    print("        the baseline's overhead: %.2f ms, %.2f times the floor's with the durable write"
          % (b_wall, b_wall / w_wall if w_wall > 0 else float("inf")))
ok = ratio <= 1.6
print("%s orvo's forwarding overhead is %.2f times the floor's with the durable write (at most 1.6)"
      % ("ok:    " if ok else "MISSED:", ratio))
sys.exit(0 if ok else 1)
PY
