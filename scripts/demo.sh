#!/usr/bin/env bash
# Sets up a fresh machine, builds in Release (the native library, its C++ example and the Python
# module) and runs both examples end to end; the Python quickstart keeps its data under
# $HOME/.vorlixdb/data and deletes its index again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== Installing what is missing (Debian packages, .venv)"
./scripts/install-deps.sh
echo "== Building the native library, its example and the Python module (several minutes the first time)"
# Only the build's step lines ("[n/N] Building ...") are shown, the whole output goes to a log.
mkdir -p build
log=build/demo-build.log
if ! VORLIX_BUILD_PROGRESS=1 ./scripts/build.sh VORLIX_BUILD_EXAMPLES=ON 2>&1 | tee "$log" |
    { grep --line-buffered -E '^\s*\[[0-9]+/[0-9]+\]' || true; }; then
  echo "The build failed; the last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
echo "== The C++ example: the storage interface on its own"
./build/release/examples/store_and_read
echo "== The Python quickstart"
.venv/bin/python examples/quickstart.py
