#!/usr/bin/env bash
# Builds the package (the native library, and the extension module once it exists) into .venv
# through scikit-build-core, reusing the CMake folder build/release between runs. Extra CMake
# definitions may be passed as arguments, e.g. scripts/build.sh VORLIX_BUILD_TESTS=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
defines=()
for d in "$@"; do defines+=(-C "cmake.define.$d"); done
# VORLIX_BUILD_PROGRESS=1 shows the compiler's progress (pip is quiet otherwise).
quiet=-q
[ "${VORLIX_BUILD_PROGRESS:-0}" = 1 ] && quiet=-v
.venv/bin/python -m pip install "$quiet" --no-build-isolation --no-deps \
  -C build-dir=build/release "${defines[@]}" .
