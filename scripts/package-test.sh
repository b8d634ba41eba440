#!/usr/bin/env bash
# Builds the Debian package and tries it on this machine as an
# administrator would: its contents, lintian, the desktop entry and the
# AppStream metadata, install, the units (verify, their security rating, a
# recorded alert under their sandbox), a recorded alert with the installed
# programs, the window under Xvfb, the manual pages, an upgrade that keeps
# the settings, removal that keeps the recordings. Needs root; leaves the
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

for package in nimbuswatch nimbuswatch-nox; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
    echo "package-test: $package is installed on this machine; not touching it" >&2
    exit 1
  fi
done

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

sandbox_systemd=""
xvfb_pid=""
cleanup() {
  local status=$?
  # The private service manager is PID 1 of its own PID namespace: killing
  # it ends everything it started.
  if [ -n "$sandbox_systemd" ]; then kill -KILL "$sandbox_systemd" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  for package in nimbuswatch nimbuswatch-nox; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv "not-installed"; then
      dpkg --purge "$package" >/dev/null 2>&1 || true
    fi
  done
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
mapfile -t debs < <(bash scripts/package.sh "$build_dir" | tail -n 2)
nox_deb=${debs[0]:-}
deb=${debs[1]:-}
[ -f "$deb" ] && [ -f "$nox_deb" ] || fail "no packages built"
for built in "$deb" "$nox_deb"; do
  echo "package: $built ($(stat -c %s "$built") bytes, $(dpkg-deb --field "$built" Installed-Size) KiB installed)"
done

echo "=== package: contents"
app_id=org.nimbuswatch.nimbuswatch
dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/contents"
for path in /usr/bin/nimbuswatch /usr/bin/samedec /usr/bin/same-encode \
  /usr/libexec/nimbuswatch/nimbuswatch /usr/libexec/nimbuswatch/samedec \
  /usr/libexec/nimbuswatch/fips_counties.json /usr/libexec/nimbuswatch/wfo_station_map.json \
  /usr/libexec/nimbuswatch/EASData.json /usr/libexec/nimbuswatch/version.txt \
  /usr/lib/systemd/system/nimbuswatch.service /usr/lib/systemd/system/nimbuswatch-sdr.service \
  /usr/share/nimbuswatch/config.ini /usr/share/man/man1/nimbuswatch.1.gz \
  /usr/share/man/man1/samedec.1.gz /usr/share/man/man1/same-encode.1.gz \
  /usr/share/doc/nimbuswatch/copyright /usr/share/doc/nimbuswatch/changelog.Debian.gz \
  "/usr/share/applications/$app_id.desktop" "/usr/share/metainfo/$app_id.metainfo.xml" \
  /usr/share/icons/hicolor/scalable/apps/nimbuswatch.svg \
  /usr/share/icons/hicolor/{16x16,22x22,24x24,32x32,48x48,64x64,128x128,256x256}/apps/nimbuswatch.png; do
  grep -qx "$path" "$tmp/contents" || fail "$path missing from the package"
done
if grep -q "^/etc/\|^/var/" "$tmp/contents"; then
  fail "the package ships files in /etc or /var (postinst creates those)"
fi
depends=$(dpkg-deb --field "$deb" Depends)
# The window's Qt libraries come in through dpkg-shlibdeps.
for lib in libportaudio2 libsndfile1 libcurl4 libssl3 libqt6widgets6 libqt6gui6; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

echo "=== package: lintian"
# No error and no warning (informational tags are listed, not failed on).
lintian --info --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1 || {
  cat "$tmp/lintian.log" >&2
  fail "lintian reports errors or warnings"
}
grep -v "running with root privileges" "$tmp/lintian.log" || true

echo "=== package: desktop entry and AppStream metadata"
dpkg-deb -x "$deb" "$tmp/root"
desktop-file-validate "$tmp/root/usr/share/applications/$app_id.desktop" ||
  fail "desktop-file-validate refuses $app_id.desktop"
appstreamcli validate --no-net "$tmp/root/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "appstreamcli refuses $app_id.metainfo.xml"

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

for unit in nimbuswatch nimbuswatch-sdr; do
  systemd-analyze security --offline=yes "/usr/lib/systemd/system/$unit.service" \
    >"$tmp/security.log" 2>&1 || true
  rating=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$tmp/security.log")
  [ -n "$rating" ] || {
    cat "$tmp/security.log" >&2
    fail "systemd-analyze security gave no rating for $unit.service"
  }
  echo "$unit.service: exposure $rating"
  awk -v r="$rating" 'BEGIN { exit !(r <= 4.0) }' ||
    fail "$unit.service is rated $rating by systemd-analyze security (at most 4.0)"
done

echo "=== package: an alert recorded under the unit's sandbox"
# The [Service] settings of the installed unit, as systemd-run properties
# (all but how it starts, restarts and stops).
unit_properties() {
  sed -n '/^\[Service\]/,/^\[/p' "$1" | grep -v '^\[\|^#\|^$' |
    grep -v '^\(Type\|ExecStart\|ExecStop\|ExecReload\|Restart\|RestartSec\|TimeoutStopSec\)='
}
mapfile -t properties < <(unit_properties /usr/lib/systemd/system/nimbuswatch.service)
[ "${#properties[@]}" -gt 10 ] || fail "no sandbox settings in nimbuswatch.service"
# Where systemd is not PID 1 (a container), a service manager of our own runs
# as PID 1 of new PID and mount namespaces, with a target that starts nothing.
manager=()
if [ "$(cat /proc/1/comm)" != systemd ]; then
  cat >"$tmp/boot.sh" <<'BOOT'
#!/bin/sh
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/systemd/system /run/lock
printf '[Unit]\nDescription=Nimbuswatch package test\n' >/run/systemd/system/nimbuswatch-test.target
exec env container=nimbuswatch-test /lib/systemd/systemd --system --unit=nimbuswatch-test.target
BOOT
  chmod 755 "$tmp/boot.sh"
  unshare --pid --fork --mount --mount-proc --propagation private "$tmp/boot.sh" \
    >"$tmp/systemd.log" 2>&1 &
  unshare_pid=$!
  for _ in $(seq 1 100); do
    sandbox_systemd=$(pgrep -P "$unshare_pid" || true)
    if [ -n "$sandbox_systemd" ] &&
      nsenter -t "$sandbox_systemd" -m -p systemctl is-system-running 2>/dev/null |
      grep -q "running\|degraded"; then
      break
    fi
    sleep 0.2
  done
  [ -n "$sandbox_systemd" ] || fail "the private service manager did not start: $(cat "$tmp/systemd.log")"
  manager=(nsenter -t "$sandbox_systemd" -m -p)
fi
# Runs a command (the monitor, or ffmpeg as the streamer would) as the
# service under the unit's settings and waits for it to end; its output goes
# to $tmp/sandbox-<name>.log.
sandboxed() {
  local name=$1
  shift
  local unit="nimbuswatch-package-test-$name"
  "${manager[@]}" systemd-run --quiet --unit="$unit" -p RemainAfterExit=yes -p DefaultDependencies=no \
    "${properties[@]/#/-p}" -p StandardOutput="file:$tmp/sandbox-$name.log" \
    -p StandardError="file:$tmp/sandbox-$name.log" "$@" || fail "systemd-run $name failed"
  local state=""
  for _ in $(seq 1 600); do
    state=$("${manager[@]}" systemctl show -p SubState --value "$unit")
    [ "$state" = running ] || [ "$state" = start ] || break
    sleep 0.2
  done
  local result
  result=$("${manager[@]}" systemctl show -p Result,ExecMainCode,ExecMainStatus "$unit" | tr '\n' ' ')
  "${manager[@]}" systemctl stop "$unit" >/dev/null 2>&1 || true
  "${manager[@]}" systemctl reset-failed "$unit" >/dev/null 2>&1 || true
  [ "$state" = exited ] || {
    cat "$tmp/sandbox-$name.log" >&2
    fail "$name under the unit's sandbox: $state ($result)"
  }
}
sandbox_out=/var/lib/nimbuswatch/package-test
install -d -o nimbuswatch -g nimbuswatch -m 0750 "$sandbox_out"
sandbox_header="ZCZC-WXR-SVR-020103+0100-$(date -u +%j%H%M)-KXXX/NWS-"
/usr/bin/same-encode -H "$sandbox_header" -o "$sandbox_out/alert.wav" --voice-seconds 2 \
  --tone-seconds 1 >/dev/null || fail "same-encode failed"
chown nimbuswatch: "$sandbox_out/alert.wav"
sandboxed monitor /usr/bin/nimbuswatch --nogui --config /etc/nimbuswatch/config.ini \
  --output "$sandbox_out" --input "$sandbox_out/alert.wav"
ls "$sandbox_out"/EAS_SVR_*.wav >/dev/null 2>&1 || {
  cat "$tmp/sandbox-monitor.log" >&2
  fail "no recording of the alert under the unit's sandbox"
}
grep -q "Starting EAS recording for SVR" "$sandbox_out"/logs/nimbuswatch_*.log ||
  fail "the program log under the sandbox has no recording"
sandboxed devices /usr/bin/nimbuswatch --nogui --config /etc/nimbuswatch/config.ini \
  --output "$sandbox_out" --list-devices
if command -v ffmpeg >/dev/null; then
  # The Icecast streamer's encoder, under the same system call filter and
  # memory protection.
  sandboxed ffmpeg "$(command -v ffmpeg)" -nostdin -loglevel error -f lavfi \
    -i sine=frequency=1050:duration=2:sample_rate=22050 -ac 1 -c:a libmp3lame -b:a 64k \
    -f mp3 "$sandbox_out/stream.mp3"
  [ -s "$sandbox_out/stream.mp3" ] || fail "ffmpeg under the sandbox wrote no stream"
fi
rm -rf "$sandbox_out"

echo "=== package: the window opens under Xvfb"
command -v Xvfb >/dev/null && command -v xprop >/dev/null ||
  fail "Xvfb and xprop are needed (bash scripts/install-deps.sh)"
mkdir -p "$tmp/gui"
mv /usr/libexec/nimbuswatch/assets/icon.ico "$tmp/icon.ico"
exec 8>"$tmp/display"
Xvfb -displayfd 8 -nolisten tcp -screen 0 800x900x24 >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 8>&-
for _ in $(seq 1 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
display=":$(head -n 1 "$tmp/display")"
[ "$display" != ":" ] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
(cd "$tmp/gui" && exec env -i PATH=/usr/bin:/bin HOME="$tmp/gui" XDG_RUNTIME_DIR="$tmp/gui" \
  PULSE_SERVER="unix:$tmp/no-such-socket" DISPLAY="$display" /usr/bin/nimbuswatch \
  >"$tmp/gui.log" 2>&1) &
gui_pid=$!
window=""
for _ in $(seq 1 300); do
  window=$(xwininfo -display "$display" -root -tree 2>/dev/null |
    sed -n 's/^ *\(0x[0-9a-f]*\) "Nimbuswatch": .*/\1/p' | head -n 1)
  [ -n "$window" ] && break
  kill -0 "$gui_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$window" ] || {
  cat "$tmp/gui.log" >&2
  fail "the installed nimbuswatch opened no window"
}
# The window's class matches the desktop entry's StartupWMClass, and it has
# an icon although the one beside the program is moved away: the themed one.
xprop -display "$display" -id "$window" WM_CLASS | grep -q '"nimbuswatch"' ||
  fail "window class: $(xprop -display "$display" -id "$window" WM_CLASS)"
# (Qt sets the icon property just after the window appears.)
for _ in $(seq 1 100); do
  xprop -display "$display" -id "$window" _NET_WM_ICON | grep -q "Icon ([0-9]* x [0-9]*)" && break
  sleep 0.1
done
xprop -display "$display" -id "$window" _NET_WM_ICON | grep -q "Icon ([0-9]* x [0-9]*)" ||
  fail "the window does not use the themed icon: $(xprop -display "$display" -id "$window" _NET_WM_ICON | head -c 300)"
kill -TERM "$gui_pid"
wait "$gui_pid" || {
  cat "$tmp/gui.log" >&2
  fail "the window did not end with status 0 on SIGTERM"
}
mv "$tmp/icon.ico" /usr/libexec/nimbuswatch/assets/icon.ico
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""

echo "=== package: manual pages"
# Rendered from the package's own files: a machine whose dpkg leaves out
# /usr/share/man (path-exclude, as in slim container images) still checks them.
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

echo "=== package: nimbuswatch-nox, the same without the window and Qt"
lintian --fail-on error,warning "$nox_deb" >"$tmp/lintian-nox.log" 2>&1 || {
  cat "$tmp/lintian-nox.log" >&2
  fail "lintian reports errors or warnings for nimbuswatch-nox"
}
dpkg-deb --contents "$nox_deb" | awk '{print $6}' | sed 's|^\./|/|' >"$tmp/contents-nox"
for path in /usr/bin/nimbuswatch /usr/libexec/nimbuswatch/samedec \
  /usr/lib/systemd/system/nimbuswatch.service /usr/share/doc/nimbuswatch-nox/copyright \
  /usr/share/man/man1/nimbuswatch.1.gz; do
  grep -qx "$path" "$tmp/contents-nox" || fail "$path missing from nimbuswatch-nox"
done
if grep -q "^/usr/share/applications/\|^/usr/share/icons/\|^/usr/share/metainfo/" "$tmp/contents-nox"; then
  fail "nimbuswatch-nox ships desktop files"
fi
nox_depends=$(dpkg-deb --field "$nox_deb" Depends)
[[ "$nox_depends" != *libqt6* ]] || fail "nimbuswatch-nox depends on Qt: $nox_depends"
[ "$(dpkg-deb --field "$nox_deb" Provides)" = nimbuswatch ] || fail "nimbuswatch-nox provides no nimbuswatch"
dpkg_retry -i "$nox_deb" || fail "dpkg -i nimbuswatch-nox failed"
(cd "$tmp" && "${run_env[@]}" DISPLAY=:9999 timeout 120 /usr/bin/nimbuswatch -c "$tmp/nox.ini" \
  -o "$tmp/nox-out" --input "$tmp/alert.wav" >"$tmp/nox.log" 2>&1) || {
  cat "$tmp/nox.log" >&2
  fail "the installed nimbuswatch-nox failed"
}
grep -q "GUI not available: this build has no window support" "$tmp/nox.log" ||
  fail "nimbuswatch-nox does not say it has no window: $(head -n 3 "$tmp/nox.log")"
ls "$tmp"/nox-out/EAS_TOR_*.wav >/dev/null 2>&1 || fail "nimbuswatch-nox recorded no alert"
/usr/bin/nimbuswatch --help | grep -q "GUI mode" && fail "nimbuswatch-nox's help offers the window"
echo "; edited by the administrator" >>/etc/nimbuswatch/config.ini
cp /etc/nimbuswatch/config.ini "$tmp/edited.ini"
# The package with the window takes its place, settings kept.
dpkg_retry -i "$deb" || fail "nimbuswatch did not replace nimbuswatch-nox"
dpkg-query -W -f='${Status}' nimbuswatch-nox 2>/dev/null | grep -q "^install ok installed" &&
  fail "nimbuswatch-nox still installed beside nimbuswatch"
cmp -s /etc/nimbuswatch/config.ini "$tmp/edited.ini" || fail "switching packages replaced config.ini"
dpkg_retry --purge nimbuswatch || fail "dpkg --purge failed"
