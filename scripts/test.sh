#!/usr/bin/env bash
# Installs what is missing, builds Nimbuswatch twice (normal, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in both.
# Tests start their own services (PulseAudio null sink, HTTPS server, ...) on
# loopback and stop them again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
presets=(dev asan-ubsan)
if [ "${NIMBUSWATCH_TEST_PRESETS:-}" != "" ]; then
  read -r -a presets <<<"$NIMBUSWATCH_TEST_PRESETS"
fi
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs" --timeout 600
done
