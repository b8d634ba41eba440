#!/usr/bin/env bash
# Installs what is missing, builds Nimbuswatch (release) and starts it on the
# default audio input. Extra arguments go to nimbuswatch (see --help). It runs
# in the directory you started this script from, so config.ini and
# recordings/ are read and written there, not in the source tree.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bash "$repo/scripts/install-deps.sh"
cmake -S "$repo" --preset release >/dev/null
cmake --build "$repo/build-release" -j "$(nproc)"
exec "$repo/build-release/bin/nimbuswatch" "$@"
