#!/usr/bin/env bash
# Installs what is missing, builds Nimbuswatch (release) and starts it on the
# default audio input. Extra arguments go to nimbuswatch (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec ./build-release/bin/nimbuswatch "$@"
