#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang in build/fuzz and runs each one for
# the given number of seconds (default 60), with its corpus in build/fuzz/corpus.
# Not part of CI. Usage: scripts/fuzz.sh [seconds] [harness...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  harnesses=(fuzz_request_decoder fuzz_tsplib_reader fuzz_worker_replies fuzz_worker_requests)
fi
bash "$root/scripts/install-deps.sh" --fuzz
build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DQUELMAR_FUZZ=ON -DQUELMAR_BUILD_TESTS=OFF \
  -DQUELMAR_BUILD_BENCH=OFF
cmake --build "$build" --target "${harnesses[@]}" -j 4
status=0
for harness in "${harnesses[@]}"; do
  corpus="$build/corpus/$harness"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/seeds/$harness" ] && seeds=("$root/fuzz/seeds/$harness")
  echo "== $harness: ${seconds} s"
  # Crashes land in build/fuzz as crash-*; a failing harness fails the script.
  (cd "$build" && "./fuzz/$harness" -max_total_time="$seconds" -max_len=65536 \
     -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 "$corpus" "${seeds[@]}") || status=1
done
exit $status
