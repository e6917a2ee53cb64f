#!/usr/bin/env bash
# Installs what the project needs on a fresh Debian 12 machine, and nothing twice:
#   - the Debian packages of the native core, its tests, benchmarks and test servers (apt);
#   - a virtual environment .venv from the machine's python3 (CPython 3.11) with the build tools
#     and the Python packages of the requested extras (pip: the ranges of pyproject.toml, held to
#     the exact versions of constraints.txt).
# Usage: scripts/install-deps.sh [extra ...]     e.g. scripts/install-deps.sh test
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libabsl-dev libarmadillo-dev libopenblas-dev liblapack-dev
  libflatbuffers-dev flatbuffers-compiler nlohmann-json3-dev libpcre2-dev zlib1g-dev
  librocksdb-dev libpq-dev libhiredis-dev libcurl4-openssl-dev libpugixml-dev
  libfaiss-dev
  postgresql redis-server
  python3-venv
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
# Build tools for the package build (no build isolation: the build reuses a CMake folder).
build_reqs=$(.venv/bin/python - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    print(" ".join(tomllib.load(f)["build-system"]["requires"]))
PY
)
extras_reqs=$(.venv/bin/python - "$@" <<'PY'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
reqs = list(project.get("dependencies", []))
for extra in sys.argv[1:]:
    reqs += project.get("optional-dependencies", {}).get(extra, [])
print("\n".join(reqs))
PY
)
constraints=constraints.txt
stamp=.venv/.vorlix-deps
# The stamp covers the requirements and the pinned versions: a change to either reinstalls.
wanted=$(printf '%s\n%s\n' "$build_reqs" "$extras_reqs" | cat - "$constraints" | sha256sum | cut -c1-16)
if ! grep -qx "$wanted" "$stamp" 2>/dev/null; then
  .venv/bin/python -m pip install -q --upgrade pip
  # shellcheck disable=SC2086
  .venv/bin/python -m pip install -q -c "$constraints" $build_reqs
  if [ -n "$extras_reqs" ]; then
    printf '%s\n' "$extras_reqs" > .venv/requirements-extras.txt
    .venv/bin/python -m pip install -q -c "$constraints" -r .venv/requirements-extras.txt
  fi
  echo "$wanted" >> "$stamp"
fi
