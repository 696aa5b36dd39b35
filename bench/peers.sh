#!/usr/bin/env bash
# The tool against a widely used peer version manager, mise: the same
# program (a copy of /bin/true, installed as orvo's SDK) is set up behind
# mise's shim as well, and one interleaved run times forwarding through that
# shim, `orvo build` forwarded (the last-use record included), the spawn
# floor (bench/spawn_floor.c, also with the durable write a record of use
# needs) and the program run directly, plus `--version`
# of both against /bin/true. It prints each overhead and the orvo/mise
# ratios; orvo's forwarding overhead may be at most 0.25 times the shim's.
# mise is installed with npm into the bench's temporary folder: the binary
# the package @jdxcode/mise ships, taken from its platform package
# (@jdxcode/mise-linux-x64 or -arm64) without running any install script.
# It is no dependency of the tool or its tests. Its state and configuration live
# in that folder too; the tool's update checks are kept quiet with a fresh
# .metadata.json.
# Usage: bench/peers.sh [path-to-orvo]   (or ORVO=...; default build/orvo)
#        RUNS changes the number of interleaved rounds (default 100);
#        MISE_VERSION picks the npm package version (default 2026.9.15);
#        MISE=path uses that mise binary instead of installing one;
#        BASELINE=path times a second orvo binary in the same run.
set -euo pipefail
if [ -n "${MISE:-}" ]; then MISE="$(realpath "$MISE")"; fi
if [ -n "${BASELINE:-}" ]; then BASELINE="$(realpath "$BASELINE")"; fi
BENCH_TOOLS="python3 cc ${MISE:-npm}" source "$(dirname "$0")/lib.sh"

cc -O2 -o "$WORK/spawn_floor" bench/spawn_floor.c

HOME_DIR="$WORK/home"
make_sdk_home "$HOME_DIR" /bin/true
mark_notified "$HOME_DIR"
SDK="$SDK_PROGRAM"
SDK_DIR="$(dirname "$(dirname "$SDK")")"
RECORD="$WORK/record/components.json"
mkdir -p "$WORK/record"
cp "$HOME_DIR/orvo/sdk/components.json" "$RECORD"

if [ -z "${MISE:-}" ]; then
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) echo "no mise package for $(uname -m); set MISE to a mise binary" >&2; exit 1 ;;
  esac
  package="@jdxcode/mise-linux-$arch@${MISE_VERSION:-2026.9.15}"
  echo "installing $package with npm into $WORK/npm" >&2
  npm install --prefix "$WORK/npm" --no-audit --no-fund --no-save --ignore-scripts "$package" \
    >"$WORK/npm.log" 2>&1 || { cat "$WORK/npm.log" >&2; echo "npm could not install mise" >&2; exit 1; }
  MISE="$WORK/npm/node_modules/@jdxcode/mise-linux-$arch/bin/mise"
fi
[ -x "$MISE" ] || { echo "no mise binary at $MISE" >&2; exit 1; }

# mise's own directories in the bench's folder; the SDK's directory is linked
# in as a version of a built-in tool (linking and the shim need no network),
# made the global default, and the shims are written.
MISE_ENV=(MISE_DATA_DIR="$WORK/mise/data" MISE_CONFIG_DIR="$WORK/mise/config"
          MISE_CACHE_DIR="$WORK/mise/cache" MISE_STATE_DIR="$WORK/mise/state")
mkdir -p "$WORK/mise/config"
printf '[tools]\nnode = "1.0.0"\n' >"$WORK/mise/config/config.toml"
mise() { (cd "$HOME_DIR" && env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin "${MISE_ENV[@]}" "$MISE" "$@"); }
mise link node@1.0.0 "$SDK_DIR" >"$WORK/mise.log" 2>&1 &&
  mise reshim >>"$WORK/mise.log" 2>&1 ||
  { cat "$WORK/mise.log" >&2; echo "mise could not set the program up" >&2; exit 1; }
SHIM="$WORK/mise/data/shims/orvo"
[ -e "$SHIM" ] || { cat "$WORK/mise.log" >&2; echo "mise wrote no shim for the program" >&2; exit 1; }

# Both must reach the program; orvo records its use.
(cd "$HOME_DIR" && env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin "$ORVO" build) ||
  { echo "orvo build did not reach the SDK program" >&2; exit 1; }
(cd "$HOME_DIR" && env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin "${MISE_ENV[@]}" "$SHIM" build) ||
  { echo "the mise shim did not reach the program" >&2; exit 1; }

cd "$HOME_DIR"
env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin "${MISE_ENV[@]}" \
  python3 "$OLDPWD/bench/interleave.py" --runs "${RUNS:-100}" --json "$WORK/times.json" \
  --cmd "program directly" "$SDK build" \
  --cmd "floor (spawn_floor)" "$WORK/spawn_floor $SDK build" \
  --cmd "floor + durable write" "$WORK/spawn_floor -w $RECORD $SDK build" \
  --cmd "orvo build (forwarded)" "$ORVO build" \
  --cmd "mise shim" "$SHIM build" \
  --cmd "/bin/true" "/bin/true" \
  --cmd "orvo --version" "$ORVO --version" \
  --cmd "mise --version" "$MISE --version" \
  ${BASELINE:+--cmd "baseline build (forwarded)" "$BASELINE build"} \
  ${BASELINE:+--cmd "baseline --version" "$BASELINE --version"}

python3 - "$WORK/times.json" "$("$MISE" --version 2>/dev/null | head -n1)" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
med = lambda name: r[name]["median_ms"]
direct, true = med("program directly"), med("/bin/true")
floor = med("floor (spawn_floor)") - direct
floor_write = med("floor + durable write") - direct
orvo_fwd, mise_fwd = med("orvo build (forwarded)") - direct, med("mise shim") - direct
orvo_ver, mise_ver = med("orvo --version") - true, med("mise --version") - true
ratio = lambda a, b: a / b if b > 0 else float("inf")
print()
print("peer: mise %s" % sys.argv[2])
print("forwarding overhead over the program: floor %.2f ms (with the durable write %.2f ms),"
      " orvo %.2f ms, mise shim %.2f ms" % (floor, floor_write, orvo_fwd, mise_fwd))
print("the floor with the durable write alone is %.2f times the shim's overhead (a shim replaces"
      " itself with the program, so it has neither)" % ratio(floor_write, mise_fwd))
print("--version overhead over /bin/true: orvo %.2f ms, mise %.2f ms" % (orvo_ver, mise_ver))
print("orvo/mise: forwarding %.2fx, --version %.2fx" % (ratio(orvo_fwd, mise_fwd), ratio(orvo_ver, mise_ver)))
if "baseline build (forwarded)" in r:
    b_fwd, b_ver = med("baseline build (forwarded)") - direct, med("baseline --version") - true
    print("        the baseline: forwarding %.2f ms (%.2fx), --version %.2f ms (%.2fx)"
          % (b_fwd, ratio(b_fwd, mise_fwd), b_ver, ratio(b_ver, mise_ver)))
ok = ratio(orvo_fwd, mise_fwd) <= 0.25
print("%s orvo's forwarding overhead is %.2f times the mise shim's (at most 0.25)"
      % ("ok:    " if ok else "MISSED:", ratio(orvo_fwd, mise_fwd)))
sys.exit(0 if ok else 1)
PY
