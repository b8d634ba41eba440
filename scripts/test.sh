#!/usr/bin/env bash
# Installs what is missing, builds Nimbuswatch five times (normal, with
# AddressSanitizer + UndefinedBehaviorSanitizer, with ThreadSanitizer, with
# clang, and headless: without the Qt window, so the core never starts to need
# Qt) and runs every test in each.
# Tests start their own services (PulseAudio null sink, HTTPS server, ...) on
# loopback and stop them again. Then runs each fuzz target for a minute
# (NIMBUSWATCH_FUZZ_SECONDS; 0 skips), builds the release configuration
# through the README's run command and runs that command on a generated alert.
# Last it builds the Debian package and, as root, installs, tries and removes
# it (scripts/package-test.sh; skipped with NIMBUSWATCH_SKIP_PACKAGE_TEST=1).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
bash scripts/install-deps.sh

jobs=${NIMBUSWATCH_JOBS:-$(nproc)}
presets=(dev asan-ubsan tsan clang headless)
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

if [ "${NIMBUSWATCH_FUZZ_SECONDS:-60}" != "0" ]; then
  echo "=== fuzz: every target for ${NIMBUSWATCH_FUZZ_SECONDS:-60} s"
  bash scripts/fuzz.sh "${NIMBUSWATCH_FUZZ_SECONDS:-60}"
fi

echo "=== release: the README's run command on a generated alert"
run_dir="$(mktemp -d)"
trap 'rm -rf "$run_dir"' EXIT
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
"$repo/build-release/bin/same-encode" -H "ZCZC-WXR-TOR-029095+0030-$(date -u +%j%H%M)-KEAX/NWS-" \
  -r 22050 -o "$run_dir/alert.wav"
# From another directory: the run command must keep it for config.ini and
# recordings/.
(cd "$run_dir" && timeout 600 bash "$repo/scripts/run.sh" --nogui --input alert.wav) \
  >"$run_dir/run.log" 2>&1 || { cat "$run_dir/run.log"; echo "run command failed"; exit 1; }
if ! compgen -G "$run_dir/recordings/EAS_TOR_*.wav" >/dev/null || [ ! -f "$run_dir/config.ini" ]; then
  cat "$run_dir/run.log"
  ls -la "$run_dir" "$run_dir/recordings" || true
  echo "run command made no recording (or no config.ini) in its working directory"
  exit 1
fi
echo "run command: recording made ($(basename "$(compgen -G "$run_dir/recordings/EAS_TOR_*.wav" | head -1)"))"

if [ "${NIMBUSWATCH_SKIP_PACKAGE_TEST:-}" != "1" ]; then
  echo "=== package: build, install, try, remove"
  NIMBUSWATCH_JOBS=$jobs bash scripts/package-test.sh
fi
