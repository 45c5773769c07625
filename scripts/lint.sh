#!/usr/bin/env bash
# Lint gate: includes must follow the table of allowed directions
# (scripts/include_directions.py), every C++ source must be clang-format clean,
# and clang-tidy (.clang-tidy) must report nothing on any translation unit of
# the compile database, fuzz harnesses and benchmarks included.
# Usage: scripts/lint.sh [--format | --tidy]   (default: both; -j from LINT_JOBS, else 3 for
# clang-tidy and the processor count for the include check)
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

scratch=()
trap 'rm -rf "${scratch[@]}"' EXIT

# Runs the preprocessor on every translation unit of a clang configure of this
# tree and checks each file it opened against the table of allowed directions
# in scripts/include_directions.py; then that check's own self-test.
check_include_directions() {
  local db
  db=$(mktemp -d)
  scratch+=("$db")
  cmake -S "$root" -B "$db" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQUELMAR_BUILD_TESTS=OFF \
    -DQUELMAR_BUILD_BENCH=OFF >"$db/configure.log" 2>&1 || { cat "$db/configure.log"; return 1; }
  python3 scripts/include_directions.py -j "${LINT_JOBS:-$(nproc)}" --self-test \
    "$db/compile_commands.json" || { echo "include directions: failed"; return 1; }
}

status=0
if [ "$mode" != --tidy ]; then
  echo "== include directions"
  check_include_directions || status=1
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
  scratch+=("$log")
  run-clang-tidy -p "$build" -j "${LINT_JOBS:-3}" -quiet 2>&1 |
    sed -E 's/\x1b\[[0-9;]*m//g' >"$log" || status=1
  # run-clang-tidy fails only on errors; any warning fails the gate too.
  if grep -E '^([^ ].*:[0-9]+:[0-9]+: )?(warning|error):' "$log" | sort -u | grep .; then
    status=1
  fi
fi
exit $status
