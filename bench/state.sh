#!/usr/bin/env bash
# How the size of the state costs, in two interleaved runs.
# Reading the registry on the forwarding road: `orvo build` forwarded to a
# stub SDK with 1,000 and with 100,000 versions of the SDK recorded in
# components.json, against the same with one version recorded (the tool
# reads config.json and components.json, resolves the default version and
# runs its program). The stub exits with 3, so the tool records no last-used
# time (that write is a separate cost) and the runs measure the reading and
# resolving alone. 1,000 versions may add at most 1 ms to the median,
# 100,000 at most 100 ms.
# Growing with what is installed: `sdk list-installed` with 5,000 SDK
# versions (each with its program on disk) may take at most 12 times as long
# as with 500, and under 150 ms; `orvo --version`, which discovers the plugin
# commands of every installed component, may take at most 12 times as long
# with 2,000 components (each active, with a manifest declaring one command)
# as with 200. Ten times the state in at most 12 times the time: the work
# grows linearly.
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

# make_listing_home DIR COUNT: COUNT versions 1.<i/100>.<i%100> of the SDK in
# channel "main", each with its program on disk; no default version.
make_listing_home() {
  python3 - "$1" "$2" <<'PY'
import json, os, sys, datetime
home, count = sys.argv[1], int(sys.argv[2])
sdk = os.path.join(home, "orvo", "sdk")
versions = {}
for i in range(count):
    v = "1.%d.%d" % (i // 100, i % 100)
    path = os.path.join(sdk, "orvo-sdk", "main", v)
    os.makedirs(os.path.join(path, "bin"))
    with open(os.path.join(path, "bin", "orvo"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(path, "bin", "orvo"), 0o755)
    versions[v] = {"version": v, "path": path, "installTime": "2024-01-01T00:00:00Z",
                   "lastUsed": "0001-01-01T00:00:00Z"}
with open(os.path.join(sdk, "components.json"), "w") as f:
    json.dump({"installedComponents": {"orvo-sdk": {"channels": {"main": {"versions": versions}}}}},
              f, indent=2)
with open(os.path.join(home, "orvo", "config.json"), "w") as f:
    json.dump({"defaultChannel": "main", "sdkPath": sdk}, f, indent=2)
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
with open(os.path.join(home, "orvo", ".metadata.json"), "w") as f:
    f.write('{\n  "lastNotified": "%s"\n}' % now)
PY
}

# make_components_home DIR COUNT: COUNT components comp-<i>, each at
# main@1.0.0 and active, with a manifest declaring the command run-comp-<i>.
make_components_home() {
  python3 - "$1" "$2" <<'PY'
import json, os, sys, datetime
home, count = sys.argv[1], int(sys.argv[2])
sdk = os.path.join(home, "orvo", "sdk")
installed, active = {}, {}
for i in range(count):
    name = "comp-%04d" % i
    path = os.path.join(sdk, name, "main", "1.0.0")
    os.makedirs(path)
    with open(os.path.join(path, "orvo-component-manifest.json"), "w") as f:
        json.dump({"name": name, "version": "1.0.0",
                   "commands": [{"name": "run-" + name, "description": "Runs " + name,
                                 "binary": "bin/tool"}]}, f, indent=2)
    installed[name] = {"channels": {"main": {"versions": {"1.0.0": {
        "version": "1.0.0", "path": path, "installTime": "2024-01-01T00:00:00Z",
        "lastUsed": "0001-01-01T00:00:00Z"}}}}}
    active[name] = {"track": "stable", "versions": {"stable": "1.0.0"}}
with open(os.path.join(sdk, "components.json"), "w") as f:
    json.dump({"installedComponents": installed}, f, indent=2)
with open(os.path.join(home, "orvo", "config.json"), "w") as f:
    json.dump({"defaultChannel": "main", "sdkPath": sdk,
               "channels": {"main": {"components": active}}}, f, indent=2)
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
with open(os.path.join(home, "orvo", ".metadata.json"), "w") as f:
    f.write('{\n  "lastNotified": "%s"\n}' % now)
PY
}

make_home "$WORK/one" 1
make_home "$WORK/thousand" 1000
make_home "$WORK/hundred-thousand" 100000
make_listing_home "$WORK/list-500" 500
make_listing_home "$WORK/list-5000" 5000
make_components_home "$WORK/comp-200" 200
make_components_home "$WORK/comp-2000" 2000
# The forwarded command must reach the active version: the stub's 3 comes back.
for home in one thousand hundred-thousand; do
  rc=0
  (cd "$WORK" && env -i HOME="$WORK/$home" PATH=/usr/bin:/bin "$ORVO" build) || rc=$?
  [ "$rc" = 3 ] || { echo "orvo build did not reach the stub SDK of $home (exit $rc)" >&2; exit 1; }
done
# The listings must see everything installed: every version sound, every
# component's plugin discovered.
for n in 500 5000; do
  out="$(cd "$WORK" && env -i HOME="$WORK/list-$n" PATH=/usr/bin:/bin "$ORVO" sdk list-installed)"
  { grep -qx "Total: $n versions" <<<"$out" && ! grep -q Corrupt <<<"$out"; } ||
    { echo "sdk list-installed did not list the $n sound versions of list-$n" >&2; exit 1; }
done
for n in 200 2000; do
  out="$(cd "$WORK" && env -i HOME="$WORK/comp-$n" PATH=/usr/bin:/bin "$ORVO" --version)"
  [ "$(grep -c '^  comp-[0-9]* *1\.0\.0$' <<<"$out")" = "$n" ] ||
    { echo "orvo --version did not list the $n plugins of comp-$n" >&2; exit 1; }
done

cd "$WORK"
env -i PATH=/usr/bin:/bin \
  python3 "$OLDPWD/bench/interleave.py" --runs "${RUNS:-60}" --json "$WORK/times.json" \
  --cmd "orvo build, 1 version" "HOME=$WORK/one $ORVO build" \
  --cmd "orvo build, 1,000 versions" "HOME=$WORK/thousand $ORVO build" \
  --cmd "orvo build, 100,000 versions" "HOME=$WORK/hundred-thousand $ORVO build"
echo
env -i PATH=/usr/bin:/bin \
  python3 "$OLDPWD/bench/interleave.py" --runs "${RUNS:-60}" --json "$WORK/growth.json" \
  --cmd "sdk list-installed, 500 versions" "HOME=$WORK/list-500 $ORVO sdk list-installed" \
  --cmd "sdk list-installed, 5,000 versions" "HOME=$WORK/list-5000 $ORVO sdk list-installed" \
  --cmd "orvo --version, 200 components" "HOME=$WORK/comp-200 $ORVO --version" \
  --cmd "orvo --version, 2,000 components" "HOME=$WORK/comp-2000 $ORVO --version"

python3 - "$WORK/times.json" "$WORK/growth.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
g = json.load(open(sys.argv[2]))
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
for what, small, large, under in (
        ("sdk list-installed", "500 versions", "5,000 versions", 150.0),
        ("orvo --version", "200 components", "2,000 components", None)):
    s = g["%s, %s" % (what, small)]["median_ms"]
    l = g["%s, %s" % (what, large)]["median_ms"]
    ratio = l / s if s > 0 else float("inf")
    ok = ratio <= 12 and (under is None or l < under)
    missed |= not ok
    print("%s %s with %s takes %.2f ms, %.2f times its %.2f ms with %s (at most 12 times%s)"
          % ("ok:    " if ok else "MISSED:", what, large, l, ratio, s, small,
             ", under %g ms" % under if under else ""))
sys.exit(1 if missed else 0)
PY
