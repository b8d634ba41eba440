#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test Nimbuswatch.
# Safe to run again; it only installs what is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format git
  # second compiler, and the libFuzzer runtime for the fuzz targets
  clang libclang-rt-dev
  # libraries
  portaudio19-dev libasound2-dev libjack-jackd2-dev libsndfile1-dev libcurl4-openssl-dev libssl-dev
  libshout3-dev libssh-dev
  nlohmann-json3-dev libkissfft-dev libcli11-dev libspdlog-dev libfmt-dev
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  qt6-base-dev libxcb1-dev fonts-noto-color-emoji
  # test services and tools
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  sox ffmpeg icecast2 multimon-ng openssl python3 xvfb xauth
  openssh-server vsftpd
  time procps
  # packaging: manual pages, dependency list, unit check, the package test
  # (lintian, the desktop entry's and AppStream's validators, xprop/xwininfo
  # for the window), the icons rendered from their SVG
  help2man dpkg-dev file systemd man-db lintian desktop-file-utils appstream x11-utils
  librsvg2-bin icoutils hicolor-icon-theme
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "All packages already installed."
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
# openssh-server, vsftpd and icecast2 would start system daemons (ports 22, 21
# and 8000) from their install scripts; the tests start their own on free
# ports, so keep the package scripts from starting any service while
# installing.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  made_policy=1
fi
remove_policy() { if [ "$made_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi; }
trap remove_policy EXIT
$SUDO apt-get update
# Answer icecast2's question ("configure now?") with no, so nothing waits for
# an answer; keep any configuration file already on the machine.
if command -v debconf-set-selections >/dev/null; then
  echo "icecast2 icecast2/icecast-setup boolean false" | $SUDO debconf-set-selections
fi
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${missing[@]}"
