#!/usr/bin/env bash
# Reading the registry on the forwarding road: `orvo build` forwarded to a
# stub SDK with 1,000 and with 100,000 versions of the SDK recorded in
# components.json, against the same with one version recorded (the tool
# reads config.json and components.json, resolves the default version and
# runs its program), interleaved in one run. The stub exits with 3, so the
# tool records no last-used time (that write is a separate cost) and the runs
# measure the reading and resolving alone. 1,000 versions may add at most
# 1 ms to the median, 100,000 at most 100 ms.
# Usage: bench/state.sh [path-to-orvo]   (or ORVO=...; default build/orvo)
#        RUNS changes the number of interleaved rounds (default 60).
set -euo pipefail
BENCH_TOOLS=python3 source "$(dirname "$0")/lib.sh"

# make_home DIR COUNT: COUNT versions 1.0.0 .. 1.0.<COUNT-1> of the SDK in
# channel "main", the last one the default and the only one on disk (a stub
# that exits with 3 at once); update checks kept quiet by a fresh .metadata.json.
make_home() {
  python3 - "$1" "$2" <<'PY'
import json, os, sys, datetime
home, count = sys.argv[1], int(sys.argv[2])
sdk = os.path.join(home, "orvo", "sdk")
active = "1.0.%d" % (count - 1)
versions = {}
for i in range(count):
    v = "1.0.%d" % i
    versions[v] = {"version": v, "path": os.path.join(sdk, "orvo-sdk", "main", v),
                   "installTime": "2024-01-01T00:00:00Z", "lastUsed": "0001-01-01T00:00:00Z"}
bin_dir = os.path.join(versions[active]["path"], "bin")
os.makedirs(bin_dir)
with open(os.path.join(bin_dir, "orvo"), "w") as f:
    f.write("#!/bin/sh\nexit 3\n")
os.chmod(os.path.join(bin_dir, "orvo"), 0o755)
with open(os.path.join(sdk, "components.json"), "w") as f:
    json.dump({"installedComponents": {"orvo-sdk": {"channels": {"main": {"versions": versions}}}}},
              f, indent=2)
with open(os.path.join(home, "orvo", "config.json"), "w") as f:
    json.dump({"defaultChannel": "main", "defaultVersion": "main@" + active, "sdkPath": sdk}, f,
              indent=2)
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
with open(os.path.join(home, "orvo", ".metadata.json"), "w") as f:
    f.write('{\n  "lastNotified": "%s"\n}' % now)
PY
}
make_home "$WORK/one" 1
make_home "$WORK/thousand" 1000
make_home "$WORK/hundred-thousand" 100000
# The forwarded command must reach the active version: the stub's 3 comes back.
for home in one thousand hundred-thousand; do
  rc=0
  (cd "$WORK" && env -i HOME="$WORK/$home" PATH=/usr/bin:/bin "$ORVO" build) || rc=$?
  [ "$rc" = 3 ] || { echo "orvo build did not reach the stub SDK of $home (exit $rc)" >&2; exit 1; }
done

cd "$WORK"
env -i PATH=/usr/bin:/bin \
  python3 "$OLDPWD/bench/interleave.py" --runs "${RUNS:-60}" --json "$WORK/times.json" \
  --cmd "orvo build, 1 version" "HOME=$WORK/one $ORVO build" \
  --cmd "orvo build, 1,000 versions" "HOME=$WORK/thousand $ORVO build" \
  --cmd "orvo build, 100,000 versions" "HOME=$WORK/hundred-thousand $ORVO build"

python3 - "$WORK/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
one = r["orvo build, 1 version"]
print()
missed = False
for name, label, limit in (("orvo build, 1,000 versions", "1,000 versions", 1.0),
                           ("orvo build, 100,000 versions", "100,000 versions", 100.0)):
    wall = r[name]["median_ms"] - one["median_ms"]
    cpu = r[name]["cpu_ms"] - one["cpu_ms"]
    ok = wall < limit
    missed |= not ok
    print("%s %s add %.2f ms (CPU %.2f ms) to one version's %.2f ms (under %g ms)"
          % ("ok:    " if ok else "MISSED:", label, wall, cpu, one["median_ms"], limit))
sys.exit(1 if missed else 0)
PY
