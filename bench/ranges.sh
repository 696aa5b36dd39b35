#!/usr/bin/env bash
# Version-range matching: 100,000 (version, range) pairs, against a baseline
# of plain semantic-version comparisons of the same pairs in the same run.
# Usage: bench/ranges.sh [build-dir]   (default: build, a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
cmake --build "$BUILD" --target orvo_bench_range_match >/dev/null
"$BUILD/bench/orvo_bench_range_match"
