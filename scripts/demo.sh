#!/usr/bin/env bash
# Sets up a fresh machine, builds in Release and runs the example end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh VORLIX_BUILD_EXAMPLES=ON
./build/release/examples/store_and_read
