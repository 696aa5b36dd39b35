#!/usr/bin/env bash
# Reading a registry of 1,000 installed SDK versions with a fresh manager:
# the active version, the installed check and the version list, at most
# 2 ms (median of 21 runs). bench/state.sh times the same sizes through the
# built binary.
# Usage: bench/registry.sh [build-dir]   (default: build, a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
cmake --build "$BUILD" --target orvo_bench_registry_read >/dev/null
"$BUILD/bench/orvo_bench_registry_read"
