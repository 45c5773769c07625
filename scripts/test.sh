#!/usr/bin/env bash
# Installs what is missing, builds the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it through ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUELMAR_SANITIZE=ON -DQUELMAR_BUILD_BENCH=OFF
cmake --build "$root/build/test"
ctest --test-dir "$root/build/test" --output-on-failure -j "$(nproc)"
