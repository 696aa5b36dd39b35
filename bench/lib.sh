# Shared pieces of the benches (sourced, not run).
# Provides: ORVO (the binary: $ORVO, else $1, else build/orvo), WORK (a
# temporary directory removed on exit, with the repository server of
# SERVER_PID stopped), start_server, write_backend, mark_notified,
# make_sdk_home, make_template_home, serve_sdk_packages, sdk_install_cmd,
# reset_home, mean_of, peak_rss_of.
# BENCH_TOOLS, set before sourcing, names the programs the bench needs
# (default: those of the download and install benches).

# A given path is taken from the caller's directory, the default from the repository.
if [ -n "${ORVO:-${1:-}}" ]; then ORVO="$(realpath "${ORVO:-$1}")"; fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BENCH_DIR="$(pwd)/bench"
ORVO="${ORVO:-$(realpath build/orvo)}"
[ -x "$ORVO" ] || { echo "no orvo binary at $ORVO (run ./scripts/setup first)" >&2; exit 1; }
# The benches' own tools are installed by neither scripts/setup nor scripts/test.
need_tool() {
  local package="$1"
  case "$1" in
    /usr/bin/time) package=time ;;
    cc) package=build-essential ;;
    sha256sum) package=coreutils ;;
  esac
  command -v "$1" >/dev/null ||
    { echo "$1 is needed for this bench (Debian package $package: sudo apt-get install $package)" >&2; exit 1; }
}
for tool in ${BENCH_TOOLS:-hyperfine curl sha256sum python3 /usr/bin/time}; do need_tool "$tool"; done

# Large files: keep them off a RAM-backed /tmp when BENCH_TMPDIR says so.
WORK="$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/orvo-bench.XXXXXX")"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

REPO="tpx-default-prod-local"

# start_server RELEASES.json: starts bench/repo_server.py, sets PORT.
start_server() {
  python3 -u "$BENCH_DIR/repo_server.py" "$1" >"$WORK/port" 2>"$WORK/server.log" &
  SERVER_PID=$!
  for _ in $(seq 200); do [ -s "$WORK/port" ] && break; sleep 0.05; done
  PORT="$(head -n1 "$WORK/port")"
  [ -n "$PORT" ] || { echo "repository server did not start:" >&2; cat "$WORK/server.log" >&2; exit 1; }
}

# write_backend PATH [TIMEOUT]: the backend override file pointing the tool at
# the server on PORT (requests time out after TIMEOUT seconds, default 600).
write_backend() {
  cat >"$1" <<JSON
{
  "environment": "bench",
  "version": "1.0.0-bench",
  "debug": false,
  "backend": {
    "type": "http",
    "config": {
      "baseUrl": "http://127.0.0.1:$PORT/artifactory/api/tpx",
      "repository": "$REPO",
      "timeout": ${2:-600},
      "retryCount": 1,
      "retryDelay": 1,
      "auth": {"bearerToken": ""},
      "channelRepoMap": {"main": "$REPO"}
    }
  },
  "features": {}
}
JSON
}

# mark_notified HOME [TIME]: the update notice last shown at TIME (default
# now); a recent one keeps the background update checks from starting.
mark_notified() {
  mkdir -p "$1/orvo"
  printf '{\n  "lastNotified": "%s"\n}' "${2:-$(date -u +%Y-%m-%dT%H:%M:%SZ)}" >"$1/orvo/.metadata.json"
}

# make_sdk_home HOME PROGRAM: a home with SDK 1.0.0 of channel "main"
# installed and the default, its program a copy of PROGRAM; sets SDK_PROGRAM.
make_sdk_home() {
  local sdk="$1/orvo/sdk/orvo-sdk/main/1.0.0"
  mkdir -p "$sdk/bin"
  cp "$2" "$sdk/bin/orvo"
  chmod 755 "$sdk/bin/orvo"
  SDK_PROGRAM="$sdk/bin/orvo"
  cat >"$1/orvo/sdk/components.json" <<JSON
{
  "installedComponents": {
    "orvo-sdk": {
      "channels": {
        "main": {
          "versions": {
            "1.0.0": {
              "version": "1.0.0",
              "path": "$sdk",
              "installTime": "2024-01-01T00:00:00Z",
              "lastUsed": "0001-01-01T00:00:00Z"
            }
          }
        }
      }
    }
  }
}
JSON
}

# make_template_home DIR: a home with the telemetry service already installed
# (a stand-in that answers -version), so an install measures the SDK road
# only, and a fresh .metadata.json so that no update check starts.
make_template_home() {
  local home="$1"
  mkdir -p "$home/orvo/telemetry"
  cat >"$home/orvo/telemetry/telemetry" <<'SH'
#!/bin/sh
case " $* " in
  *' -version '*) echo 99.0.0 >&2 ;;
  *' -getOptIn '*) echo false ;;
esac
exit 0
SH
  chmod 755 "$home/orvo/telemetry/telemetry"
  mark_notified "$home"
}

# serve_sdk_packages VERSION FILE [VERSION FILE ...]: the repository server
# (sets PORT) serving each FILE as SDK version VERSION, WORK/backend.json
# pointing at it and a template home in WORK/template (make_template_home);
# HOME_DIR and DL (the install's temporary folder) are named in WORK.
serve_sdk_packages() {
  local releases="[" sha
  while [ $# -ge 2 ]; do
    sha=$(sha256sum "$2" | cut -d' ' -f1)
    releases+="{\"repo\":\"$REPO\",\"package\":\"TavrinSDK\",\"version\":\"$1\",\"file\":\"$2\",\"sha256\":\"$sha\"},"
    shift 2
  done
  echo "${releases%,}]" >"$WORK/releases.json"
  start_server "$WORK/releases.json"
  write_backend "$WORK/backend.json"
  make_template_home "$WORK/template"
  HOME_DIR="$WORK/home"
  DL="$WORK/dl"
}

# sdk_install_cmd VERSION [ARGS...]: the command line of `orvo sdk install`
# from the server of serve_sdk_packages into HOME_DIR, the virtual device
# skipped.
sdk_install_cmd() {
  echo "env -i PATH=/usr/bin:/bin HOME='$HOME_DIR' TMPDIR='$DL' SKIP_OVD_INSTALL=true" \
    "ORVO_BACKEND_CONFIG_OVERRIDE_PATH='$WORK/backend.json' '$ORVO' sdk install $*"
}

# reset_home TEMPLATE DIR: DIR becomes a fresh copy of TEMPLATE.
reset_home() {
  rm -rf "$2"
  cp -a "$1" "$2"
}

# mean_of JSON NAME: a command's mean time (seconds) from hyperfine's export.
mean_of() {
  python3 -c 'import json,sys
d=json.load(open(sys.argv[1]))
print(next(r["mean"] for r in d["results"] if r["command"]==sys.argv[2]))' "$1" "$2"
}

# peak_rss_of COMMAND: the command's peak RSS (KiB) after a fresh
# `bash -c "$PREPARE"`. Through `bash -c exec` the measured process is the
# command itself (env execs the tool); a pipeline reports its largest process.
peak_rss_of() {
  bash -c "$PREPARE"
  /usr/bin/time -v -o "$WORK/time.txt" bash -c "exec $1" >/dev/null 2>&1
  sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt"
}

# ratio A B [digits]: A / B.
ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1])/float(sys.argv[2]):.{sys.argv[3]}f}")' "$1" "$2" "${3:-2}"; }

# verdict OK TEXT: prints "ok: TEXT" or "MISSED: TEXT" and records a miss.
MISSED=0
verdict() {
  if [ "$1" = 1 ]; then echo "ok:     $2"; else echo "MISSED: $2"; MISSED=1; fi
}

# lt A B: 1 when A < B (floating point).
lt() { python3 -c 'import sys; print(1 if float(sys.argv[1]) < float(sys.argv[2]) else 0)' "$1" "$2"; }
