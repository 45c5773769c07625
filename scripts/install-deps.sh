#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the bench/ scripts
# (python3) need, only those missing. With --fuzz also clang, for the
# libFuzzer harnesses (scripts/fuzz.sh); with --lint clang, clang-format and
# clang-tidy (scripts/lint.sh).
set -euo pipefail
packages=(g++ cmake ninja-build libgtest-dev libgmock-dev libcgal-dev python3)
case "${1:-}" in
  --fuzz) packages+=(clang) ;;
  --lint) packages+=(clang clang-format clang-tidy) ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
