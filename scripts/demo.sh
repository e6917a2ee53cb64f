#!/usr/bin/env bash
# Sets up a fresh machine, builds in Release (the native library, its C++ example and the Python
# module) and runs both examples end to end; the Python quickstart keeps its data under
# $HOME/.vorlixdb/data and deletes its index again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh VORLIX_BUILD_EXAMPLES=ON
./build/release/examples/store_and_read
.venv/bin/python examples/quickstart.py
