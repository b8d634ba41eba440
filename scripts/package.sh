#!/usr/bin/env bash
# Builds the Debian package nimbuswatch_<version>-<revision>_<arch>.deb: a
# release build with the window and Debian's hardening flags, installed
# under /usr (programs, data files, samedec, same-encode, the systemd units,
# the manual pages, the desktop entry, icons and AppStream metadata), packed
# by CPack's DEB generator with the dependencies dpkg-shlibdeps computes from
# the shared libraries (Qt's among them).
# Usage: scripts/package.sh [BUILD_DIR]   (default build-package); prints the
# path of the package on its last line.
# NIMBUSWATCH_MAINTAINER="Name <address>" sets the package's Maintainer
# (else DEBFULLNAME and DEBEMAIL when both are set, else the project's).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-package}

for tool in help2man dpkg-shlibdeps dpkg-buildflags rsvg-convert icotool cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "package.sh: $tool is missing (bash scripts/install-deps.sh)" >&2
    exit 1
  fi
done

maintainer=${NIMBUSWATCH_MAINTAINER:-}
if [ -z "$maintainer" ] && [ -n "${DEBFULLNAME:-}" ] && [ -n "${DEBEMAIL:-}" ]; then
  maintainer="$DEBFULLNAME <$DEBEMAIL>"
fi
settings=()
if [ -n "$maintainer" ]; then
  settings+=("-DNIMBUSWATCH_PACKAGE_MAINTAINER=$maintainer")
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DNIMBUSWATCH_TESTS=OFF -DNIMBUSWATCH_BENCH=OFF -DNIMBUSWATCH_GUI=ON \
  -DNIMBUSWATCH_HARDENING=ON -DNIMBUSWATCH_WERROR=OFF -DNIMBUSWATCH_PACKAGE_BUILD=ON \
  "${settings[@]}" >/dev/null
cmake --build "$build_dir" -j "${NIMBUSWATCH_JOBS:-$(nproc)}"
rm -f "$build_dir"/nimbuswatch_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/nimbuswatch_*.deb)
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
