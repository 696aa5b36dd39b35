#!/usr/bin/env bash
# Reading the state of 1,000 installed versions and resolving the active one:
# `orvo build` forwarded to a stub SDK with 1,000 versions of the SDK
# recorded in components.json (the tool reads config.json and
# components.json, resolves the default version and runs its program),
# against the same with one version recorded and against the stub run
# directly, in one hyperfine run. The stub exits with 3, so the tool records
# no last-used time (that write is a separate cost) and the runs measure the
# reading and resolving alone. The extra cost of 1,000 versions over one (the
# difference of the means, wall clock and CPU) should stay well under 10 ms.
# Usage: bench/state.sh [path-to-orvo]   (or ORVO=...; default build/orvo)
#        RUNS changes the number of hyperfine runs (default 100).
set -euo pipefail
# A given path is taken from the caller's directory, the default from the repository.
if [ -n "${ORVO:-${1:-}}" ]; then ORVO="$(realpath "${ORVO:-$1}")"; fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ORVO="${ORVO:-$(realpath build/orvo)}"
[ -x "$ORVO" ] || { echo "no orvo binary at $ORVO (run ./scripts/setup first)" >&2; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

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
make_home "$WORK/many" 1000
make_home "$WORK/one" 1
STUB="$WORK/many/orvo/sdk/orvo-sdk/main/1.0.999/bin/orvo"
# The forwarded command must reach the active version: the stub's 3 comes back.
rc=0
env -i HOME="$WORK/many" PATH=/usr/bin:/bin "$ORVO" build || rc=$?
[ "$rc" = 3 ] || { echo "orvo build did not reach the stub SDK (exit $rc)" >&2; exit 1; }

cd "$WORK"
env -i PATH=/usr/bin:/bin \
  hyperfine --warmup 5 --runs "${RUNS:-100}" -N -i --export-json "$WORK/times.json" \
  --command-name "orvo build, 1,000 versions" "env HOME=$WORK/many $ORVO build" \
  --command-name "orvo build, 1 version" "env HOME=$WORK/one $ORVO build" \
  --command-name "stub SDK directly" "env HOME=$WORK/many $STUB build"

python3 - "$WORK/times.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
def ms(name):
    x = r[name]
    return x["mean"] * 1000, (x["user"] + x["system"]) * 1000
many, many_cpu = ms("orvo build, 1,000 versions")
one, one_cpu = ms("orvo build, 1 version")
stub, _ = ms("stub SDK directly")
print()
print("orvo build: %.1f ms with 1,000 versions, %.1f ms with 1 (ratio %.2fx); the stub alone %.1f ms"
      % (many, one, many / one, stub))
state, state_cpu = many - one, many_cpu - one_cpu
ok = state < 10 and state_cpu < 10
print("%s 1,000 versions cost %.1f ms wall clock, %.1f ms CPU over one version (well under 10 ms)"
      % ("ok:    " if ok else "MISSED:", state, state_cpu))
print("        (the tool's whole overhead over the stub with 1,000 versions: %.1f ms)" % (many - stub))
sys.exit(0 if ok else 1)
PY
