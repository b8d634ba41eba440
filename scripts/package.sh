#!/usr/bin/env bash
# Builds the Debian package nimbuswatch_<version>-<revision>_<arch>.deb: a
# release build with the window and Debian's hardening flags, installed
# under /usr (programs, data files, samedec, same-encode, the systemd units,
# the manual pages, the desktop entry, icons and AppStream metadata), packed
# by CPack's DEB generator with the dependencies dpkg-shlibdeps computes from
# the shared libraries (Qt's among them).
# Usage: scripts/package.sh [BUILD_DIR]   (default build-package); prints the
# path of nimbuswatch-nox_*.deb (built in BUILD_DIR/nox) on its next-to-last
# line and that of the package with the window on its last.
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

# The package with the window, and nimbuswatch-nox (the same without the
# window and Qt, for headless machines) from a build of its own.
pack() {
  local dir=$1 gui=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DNIMBUSWATCH_TESTS=OFF -DNIMBUSWATCH_BENCH=OFF -DNIMBUSWATCH_GUI="$gui" \
    -DNIMBUSWATCH_HARDENING=ON -DNIMBUSWATCH_WERROR=OFF -DNIMBUSWATCH_PACKAGE_BUILD=ON \
    "${settings[@]}" >/dev/null
  cmake --build "$dir" -j "${NIMBUSWATCH_JOBS:-$(nproc)}"
  rm -f "$dir"/nimbuswatch*.deb
  (cd "$dir" && cpack -G DEB >/dev/null)
  local deb
  deb=$(ls "$dir"/nimbuswatch*.deb)
  echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
}
nox=$(pack "$build_dir/nox" OFF | tail -n 1)
main=$(pack "$build_dir" ON | tail -n 1)
echo "$nox"
echo "$main"
