#!/usr/bin/env bash
# Download and verification of a large package: `orvo sdk install` of a
# 1 GiB package (an installer script that stops after its first lines,
# padded with random bytes) from a local repository server, against
# `curl -o` of the same file alone and against `curl -o` plus `sha256sum`,
# in one hyperfine run. The tool's road is metadata, pre-signed link, the
# download with its digest taken as the blocks are written, the digest
# check, then the installer's few lines and the removal of the downloaded
# file. Then the tool's peak memory (max RSS) for a 256 MiB and a 1 GiB
# package: a streamed download does not grow with size.
# Targets: within 1.3x of `curl -o` alone (and so well under curl +
# sha256sum); peak RSS the same for both sizes.
# Usage: bench/download.sh [path-to-orvo]   (or ORVO=...; default build/orvo)
#        SMALL_MIB / LARGE_MIB change the sizes, RUNS the hyperfine runs.
#        COMPARE="other/orvo ..." also times the large install by each of
#        those binaries side by side with this one: RUNS interleaved rounds
#        (the order turning each round), each run in a fresh home with no
#        written data of the run before still to reach the disk; medians,
#        and each as a ratio to this binary's.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
SMALL_MIB="${SMALL_MIB:-256}"
LARGE_MIB="${LARGE_MIB:-1024}"
RUNS="${RUNS:-5}"

# An installer that installs a stub SDK and exits before the padding.
make_package() {
  local out="$1" mib="$2" version="$3"
  cat >"$out" <<SH
#!/bin/bash
dest=""
while [ \$# -gt 0 ]; do case "\$1" in -d) dest="\$2"; shift 2;; *) shift;; esac; done
mkdir -p "\$dest/bin"
printf '#!/bin/sh\ncase "\$1" in --version) echo $version ;; esac\nexit 0\n' >"\$dest/bin/orvo"
chmod 755 "\$dest/bin/orvo"
exit 0
SH
  local header
  header=$(stat -c %s "$out")
  head -c $((mib * 1024 * 1024 - header)) /dev/urandom >>"$out"
}

echo "making ${SMALL_MIB} MiB and ${LARGE_MIB} MiB packages in $WORK ..."
mkdir -p "$WORK/pkg"
for mib in "$SMALL_MIB" "$LARGE_MIB"; do
  make_package "$WORK/pkg/sdk-$mib" "$mib" "1.0.$mib"
done
serve_sdk_packages "1.0.$SMALL_MIB" "$WORK/pkg/sdk-$SMALL_MIB" \
  "1.0.$LARGE_MIB" "$WORK/pkg/sdk-$LARGE_MIB"

# One fresh home and download folder per run (hyperfine's --prepare).
PREPARE="rm -rf '$HOME_DIR' '$DL' && cp -a '$WORK/template' '$HOME_DIR' && mkdir -p '$DL'"
orvo_cmd() { sdk_install_cmd "1.0.$1" --json; }
curl_cmd() {
  echo "curl -sSf -o '$DL/package' 'http://127.0.0.1:$PORT/dl/$REPO/TavrinSDK/1.0.$1?X-Sig=c2lnbmF0dXJl'" \
    "&& sha256sum '$DL/package' >/dev/null"
}

CURL_ONLY="curl -sSf -o '$DL/package' 'http://127.0.0.1:$PORT/dl/$REPO/TavrinSDK/1.0.$LARGE_MIB?X-Sig=c2lnbmF0dXJl'"

# A first run shows that the road works at all.
bash -c "$PREPARE"
if ! out=$(bash -c "$(orvo_cmd "$SMALL_MIB")" 2>&1) ||
  [ ! -x "$HOME_DIR/orvo/sdk/orvo-sdk/main/1.0.$SMALL_MIB/bin/orvo" ]; then
  echo "orvo sdk install did not install the package:" >&2
  tail -n 20 <<<"$out" >&2
  exit 1
fi

echo
hyperfine --warmup 1 --runs "$RUNS" --prepare "$PREPARE" --export-json "$WORK/times.json" \
  --command-name "orvo sdk install (${LARGE_MIB} MiB)" "$(orvo_cmd "$LARGE_MIB")" \
  --command-name "curl -o + sha256sum (${LARGE_MIB} MiB)" "$(curl_cmd "$LARGE_MIB")" \
  --command-name "curl -o alone, for reference (${LARGE_MIB} MiB)" "${CURL_ONLY}"

orvo_small=$(peak_rss_of "$(orvo_cmd "$SMALL_MIB")")
orvo_large=$(peak_rss_of "$(orvo_cmd "$LARGE_MIB")")
curl_large=$(peak_rss_of "$CURL_ONLY")

t_orvo=$(mean_of "$WORK/times.json" "orvo sdk install (${LARGE_MIB} MiB)")
t_curl=$(mean_of "$WORK/times.json" "curl -o + sha256sum (${LARGE_MIB} MiB)")
t_alone=$(mean_of "$WORK/times.json" "curl -o alone, for reference (${LARGE_MIB} MiB)")
r=$(ratio "$t_orvo" "$t_curl")
r_alone=$(ratio "$t_orvo" "$t_alone")
growth=$(ratio "$orvo_large" "$orvo_small")
echo
echo "time:     orvo $(printf %.2f "$t_orvo") s, curl -o alone $(printf %.2f "$t_alone") s:" \
  "ratio ${r_alone}x; curl + sha256sum $(printf %.2f "$t_curl") s: ratio ${r}x"
echo "peak RSS: orvo ${orvo_small} KiB (${SMALL_MIB} MiB), ${orvo_large} KiB (${LARGE_MIB} MiB): ${growth}x;" \
  "curl ${curl_large} KiB"
verdict "$(lt "$r_alone" 1.3)" "orvo within 1.3x of curl -o alone (${r_alone}x)"
verdict "$(lt "$r" 1.3)" "orvo within 1.3x of curl + sha256sum (${r}x)"
# Same memory for both sizes: within 10 % (allocator noise), never in step with the size.
verdict "$(lt "$growth" 1.10)" "peak RSS independent of package size (${growth}x for $((LARGE_MIB / SMALL_MIB))x the size)"

if [ -n "${COMPARE:-}" ]; then
  echo
  echo "the ${LARGE_MIB} MiB install side by side, ${RUNS} interleaved rounds:"
  # The install by binary $1 (bash's dynamic scope hands it to orvo_cmd),
  # spawned without a shell.
  install_by() {
    local ORVO="$1"
    sed 's|^env |/usr/bin/env |' <<<"$(orvo_cmd "$LARGE_MIB")"
  }
  compared=(--cmd "this: $ORVO" "$(install_by "$ORVO")")
  for other in $COMPARE; do
    other="$(realpath "$other")"
    compared+=(--cmd "$other" "$(install_by "$other")")
  done
  python3 "$BENCH_DIR/interleave.py" --runs "$RUNS" --warmup 1 --json "$WORK/compare.json" \
    --prepare "$PREPARE && sync" "${compared[@]}"
  python3 - "$WORK/compare.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
names = list(d)
base = d[names[0]]["median_ms"]
for n in names:
    r = d[n]
    print(f"{n}: median {r['median_ms'] / 1000:.2f} s, exit {r['exit']}, "
          f"{r['median_ms'] / base:.2f}x this binary's")
PY
fi
exit "$MISSED"
