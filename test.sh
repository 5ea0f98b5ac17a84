#!/usr/bin/env bash
# Installs what is missing, builds, starts the throwaway database servers the
# tests need, and runs every test through CTest. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

scripts/install-deps --pruebas

# One format for every C++ file: an unformatted file fails the run before
# anything is built.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror
else
  find src components tests bench \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 |
    xargs -0 clang-format --dry-run -Werror
fi

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

# shellcheck source=scripts/test-servers.sh
source scripts/test-servers.sh
trap stop_test_servers EXIT
start_test_servers

status=0
ctest --test-dir build --output-on-failure -j "$jobs" || status=$?

if [ -x scripts/test-extra ]; then
  scripts/test-extra "$root" || status=1
fi
exit $status
