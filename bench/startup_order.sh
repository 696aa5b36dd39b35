#!/usr/bin/env bash
# Writes cmake/startup_order.txt: the functions of the tool that the common
# start-up paths run (`orvo --version`, `orvo --help` with and without an
# installed SDK, a forwarded `orvo build`), in the order a run first enters
# them (valgrind's lackey traces every code block entered, and with chasing
# off each function starts a block of its own). The release link
# places them side by side at the start of the code in that order, so a start
# touches as few pages of code as its functions fill, and the paths every
# command shares come first (each page touched is dear on a virtual machine).
# A stale list costs only speed: names it does not know are skipped by the
# linker.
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
    valgrind --tool=lackey --trace-superblocks=yes --vex-guest-chase=no --log-file="$WORK/run$n.out" \
    --trace-symtab=yes --trace-symtab-patt="$binary" "$binary" "$@" >/dev/null 2>&1) || true
  echo "$WORK/run$n.out $binary" >>"$WORK/runs"
}
for binary in "$ORVO" ${SECOND:+"$SECOND"}; do
  profile "$binary" bare --version
  profile "$binary" sdk build
  profile "$binary" sdk build
  profile "$binary" sdk --version
  profile "$binary" bare --help
  profile "$binary" sdk --help
done

python3 - "$WORK/runs" cmake/startup_order.txt <<'PY'
import bisect, re, subprocess, sys
runs, out = sys.argv[1], sys.argv[2]
tables = {}
def functions_of(binary):
    # The binary's functions by address: (start, end, name).
    if binary not in tables:
        listing = subprocess.run(["nm", "--defined-only", "-n", "-S", binary],
                                 capture_output=True, text=True, check=True).stdout
        table = []
        for line in listing.splitlines():
            parts = line.split()
            if len(parts) == 4 and parts[2] in "tTwW":
                start, size = int(parts[0], 16), int(parts[1], 16)
                table.append((start, start + size, parts[3]))
        tables[binary] = ([t[0] for t in table], table)
    return tables[binary]
names, seen = [], set()
for run in open(runs):
    path, binary = run.rstrip("\n").split(" ", 1)
    starts, table = functions_of(binary)
    # A position-independent executable runs at a load bias that nm does
    # not know; valgrind's symbol-table trace of the binary names it.
    bias = None
    for line in open(path, errors="replace"):
        if bias is None:
            m = re.search(r"acquired as rx, bias (0x[0-9a-fA-F]+)", line)
            if m:
                bias = int(m.group(1), 16)
            continue
        m = re.match(r"^SB ([0-9a-fA-Fx]+)", line)
        if not m:
            continue
        address = int(m.group(1), 16) - bias
        i = bisect.bisect_right(starts, address) - 1
        if i < 0 or address >= table[i][1]:
            continue
        name = table[i][2]
        # Only plain symbol names: the compiler's local clones carry suffixes.
        if name not in seen and re.match(r"^[A-Za-z_][A-Za-z0-9_.$]*$", name):
            seen.add(name)
            names.append(name)
    if bias is None:
        sys.exit("%s: valgrind's log names no load bias of %s" % (path, binary))
with open(out, "w") as f:
    f.write("\n".join(names) + "\n")
print("%d functions written to %s" % (len(names), out))
PY
