#!/usr/bin/env bash
# Builds the Debian package and tries it on this machine as an
# administrator would: its contents, install, the units, a recorded alert
# with the installed programs, the manual pages, an upgrade that keeps the
# settings, removal that keeps the recordings. Needs root; leaves the
# machine as it found it (package, service user and its directory removed).
# Refuses to run where nimbuswatch is installed for real.
# Usage: scripts/package-test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-package}

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: skipped (needs root for dpkg -i)"
  exit 0
fi

# One package test at a time on a machine (it installs system-wide).
exec 9>/run/lock/nimbuswatch-package-test.lock
flock 9

if dpkg-query -W -f='${Status}' nimbuswatch 2>/dev/null | grep -q "installed"; then
  echo "package-test: nimbuswatch is installed on this machine; not touching it" >&2
  exit 1
fi

tmp=$(mktemp -d)
chmod 755 "$tmp"
created_user=0
created_group=0
created_state=0
created_etc=0
getent passwd nimbuswatch >/dev/null || created_user=1
getent group nimbuswatch >/dev/null || created_group=1
[ -e /var/lib/nimbuswatch ] || created_state=1
[ -e /etc/nimbuswatch ] || created_etc=1
if [ "$created_etc" -eq 0 ]; then
  echo "package-test: /etc/nimbuswatch exists already; not touching it" >&2
  exit 1
fi

cleanup() {
  local status=$?
  if dpkg-query -W -f='${Status}' nimbuswatch 2>/dev/null | grep -qv "not-installed"; then
    dpkg --purge nimbuswatch >/dev/null 2>&1 || true
  fi
  if [ "$created_state" -eq 1 ]; then rm -rf /var/lib/nimbuswatch; fi
  if [ "$created_etc" -eq 1 ]; then rm -rf /etc/nimbuswatch; fi
  if [ "$created_user" -eq 1 ]; then userdel nimbuswatch >/dev/null 2>&1 || true; fi
  # userdel may have taken the group with the user already.
  if [ "$created_group" -eq 1 ] && getent group nimbuswatch >/dev/null; then
    groupdel nimbuswatch >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
  if [ "$status" -eq 0 ]; then
    echo "package-test: passed"
  else
    echo "package-test: FAILED" >&2
  fi
  exit "$status"
}
trap cleanup EXIT

fail() {
  echo "package-test: $*" >&2
  exit 1
}

# dpkg refuses at once while apt or dpkg runs elsewhere: wait for it.
dpkg_retry() {
  local i
  for i in $(seq 1 60); do
    if dpkg "$@" >"$tmp/dpkg.log" 2>&1; then
      return 0
    fi
    grep -q "dpkg frontend lock\|dpkg status database is locked" "$tmp/dpkg.log" || break
    sleep 2
  done
  cat "$tmp/dpkg.log" >&2
  return 1
}

echo "=== package: build"
deb=$(bash scripts/package.sh "$build_dir" | tail -n 1)
[ -f "$deb" ] || fail "no package built"
echo "package: $deb ($(stat -c %s "$deb") bytes)"

echo "=== package: contents"
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/contents"
for path in /usr/bin/nimbuswatch /usr/bin/samedec /usr/bin/same-encode \
  /usr/libexec/nimbuswatch/nimbuswatch /usr/libexec/nimbuswatch/samedec \
  /usr/libexec/nimbuswatch/fips_counties.json /usr/libexec/nimbuswatch/wfo_station_map.json \
  /usr/libexec/nimbuswatch/EASData.json /usr/libexec/nimbuswatch/version.txt \
  /usr/lib/systemd/system/nimbuswatch.service /usr/lib/systemd/system/nimbuswatch-sdr.service \
  /usr/share/nimbuswatch/config.ini /usr/share/man/man1/nimbuswatch.1.gz \
  /usr/share/man/man1/samedec.1.gz /usr/share/man/man1/same-encode.1.gz; do
  grep -qx "$path" "$tmp/contents" || fail "$path missing from the package"
done
if grep -q "^/etc/\|^/var/" "$tmp/contents"; then
  fail "the package ships files in /etc or /var (postinst creates those)"
fi
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libportaudio2 libsndfile1 libcurl4 libssl3; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

echo "=== package: install"
dpkg_retry -i "$deb" || fail "dpkg -i failed"
getent passwd nimbuswatch >/dev/null || fail "no service user"
[ "$(stat -c %U:%a /var/lib/nimbuswatch)" = "nimbuswatch:750" ] ||
  fail "/var/lib/nimbuswatch: $(stat -c %U:%a /var/lib/nimbuswatch)"
[ "$(stat -c %U:%G:%a /etc/nimbuswatch/config.ini)" = "root:nimbuswatch:640" ] ||
  fail "/etc/nimbuswatch/config.ini: $(stat -c %U:%G:%a /etc/nimbuswatch/config.ini)"
cmp -s /etc/nimbuswatch/config.ini /usr/share/nimbuswatch/config.ini ||
  fail "config.ini is not the packaged default"

echo "=== package: units"
# The units name their manual page; where dpkg leaves out /usr/share/man the
# pages are checked below from the package instead.
man_check=--man=yes
[ -e /usr/share/man/man1/nimbuswatch.1.gz ] || man_check=--man=no
systemd-analyze verify "$man_check" /usr/lib/systemd/system/nimbuswatch.service \
  /usr/lib/systemd/system/nimbuswatch-sdr.service >"$tmp/verify.log" 2>&1 || {
  cat "$tmp/verify.log" >&2
  fail "systemd-analyze verify failed"
}
if grep -i "nimbuswatch" "$tmp/verify.log"; then
  fail "systemd-analyze verify complains about the units"
fi

echo "=== package: manual pages"
# Rendered from the package's own files: a machine whose dpkg leaves out
# /usr/share/man (path-exclude, as in slim container images) still checks them.
dpkg-deb -x "$deb" "$tmp/root"
for entry in nimbuswatch:--nogui samedec:--rate same-encode:--header; do
  page=${entry%%:*}
  option=${entry#*:}
  MANWIDTH=80 man --warnings -l "$tmp/root/usr/share/man/man1/$page.1.gz" >"$tmp/man.txt" 2>"$tmp/man.err" ||
    fail "man -l $page failed: $(cat "$tmp/man.err")"
  [ ! -s "$tmp/man.err" ] || fail "man -l $page warns: $(cat "$tmp/man.err")"
  grep -q "^NAME" "$tmp/man.txt" || fail "$page(1) has no NAME section"
  grep -q -- "$option" "$tmp/man.txt" || fail "$page(1) does not describe $option"
done

echo "=== package: an alert through the installed programs"
header="ZCZC-WXR-TOR-020103+0100-$(date -u +%j%H%M)-KXXX/NWS-"
/usr/bin/same-encode -H "$header" -o "$tmp/alert.wav" --voice-seconds 2 --tone-seconds 1 ||
  fail "same-encode failed"
chmod 644 "$tmp/alert.wav"
run_env=(env -i PATH=/usr/bin:/bin HOME="$tmp" XDG_RUNTIME_DIR="$tmp"
  PULSE_SERVER="unix:$tmp/no-such-socket")
(cd "$tmp" && "${run_env[@]}" timeout 120 /usr/bin/nimbuswatch --nogui -c "$tmp/config.ini" \
  -o "$tmp/out" --input "$tmp/alert.wav" >"$tmp/run.log" 2>&1) || {
  cat "$tmp/run.log" >&2
  fail "the installed nimbuswatch failed"
}
ls "$tmp"/out/EAS_TOR_*.wav >/dev/null 2>&1 || {
  cat "$tmp/run.log" >&2
  fail "no recording of the alert in $tmp/out"
}
grep -q "Starting EAS recording for TOR" "$tmp"/out/logs/nimbuswatch_*.log ||
  fail "the program log has no recording"

echo "=== package: the service user's settings and output directory"
(cd /var/lib/nimbuswatch && timeout 120 runuser -u nimbuswatch -- "${run_env[@]}" \
  HOME=/var/lib/nimbuswatch /usr/bin/nimbuswatch --nogui -c /etc/nimbuswatch/config.ini \
  -o /var/lib/nimbuswatch --input "$tmp/alert.wav" >"$tmp/service.log" 2>&1) || {
  cat "$tmp/service.log" >&2
  fail "nimbuswatch as the service user failed"
}
recording=$(ls /var/lib/nimbuswatch/EAS_TOR_*.wav 2>/dev/null | head -n 1)
[ -n "$recording" ] || fail "no recording in /var/lib/nimbuswatch"
[ "$(stat -c %U "$recording")" = "nimbuswatch" ] || fail "$recording not owned by nimbuswatch"

echo "=== package: an upgrade keeps the settings"
echo "; edited by the administrator" >>/etc/nimbuswatch/config.ini
cp /etc/nimbuswatch/config.ini "$tmp/edited.ini"
dpkg_retry -i "$deb" || fail "reinstalling failed"
cmp -s /etc/nimbuswatch/config.ini "$tmp/edited.ini" || fail "reinstalling replaced config.ini"

echo "=== package: remove keeps the recordings, purge the settings only"
dpkg_retry -r nimbuswatch || fail "dpkg -r failed"
[ ! -e /usr/bin/nimbuswatch ] && [ ! -e /usr/libexec/nimbuswatch ] || fail "program left after dpkg -r"
[ -f "$recording" ] || fail "dpkg -r removed the recordings"
cmp -s /etc/nimbuswatch/config.ini "$tmp/edited.ini" || fail "dpkg -r removed the settings"
dpkg_retry --purge nimbuswatch || fail "dpkg --purge failed"
[ -f "$recording" ] || fail "dpkg --purge removed the recordings"
[ ! -e /etc/nimbuswatch/config.ini ] || fail "dpkg --purge left config.ini"
