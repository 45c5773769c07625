#!/usr/bin/env bash
# Lint gate: every C++ source must be clang-format clean, and clang-tidy (.clang-tidy)
# must report nothing on any translation unit of the compile database, fuzz
# harnesses and benchmarks included.
# Usage: scripts/lint.sh [--format | --tidy]   (default: both; -j from LINT_JOBS, else 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-all}
case "$mode" in
  all | --format | --tidy) ;;
  *) echo "usage: scripts/lint.sh [--format | --tidy]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh --lint

dirs=(src kolvane_engine lin_kernighan lkh_shim tests bench fuzz)

status=0
if [ "$mode" != --tidy ]; then
  echo "== clang-format"
  mapfile -t sources < <(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
  clang-format --dry-run -Werror "${sources[@]}" || status=1
fi

if [ "$mode" != --format ]; then
  echo "== clang-tidy"
  # Configuring is enough for the compile database; nothing is built. Clang
  # configures it so that the libFuzzer harnesses are in it too.
  build="$root/build/lint"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DQUELMAR_FUZZ=ON -DQUELMAR_BUILD_BENCH=ON >/dev/null
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  run-clang-tidy -p "$build" -j "${LINT_JOBS:-3}" -quiet 2>&1 |
    sed -E 's/\x1b\[[0-9;]*m//g' >"$log" || status=1
  # run-clang-tidy fails only on errors; any warning fails the gate too.
  if grep -E '^([^ ].*:[0-9]+:[0-9]+: )?(warning|error):' "$log" | sort -u | grep .; then
    status=1
  fi
fi
exit $status
