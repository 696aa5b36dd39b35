#!/usr/bin/env bash
# `component prune` over 1,000 installed versions: 100 components of 10
# versions each, every version a small tree (two files) in the install tree,
# the newest of each component active and every component depending on the
# one before it, so that 900 versions are candidates.
#   - planning: `prune --dry-run --json` (reads both state files, classifies
#     every version, measures every candidate's tree) against
#     `component list --json` on the same home (reads the same state files
#     and prints every component), in one hyperfine run; the planning's extra
#     cost (the difference of the means) should stay under 100 ms;
#   - removal: `prune -y --json` on a fresh copy of the home each run against
#     `rm -rf` of the same trees, with the writes of components.json counted
#     (renames onto it, from strace): at most one per removed version.
# Usage: bench/prune.sh [path-to-orvo]   (or ORVO=...; default build/orvo)
#        RUNS changes the number of hyperfine runs (default 20).
set -euo pipefail
if [ -n "${ORVO:-${1:-}}" ]; then ORVO="$(realpath "${ORVO:-$1}")"; fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ORVO="${ORVO:-$(realpath build/orvo)}"
[ -x "$ORVO" ] || { echo "no orvo binary at $ORVO (run ./scripts/setup first)" >&2; exit 1; }
for tool in hyperfine strace python3; do
  command -v "$tool" >/dev/null ||
    { echo "$tool is needed for this bench (Debian package $tool: sudo apt-get install $tool)" >&2; exit 1; }
done
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK/run" <<'PY'
import json, os, sys, datetime
home = sys.argv[1]
sdk = os.path.join(home, "orvo", "sdk")
installed, components = {}, {}
for c in range(100):
    name = "comp%03d" % c
    versions = {}
    for v in range(10):
        ver = "1.0.%d" % v
        path = os.path.join(sdk, name, "main", ver)
        os.makedirs(os.path.join(path, "bin"))
        with open(os.path.join(path, "bin", "tool"), "w") as f:
            f.write("#!/bin/sh\n" + "x" * 200)
        with open(os.path.join(path, "manifest.json"), "w") as f:
            f.write("{}")
        rec = {"version": ver, "path": path, "installTime": "2024-01-01T00:00:00Z",
               "lastUsed": "0001-01-01T00:00:00Z"}
        if c > 0:
            rec["dependencies"] = [{"name": "comp%03d" % (c - 1), "version_spec": "^1.0.9"}]
        versions[ver] = rec
    installed[name] = {"channels": {"main": {"versions": versions}}}
    components[name] = {"track": "stable", "versions": {"stable": "1.0.9"}}
with open(os.path.join(sdk, "components.json"), "w") as f:
    json.dump({"installedComponents": installed}, f, indent=2)
with open(os.path.join(home, "orvo", "config.json"), "w") as f:
    json.dump({"defaultChannel": "main", "sdkPath": sdk,
               "channels": {"main": {"components": components}}}, f, indent=2)
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
with open(os.path.join(home, "orvo", ".metadata.json"), "w") as f:
    f.write('{\n  "lastNotified": "%s"\n}' % now)
PY
# The state files name absolute paths: every run gets the same home back
# from this archive.
T="$WORK/run"
tar -C "$WORK" -cf "$WORK/home.tar" run

# The plan must name the 900 candidates.
n="$(env -i HOME="$T" PATH=/usr/bin:/bin "$ORVO" component prune --dry-run --json |
     python3 -c 'import json,sys; print(len(json.load(sys.stdin)["removed"]))')"
[ "$n" = 900 ] || { echo "prune --dry-run planned $n removals, not 900" >&2; exit 1; }

# Removal once under strace: count the registry's replacements.
env -i HOME="$T" PATH=/usr/bin:/bin \
  strace -f -qq -e trace=rename,renameat,renameat2 -o "$WORK/trace" \
  "$ORVO" component prune -y --json >"$WORK/removed.json" 2>/dev/null
writes="$(grep -c 'components.json"' "$WORK/trace" || true)"
removed="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["removed"]))' "$WORK/removed.json")"

rm -rf "$T" && tar -C "$WORK" -xf "$WORK/home.tar"

cd "$WORK"
env -i PATH=/usr/bin:/bin \
  hyperfine --warmup 3 --runs "${RUNS:-20}" -N --export-json "$WORK/plan.json" \
  --command-name "prune --dry-run, 1,000 versions" "env HOME=$T $ORVO component prune --dry-run --json" \
  --command-name "component list, same home" "env HOME=$T $ORVO component list --json" >/dev/null
env -i PATH=/usr/bin:/bin \
  hyperfine --runs "${RUNS:-20}" -N --export-json "$WORK/remove.json" \
  --prepare "sh -c 'rm -rf $T && tar -C $WORK -xf $WORK/home.tar'" \
  --command-name "prune -y, 900 removals" "env HOME=$T $ORVO component prune -y --json" \
  --command-name "rm -rf of the same 900 trees" "sh -c 'rm -rf $T/orvo/sdk/comp*/main/1.0.[0-8]'" \
  >/dev/null

python3 - "$WORK/plan.json" "$WORK/remove.json" "$writes" "$removed" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
rmr = {x["command"]: x for x in json.load(open(sys.argv[2]))["results"]}
rm = rmr["prune -y, 900 removals"]
rmrf = rmr["rm -rf of the same 900 trees"]["mean"] * 1000
writes, removed = int(sys.argv[3]), int(sys.argv[4])
plan = r["prune --dry-run, 1,000 versions"]["mean"] * 1000
base = r["component list, same home"]["mean"] * 1000
print("prune --dry-run over 1,000 versions: %.1f ms; component list on the same home: %.1f ms "
      "(ratio %.2fx)" % (plan, base, plan / base))
print("prune -y removing %d versions: %.1f ms; rm -rf of the same trees: %.1f ms (ratio %.2fx); "
      "%d write(s) of components.json" % (removed, rm["mean"] * 1000, rmrf,
                                          rm["mean"] * 1000 / rmrf, writes))
ok_plan = plan - base < 100
ok_writes = removed == 900 and writes <= removed
print("%s planning costs %.1f ms over reading the same state (under 100 ms)"
      % ("ok:    " if ok_plan else "MISSED:", plan - base))
print("%s at most one registry write per removed version" % ("ok:    " if ok_writes else "MISSED:"))
sys.exit(0 if ok_plan and ok_writes else 1)
PY
