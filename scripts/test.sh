#!/usr/bin/env bash
# Sets up a fresh machine, builds with tests, starts the servers the tests need, runs every test
# (C++ through CTest, Python through pytest) and the C++ tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer with OpenBLAS's generic kernels. Stops what it started; exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$JOBS

./scripts/install-deps.sh test embeddings

# Test servers: every scripts/services/<name>.sh defines service_<name>_start and
# service_<name>_stop; a start exports what the tests need to find the server.
SERVICE_DIR=$(mktemp -d /tmp/vorlix-services.XXXXXX)
export SERVICE_DIR
started=()
stop_services() {
  for name in "${started[@]}"; do "service_${name}_stop" || true; done
  rm -rf "$SERVICE_DIR"
}
trap stop_services EXIT
for f in scripts/services/*.sh; do
  [ -e "$f" ] || continue
  # shellcheck disable=SC1090
  source "$f"
  name=$(basename "$f" .sh)
  "service_${name}_start"
  started+=("$name")
done

status=0

# The output of every test of a CTest run that failed (`ctest_failures <build dir>`), printed
# again at the end: CI shows the tail of the log, where the summary alone names the test but not
# why it failed.
ctest_failures() {
  local dir=$1/Testing/Temporary
  [ -s "$dir/LastTestsFailed.log" ] || return 0
  echo "== Failed in $1:"
  cut -d: -f2- "$dir/LastTestsFailed.log" | while read -r test; do
    awk -v test="$test" '
      index($0, "Test: ") && substr($0, index($0, "Test: ") + 6) == test { on = 1 }
      on { print }
      on && index($0, "\"" test "\" end time") { exit }
    ' "$dir/LastTest.log" | tail -n 80
  done
}

echo "== Release build and tests"
./scripts/build.sh VORLIX_BUILD_TESTS=ON VORLIX_BUILD_EXAMPLES=ON

# The sanitizer tree compiles at the lowest priority while the release tests run: much of their
# time is spent waiting (on servers, leases and time-outs), and the compiler takes only the
# processor time they leave. Its tests run after the Python tests.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DVORLIX_SANITIZE=ON -DVORLIX_BUILD_TESTS=ON >/dev/null
mkdir -p build/asan
# (In a session of its own, so that an early exit stops the compilers too.)
setsid nice -n 19 cmake --build build/asan >build/asan/build.log 2>&1 &
asan_build=$!
trap '[ -z "$asan_build" ] || kill -- -"$asan_build" 2>/dev/null || true; stop_services' EXIT

release_failed=0
ctest --test-dir build/release --output-on-failure -j "$JOBS" || status=1 release_failed=1

if compgen -G "tests/python/test_*.py" >/dev/null; then
  echo "== Python tests"
  (cd "$ROOT" && .venv/bin/python -m pytest -q tests/python) || status=1
fi

# The sanitizer run also uses OpenBLAS's generic kernels, the ones it falls back to on a processor
# it does not recognise: their float rounding differs, and every test must hold under both.
echo "== Sanitizer build and tests (OpenBLAS generic kernels)"
# A compiler at the lowest priority gets next to nothing on a machine that is busy with other
# work, so a build still running now is stopped and finished at the normal priority (ninja keeps
# what is already compiled).
asan_ok=1
if kill -0 "$asan_build" 2>/dev/null; then
  kill -- -"$asan_build" 2>/dev/null || true
  wait "$asan_build" 2>/dev/null || true
  asan_build=
  cmake --build build/asan >>build/asan/build.log 2>&1 || asan_ok=0
else
  wait "$asan_build" || asan_ok=0
  asan_build=
fi
if [ "$asan_ok" = 0 ]; then
  cat build/asan/build.log
  echo "sanitizer build failed" >&2
  exit 1
fi
OPENBLAS_CORETYPE=Prescott ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" || status=1 asan_failed=1

[ "$release_failed" = 0 ] || ctest_failures build/release
[ "${asan_failed:-0}" = 0 ] || ctest_failures build/asan
exit $status
