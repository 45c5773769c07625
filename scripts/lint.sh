#!/usr/bin/env bash
# Lint gate: includes must follow the table of allowed directions below, every
# C++ source must be clang-format clean, and clang-tidy (.clang-tidy)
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

# Which libraries each folder may include (by the first part of the include
# path; a folder may always include itself). Dependencies go one way only:
# a lower layer never includes a higher one, and no two folders include each
# other. The engine's folders (adapter, basin, core, elite, learning,
# operator_budget) are one library, checked as one.
engine="adapter basin core elite learning operator_budget"
declare -A allowed=(
  [src/util]=""
  [src/tsp_error]="util"
  [src/metric]="tsp_error util"
  [src/tour]="metric tsp_error util"
  [src/tsplib]="metric tsp_error util"
  [src/candidate_graph]="metric tour tsp_error util"
  [src/instance]="candidate_graph metric tour tsp_error util"
  [kolvane_engine/src]="$engine metric tour util"
  [lin_kernighan]="candidate_graph metric util"
  [lkh_shim]="lin_kernighan metric tsplib util"
  [src/settings]="candidate_graph core util"
  [src/protocol]="settings util"
  [src/lkh_bridge]="candidate_graph lkh_shim metric settings tour tsp_error tsplib util"
  [src/lkh_parallel]="candidate_graph lkh_bridge metric settings tour tsp_error util"
  [src/adapter]="core instance lkh_bridge metric settings tour util"
  [src/solver]="adapter candidate_graph core instance lkh_bridge lkh_parallel settings tour tsp_error tsplib util"
  [src/main]="lkh_bridge lkh_parallel protocol settings solver tsp_error tsplib util"
)

# Prints every include of a folder that its line of the table does not allow.
check_include_directions() {
  local failed=0 dir own target
  for dir in "${!allowed[@]}"; do
    own=$(basename "$dir")
    [ "$dir" = kolvane_engine/src ] && own=$engine
    while IFS= read -r hit; do
      target=${hit#*#include \"}
      target=${target%%/*}
      case " $own ${allowed[$dir]} " in
        *" $target "*) ;;
        *) echo "$hit: $dir must not include $target/"; failed=1 ;;
      esac
    done < <(grep -rnE '^#include "[a-z_]+/' "$dir" --include='*.h' --include='*.cpp' || true)
  done
  for dir in src/*/; do
    dir=${dir%/}
    [ -n "${allowed[$dir]+set}" ] || { echo "$dir: no line in the include table"; failed=1; }
  done
  return $failed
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
  trap 'rm -f "$log"' EXIT
  run-clang-tidy -p "$build" -j "${LINT_JOBS:-3}" -quiet 2>&1 |
    sed -E 's/\x1b\[[0-9;]*m//g' >"$log" || status=1
  # run-clang-tidy fails only on errors; any warning fails the gate too.
  if grep -E '^([^ ].*:[0-9]+:[0-9]+: )?(warning|error):' "$log" | sort -u | grep .; then
    status=1
  fi
fi
exit $status
