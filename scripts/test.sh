#!/usr/bin/env bash
# Installs what is missing, builds the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it through ctest. What cannot run under
# the sanitizers runs afterwards in a Release build of the command-line tests,
# in build/test-release: the descriptor-limit test (their runtime needs
# descriptors of its own at the limit), the stack-limit test (instrumented
# frames need several times the stack), and the example caller, whose cases
# of a low descriptor limit and of no /proc a sanitizer build skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
status=0
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUELMAR_SANITIZE=ON -DQUELMAR_BUILD_BENCH=OFF
cmake --build "$root/build/test"
ctest --test-dir "$root/build/test" --output-on-failure -j "$(nproc)" || status=1
cmake -S "$root" -B "$root/build/test-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUELMAR_BUILD_TESTS=ON -DQUELMAR_BUILD_BENCH=OFF
cmake --build "$root/build/test-release" --target cli_tests
ctest --test-dir "$root/build/test-release" --output-on-failure \
  -R '^(ProcessFaults\.(AnyDescriptorLimitGetsADocumentAndLeavesNothing|EveryCommandWorksUnderASmallStackLimit)|ExampleCaller)$' \
  || status=1
exit $status
