#!/usr/bin/env bash
# The whole install road: `orvo sdk install` of a 200 MiB .tar.bz2 SDK
# archive from a local repository server (the telemetry service already in
# place, the virtual device skipped with SKIP_OVD_INSTALL=true), against the
# same download, digest and unpacking done by `curl -o`, `sha256sum` and
# `tar -xjf`, in one hyperfine run. Then the tool's peak memory (max RSS) for
# a 50 MiB and a 200 MiB archive: streaming keeps it independent of the size.
# Targets: within 1.3x of curl + sha256sum + tar; peak RSS the same for both sizes.
# Usage: bench/sdk_install.sh [path-to-orvo]   (or ORVO=...; default build/orvo)
#        SMALL_MIB / LARGE_MIB change the sizes, RUNS the hyperfine runs.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
command -v bzip2 >/dev/null && command -v tar >/dev/null || { echo "tar and bzip2 are needed" >&2; exit 1; }
SMALL_MIB="${SMALL_MIB:-50}"
LARGE_MIB="${LARGE_MIB:-200}"
RUNS="${RUNS:-3}"

# An SDK archive of about MIB MiB: bin/orvo and random (incompressible)
# library files of at most 25 MiB each, so that the archive is as large as
# its contents.
make_archive() {
  local out="$1" mib="$2" version="$3" stage="$WORK/stage-$2"
  mkdir -p "$stage/bin" "$stage/lib"
  printf '#!/bin/sh\ncase "$1" in --version) echo %s ;; esac\nexit 0\n' "$version" >"$stage/bin/orvo"
  chmod 755 "$stage/bin/orvo"
  local left=$mib i=0
  while [ "$left" -gt 0 ]; do
    local part=$((left < 25 ? left : 25))
    head -c $((part * 1024 * 1024)) /dev/urandom >"$stage/lib/part-$i.bin"
    left=$((left - part)) i=$((i + 1))
  done
  tar -cjf "$out" -C "$stage" --owner=0 --group=0 bin lib
  rm -rf "$stage"
}

echo "making ${SMALL_MIB} MiB and ${LARGE_MIB} MiB SDK archives in $WORK (bzip2 takes a while) ..."
mkdir -p "$WORK/pkg"
make_archive "$WORK/pkg/sdk-$SMALL_MIB.tar.bz2" "$SMALL_MIB" "2.0.$SMALL_MIB" &
small_job=$!
make_archive "$WORK/pkg/sdk-$LARGE_MIB.tar.bz2" "$LARGE_MIB" "2.0.$LARGE_MIB"
wait "$small_job"
serve_sdk_packages "2.0.$SMALL_MIB" "$WORK/pkg/sdk-$SMALL_MIB.tar.bz2" \
  "2.0.$LARGE_MIB" "$WORK/pkg/sdk-$LARGE_MIB.tar.bz2"

PREPARE="rm -rf '$HOME_DIR' '$DL' && cp -a '$WORK/template' '$HOME_DIR' && mkdir -p '$DL/x'"
orvo_cmd() { sdk_install_cmd "2.0.$1"; }
tools_cmd() {
  echo "curl -sSf -o '$DL/sdk.tar.bz2' 'http://127.0.0.1:$PORT/dl/$REPO/TavrinSDK/2.0.$1?X-Sig=c2lnbmF0dXJl'" \
    "&& sha256sum '$DL/sdk.tar.bz2' >/dev/null && tar -xjf '$DL/sdk.tar.bz2' -C '$DL/x'"
}

# A first run shows that the road works at all.
bash -c "$PREPARE"
sdk="$HOME_DIR/orvo/sdk/orvo-sdk/main/2.0.$SMALL_MIB"
if ! out=$(bash -c "$(orvo_cmd "$SMALL_MIB")" 2>&1) || [ ! -x "$sdk/bin/orvo" ] ||
  ! cmp -s "$sdk/lib/part-0.bin" <(tar -xjOf "$WORK/pkg/sdk-$SMALL_MIB.tar.bz2" lib/part-0.bin); then
  echo "orvo sdk install did not install the archive:" >&2
  tail -n 20 <<<"$out" >&2
  exit 1
fi

echo
hyperfine --warmup 1 --runs "$RUNS" --prepare "$PREPARE" --export-json "$WORK/times.json" \
  --command-name "orvo sdk install (${LARGE_MIB} MiB .tar.bz2)" "$(orvo_cmd "$LARGE_MIB")" \
  --command-name "curl + sha256sum + tar -xjf (${LARGE_MIB} MiB)" "$(tools_cmd "$LARGE_MIB")"

orvo_small=$(peak_rss_of "$(orvo_cmd "$SMALL_MIB")")
orvo_large=$(peak_rss_of "$(orvo_cmd "$LARGE_MIB")")

t_orvo=$(mean_of "$WORK/times.json" "orvo sdk install (${LARGE_MIB} MiB .tar.bz2)")
t_tools=$(mean_of "$WORK/times.json" "curl + sha256sum + tar -xjf (${LARGE_MIB} MiB)")
r=$(ratio "$t_orvo" "$t_tools")
growth=$(ratio "$orvo_large" "$orvo_small")
echo
echo "time:     orvo $(printf %.2f "$t_orvo") s, curl + sha256sum + tar $(printf %.2f "$t_tools") s: ratio ${r}x"
echo "peak RSS: orvo ${orvo_small} KiB (${SMALL_MIB} MiB), ${orvo_large} KiB (${LARGE_MIB} MiB): ${growth}x"
verdict "$(lt "$r" 1.3)" "orvo within 1.3x of curl + sha256sum + tar (${r}x)"
verdict "$(lt "$growth" 1.10)" "peak RSS independent of archive size (${growth}x for $((LARGE_MIB / SMALL_MIB))x the size)"
exit "$MISSED"
