#!/usr/bin/env bash
# Builds the Debian package nimbuswatch_<version>_<arch>.deb: a release
# build installed under /usr (programs, data files, samedec, same-encode,
# the systemd units, the manual pages), packed by CPack's DEB generator with
# the dependencies dpkg-shlibdeps computes from the shared libraries.
# Usage: scripts/package.sh [BUILD_DIR]   (default build-package); prints the
# path of the package on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-package}

for tool in help2man dpkg-shlibdeps cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "package.sh: $tool is missing (bash scripts/install-deps.sh)" >&2
    exit 1
  fi
done

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DNIMBUSWATCH_TESTS=OFF -DNIMBUSWATCH_BENCH=OFF -DNIMBUSWATCH_GUI=OFF \
  -DNIMBUSWATCH_WERROR=OFF -DNIMBUSWATCH_PACKAGE_BUILD=ON >/dev/null
cmake --build "$build_dir" -j "${NIMBUSWATCH_JOBS:-$(nproc)}"
rm -f "$build_dir"/nimbuswatch_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/nimbuswatch_*.deb)
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
