#!/usr/bin/env bash
# Writes cmake/startup_order.txt: the functions of the tool that the common
# start-up paths run (`orvo --version`, `orvo --help` with and without an
# installed SDK, a forwarded `orvo build`), in the order callgrind first meets
# them. The release link places them side by side at the start of the code,
# so a start touches a few pages of code instead of a few dozen scattered
# ones (each page fault is dear on a virtual machine). A stale list costs
# only speed: names it does not know are skipped by the linker.
# A second binary adds the functions only it runs, after the first's: pass a
# unity build and a file-by-file build, whose static initialisers are named
# after different functions, and one list serves both.
# Usage: bench/startup_order.sh [path-to-orvo [second-orvo]]   (needs valgrind)
set -euo pipefail
SECOND="${2:+$(realpath "$2")}"
BENCH_TOOLS="valgrind python3" source "$(dirname "$0")/lib.sh"

# Two throw-away homes with quiet update checks: one without an SDK, one
# with an SDK whose program is a copy of /bin/true.
for home in bare sdk; do mark_notified "$WORK/$home"; done
make_sdk_home "$WORK/sdk" /bin/true

n=0
profile() {  # BINARY HOME-NAME ARGS...
  local binary="$1" home="$2"
  shift 2
  n=$((n + 1))
  (cd "$WORK/$home" && env -i HOME="$WORK/$home" PATH=/usr/bin:/bin \
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$WORK/run$n.out" \
    "$binary" "$@" >/dev/null 2>&1) || true
  echo "$WORK/run$n.out $binary" >>"$WORK/runs"
}
for binary in "$ORVO" ${SECOND:+"$SECOND"}; do
  profile "$binary" bare --version
  profile "$binary" bare --help
  profile "$binary" sdk build
  profile "$binary" sdk build
  profile "$binary" sdk --version
  profile "$binary" sdk --help
done

python3 - "$WORK/runs" cmake/startup_order.txt <<'PY'
import re, sys
runs, out = sys.argv[1], sys.argv[2]
names, seen = [], set()
for run in open(runs):
    path, binary = run.rstrip("\n").split(" ", 1)
    objects, functions, current = {}, {}, None
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3)
            if m.group(1) == "ob":
                current = objects.get(m.group(2))
            continue
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if not m:
            continue
        if m.group(3):
            functions[m.group(2)] = m.group(3)
        if m.group(1) == "fn" and current == binary:
            name = functions.get(m.group(2))
            # Only plain symbol names: callgrind marks some with a suffix.
            if name and re.match(r"^[A-Za-z_][A-Za-z0-9_.$]*$", name) and name not in seen:
                seen.add(name)
                names.append(name)
with open(out, "w") as f:
    f.write("\n".join(names) + "\n")
print("%d functions written to %s" % (len(names), out))
PY
