#!/usr/bin/env bash
# Builds the Debian packages from the build folder, installs them on this machine with apt-get,
# runs the installed programs from their installed places (the emulated bench against the
# installed module, the pre-flight check), verifies the systemd units and the packages
# (lintian), then purges the packages so the next run starts clean.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
packages=(corvane-station corvane-testserver corvane-sim corvane-cvm corvane-dev)
phase() { echo; echo "== $1 ($(date -u +%H:%M:%S))"; }
fail() { echo "package test: $*" >&2; exit 1; }
apt() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"; }
purge() {
  local installed=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed" && installed+=("$p")
  done
  if [ ${#installed[@]} -gt 0 ]; then apt purge "${installed[@]}" >/dev/null; fi
}
# Waits up to ten seconds for a line of a program's output: wait_for FILE TEXT.
wait_for() {
  for _ in $(seq 100); do grep -q "$2" "$1" && return 0; sleep 0.1; done
  cat "$1"
  fail "no \"$2\" in $1"
}
# station check against the installed module on the demo's bench folder, with its test server
# and its unit started again from the installed programs: every check passes; then each broken
# set-up (a flash key missing, a wrong server password, no meter) fails by name.
check_station() {
  local bench="$work/bench" port
  env -i PATH=/usr/bin:/bin /usr/bin/testserver --db "$bench/server.db" --stations "$bench/stations.txt" \
    --listen 127.0.0.1:0 >"$work/check-server.txt" 2>&1 &
  pids+=($!)
  wait_for "$work/check-server.txt" "listening on 127.0.0.1:"
  port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/check-server.txt")
  sed -i "/^\[server\]/,/^\[/ s/^port = .*/port = $port/" "$bench/station.toml"
  env -i PATH=/usr/bin:/bin /usr/bin/corvane-sim --scenario "$bench/scenario-1.json" --usb-bus "$bench/usb" \
    --tcp 127.0.0.2:0 --settings "$bench/station.toml" --meter-pty "$bench/meter" >"$work/check-sim.txt" 2>&1 &
  pids+=($!)
  wait_for "$work/check-sim.txt" "meter "
  check() { (cd "$bench" && env -i PATH=/usr/bin:/bin CVM_USB_BUS="$bench/usb" STATION_SETTINGS="$1" station check); }
  check "$bench/station.toml" >"$work/check.txt" 2>&1 || { cat "$work/check.txt"; fail "station check on the bench"; }
  cat "$work/check.txt"
  echo "station check: every check passed"
  local broken="$work/broken.toml"
  while IFS='%' read -r what edit named; do
    install -m 600 "$bench/station.toml" "$broken"
    sed -i "$edit" "$broken"
    if check "$broken" >"$work/check-broken.txt" 2>&1; then cat "$work/check-broken.txt"; fail "station check passed with $what"; fi
    grep -qF "$named" "$work/check-broken.txt" || { cat "$work/check-broken.txt"; fail "station check did not name $what"; }
    echo "station check, $what: fails naming \"$named\""
    grep -F "$named" "$work/check-broken.txt" | head -n 2
  done <<CASES
a missing flash key%/^calibration = /d%flash_keys.calibration
a wrong server password%s/^password = .*/password = 0x0BADF00D/%refuses the station's identification
no meter%s|^port = ".*"|port = "$bench/no-meter"|%meter port $bench/no-meter cannot be opened
CASES
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}
pids=()
work=$(mktemp -d)
trap 'kill "${pids[@]}" 2>/dev/null || true; purge; rm -rf "$work"' EXIT

phase "packages"
bash scripts/deps.sh lintian dpkg-dev systemd file binutils xz-utils
# The packages install into /usr whatever prefix the build folder was first configured with.
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
ninja -C "$build" >/dev/null
rm -f "$build"/corvane-*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=()
for p in "${packages[@]}"; do
  deb=$(ls "$build"/"$p"_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no package $p"
  debs+=("$(realpath "$deb")")
done
for deb in "${debs[@]}"; do
  printf '%-44s %8s bytes, %8s KiB installed\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
done

phase "package contents"
# No installed file may name the build tree, and every RUNPATH is relative to its own file.
contents="$work/contents"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$contents"; done
source_dir=$(realpath .)
build_dir=$(realpath "$build")
if grep -rl -e "$source_dir" -e "$build_dir" "$contents"; then fail "these files name the build tree"; fi
while IFS= read -r -d '' f; do
  file -b "$f" | grep -q '^ELF' || continue
  runpath=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  for entry in ${runpath//:/ }; do
    case "$entry" in '$ORIGIN'*) ;; *) fail "${f#"$contents"} has the search path $entry" ;; esac
  done
done < <(find "$contents" -type f -print0)
libdir=$(cd "$contents" && find usr/lib -name libcvm.so -printf '/%h\n')
[ -n "$libdir" ] || fail "no libcvm.so in the packages"
# The installed device library has the C API of cvm.h and nothing else.
want=$(grep -o 'CVM_[A-Za-z]*(' cvm/cvm.h | tr -d '(' | sort)
have=$(nm -D --defined-only "$contents$libdir/libcvm.so" | awk '{print $3}' | sort)
[ "$want" = "$have" ] || fail "libcvm.so exports $(echo $have), not $(echo $want)"
echo "contents: no build paths, RUNPATHs relative, libcvm.so exports the $(echo "$want" | wc -l) CVM_ functions"

phase "install"
purge
apt install "${debs[@]}" >/dev/null
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" | grep -q "install ok installed" || fail "$p did not install"
done
getent passwd corvane-testserver >/dev/null || fail "no corvane-testserver user"
id -nG corvane-station | grep -qw dialout || fail "the station user is not in dialout"
[ "$(stat -c '%U:%G %a' /etc/corvane/station.toml)" = "corvane-station:corvane-station 600" ] ||
  fail "/etc/corvane/station.toml is $(stat -c '%U:%G %a' /etc/corvane/station.toml)"

phase "installed programs"
# From the installed places only: a bare environment in a folder of its own.
run() { (cd "$work" && env -i PATH=/usr/bin:/bin HOME="$work" "$@"); }
for program in station testserver corvane-sim; do
  run "$program" --version | grep -qx "$program [0-9.]*" || fail "$program --version"
  [ -f /usr/share/man/man1/$program.1.gz ] || fail "no manual page of $program"
done
[ -f /usr/share/man/man1/m5update.1.gz ] || fail "no manual page of m5update"
# The host loads the installed module, and the module the installed device library.
run env LD_DEBUG=files station list --suite 2 --flags FullSet,JigAttached,UseServer,CalibrationRun \
  >"$work/list.txt" 2>&1 || { cat "$work/list.txt"; fail "station list"; }
grep -q "file=$libdir/libzoredod4.so" "$work/list.txt" || fail "station did not load $libdir/libzoredod4.so"
grep -q "file=$libdir/libcvm.so" "$work/list.txt" || fail "the module did not load $libdir/libcvm.so"
# The update tool finds the device library by its own RUNPATH; with no unit on the bus it says so.
mkdir -p "$work/emptybus"
run env CVM_USB_BUS="$work/emptybus" m5update </dev/null >"$work/m5update.txt" 2>&1 || true
grep -q "CVM Version" "$work/m5update.txt" && grep -q "Error: " "$work/m5update.txt" ||
  { cat "$work/m5update.txt"; fail "m5update"; }
run station demo --dir "$work/bench" >"$work/demo.txt" 2>&1 || { tail -n 30 "$work/demo.txt"; fail "station demo"; }
tail -n 8 "$work/demo.txt"
check_station

# The test server as its service runs it: its own user, its database in its state folder.
printf 'ZORedoD4 0x1234ABCD package-test\n' >"$work/stations"
chown corvane-testserver "$work/stations"
chmod 0400 "$work/stations"
chmod 0755 "$work"
runuser -u corvane-testserver -- /usr/bin/testserver --db /var/lib/corvane-testserver/server.db \
  --stations "$work/stations" --listen 127.0.0.1:0 >"$work/testserver.txt" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q "listening on 127.0.0.1:" "$work/testserver.txt" && break; sleep 0.1; done
kill "$server" 2>/dev/null || true
wait "$server" || true
grep -q "listening on 127.0.0.1:" "$work/testserver.txt" || { cat "$work/testserver.txt"; fail "testserver as its user"; }
[ "$(stat -c %U /var/lib/corvane-testserver/server.db)" = corvane-testserver ] || fail "the database is not the server's"
echo "testserver: runs as corvane-testserver with its database in /var/lib/corvane-testserver"

phase "units"
systemd-analyze verify /usr/lib/systemd/system/corvane-testserver.service /usr/lib/systemd/system/corvane-station.service
echo "units: verified"

phase "lintian"
lintian --fail-on error --display-info --tag-display-limit 0 "${debs[@]}" | tee "$work/lintian.txt" || fail "lintian found errors"
echo "lintian: $(grep -c '^E: ' "$work/lintian.txt" || true) errors, $(grep -c '^W: ' "$work/lintian.txt" || true) warnings"

phase "purge"
purge
for left in /etc/corvane /var/lib/corvane-testserver /var/lib/corvane-station "$libdir" /usr/bin/station; do
  [ ! -e "$left" ] || fail "$left is left after the purge"
done
echo "packages purged"
