#!/usr/bin/env bash
# Builds the Debian packages from the build folder, installs them on this machine with apt-get,
# runs the installed programs from their installed places (the emulated bench against the
# installed module, the pre-flight check, the panel as the station's unprivileged user, its stop
# and its reload mid-run), verifies the systemd units (and prints their exposure) and the
# packages (lintian), then purges the packages (which keeps the services' data) and removes
# what this test made.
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
# Waits for a line of a program's output: wait_for FILE TEXT [SECONDS, default 10].
wait_for() {
  for _ in $(seq $((${3:-10} * 10))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  cat "$1"
  fail "no \"$2\" in $1"
}
# A command as the station's service user: unprivileged, in dialout, in a bare environment; each
# program replaces the one before, so a program started in the background is $!.
as_station=(setpriv --reuid=corvane-station --regid=corvane-station --init-groups
  env -i PATH=/usr/bin:/bin HOME=/var/lib/corvane-station)
# A record's field: field FILE KEY.
field() { /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }
# The newest record of a results folder.
newest_record() { ls -t "$1"/*.json 2>/dev/null | head -n 1; }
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
# What the test leaves is removed at its end: its folders, the kept state, the runtime folder.
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  purge
  rm -rf "$work" /var/lib/corvane-station /var/lib/corvane-testserver /run/corvane
}
trap cleanup EXIT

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
# As shipped, the stations file names no station: the server says so once, naming the file and
# its line format, and exits 2, which its unit does not restart.
code=0
/usr/bin/testserver --db "$work/shipped.db" --stations /etc/corvane/testserver-stations --listen 127.0.0.1:0 \
  >"$work/shipped.txt" 2>&1 || code=$?
[ "$code" = 2 ] && grep -q "/etc/corvane/testserver-stations: names no station" "$work/shipped.txt" &&
  grep -qF "NAME PASSWORD [LABEL]" "$work/shipped.txt" || { cat "$work/shipped.txt"; fail "testserver on the shipped stations file exited $code"; }
grep -q "^RestartPreventExitStatus=2$" /usr/lib/systemd/system/corvane-testserver.service || fail "the unit restarts on exit 2"
echo "testserver: the shipped stations file: $(cat "$work/shipped.txt")"

phase "as the station's user"
# corvane-station, unprivileged and in dialout, runs what an operator runs.
own="$work/own"
install -d -o corvane-station -g corvane-station "$own"
[ -d /run/corvane ] && [ "$(stat -c %U /run/corvane)" = corvane-station ] || fail "no /run/corvane of the station's user"

# demo --keep, then the command it prints, by hand; the bench slow enough for the meter's time
# limits to hold on a loaded machine.
"${as_station[@]}" station demo --keep --time-scale 50 --dir "$own/keep" >"$work/keep.txt" 2>&1 &
keep=$!
pids+=($keep)
wait_for "$work/keep.txt" "To run the station on it by hand" 120
recipe=$(sed -n '/To run the station on it by hand/,$p' "$work/keep.txt" | grep -E '^(export|cd) ')
grep -q -- "--module $libdir/libzoredod4.so" <<<"$recipe" || { echo "$recipe"; fail "the recipe does not name the installed module"; }
"${as_station[@]}" bash -c "$recipe" >"$work/recipe.txt" 2>&1 || { tail -n 30 "$work/recipe.txt"; fail "demo --keep's command"; }
[ "$(field "$(newest_record "$own/keep/results")" status)" = passed ] || fail "demo --keep's command did not pass"
kill -TERM "$keep"
wait "$keep" || true
echo "demo --keep: its printed command passed as corvane-station"

# The panel's API: its presets, a start, the state until the run has ended.
panel_url() { sed -n 's|^panel: \(http://[0-9.:]*\)/*$|\1|p' "$1" | head -n 1; }
start_run() {
  local url=$1 preset
  preset=$(curl -sS --max-time 30 "$url/api/presets" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["name"])')
  curl -sS --max-time 30 -o "$work/start.txt" -w '%{http_code}' -H "Origin: ${url%/f/*}" -H 'Content-Type: application/json' \
    -d "{\"preset\": \"$preset\"}" "$url/api/start" | grep -qx 202 || { cat "$work/start.txt"; fail "no start through $url"; }
}
wait_idle() {
  for _ in $(seq 3000); do
    curl -sS --max-time 30 "$1/api/state" | grep -q '"busy":false' && return 0
    sleep 0.1
  done
  fail "the run on $1 did not end"
}
"${as_station[@]}" station demo --serve --time-scale 50 --dir "$own/serve" >"$work/demo-serve.txt" 2>&1 &
demo=$!
pids+=($demo)
wait_for "$work/demo-serve.txt" "panel: http" 120
url=$(panel_url "$work/demo-serve.txt")
start_run "$url"
wait_idle "$url"
record=$(newest_record "$own/serve/results")
[ -n "$record" ] && [ "$(field "$record" status)" = passed ] || { tail -n 20 "$own/serve/panel-runs.log"; fail "demo --serve's run did not pass"; }
kill -TERM "$demo"
wait "$demo" || true
echo "demo --serve: one start through the API passed as corvane-station"

# `serve` as its service runs it: fixture folders below its state folder, buses below /run/corvane,
# a unit and a meter per fixture, one test server; a stop mid-test, a reload mid-run, two fixtures.
install -o corvane-testserver -m 0400 "$work/bench/stations.txt" "$work/fixture-stations"
setpriv --reuid=corvane-testserver --regid=corvane-testserver --init-groups /usr/bin/testserver \
  --db "$work/fixture-server.db" --stations "$work/fixture-stations" --listen 127.0.0.1:0 >"$work/fixture-server.txt" 2>&1 &
pids+=($!)
chmod 0777 "$work"
wait_for "$work/fixture-server.txt" "listening on 127.0.0.1:"
server_port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/fixture-server.txt")
# make_fixture DIR ADDRESS: the fixture's settings (the test server, its meter, a bench ten times
# slower than the demo's, so that a signal finds a run under way), the module's files and a new
# M4 unit whose Ethernet port is at ADDRESS.
make_fixture() {
  install -d -o corvane-station -g corvane-station -m 0750 "$1" "$1/results"
  cp "$work/bench/station.toml" "$work/bench/ZORedoD4.cfg" "$1/"
  cp "$work/bench/"*.bin "$1/" 2>/dev/null || true
  sed -i "/^\[server\]/,/^\[/ s/^port = .*/port = $server_port/; s|^port = \"[^\"]*/meter\"|port = \"$1/meter\"|; s/^scale = .*/scale = 20.0/" \
    "$1/station.toml"
  printf '{"model": "m4", "pro": true, "features": {"ethernet": {"address": "%s"}}}\n' "$2" >"$1/scenario.json"
  chown -R corvane-station:corvane-station "$1"
}
# start_unit DIR BUS ADDRESS:PORT: the fixture's unit, again new; its TCP port in $tcp.
declare -A units
start_unit() {
  local old=${units[$1]:-}
  [ -z "$old" ] || { kill "$old" 2>/dev/null || true; wait "$old" 2>/dev/null || true; }
  install -d -o corvane-station -g corvane-station -m 0750 "$2"
  "${as_station[@]}" corvane-sim --scenario "$1/scenario.json" --usb-bus "$2" --tcp "$3" --settings "$1/station.toml" \
    --meter-pty "$1/meter" >"$1.sim.txt" 2>&1 &
  units[$1]=$!
  pids+=($!)
  wait_for "$1.sim.txt" "meter "
  tcp=$(sed -n 's/.*tcp 127\.[0-9.]*:\([0-9]*\).*/\1/p' "$1.sim.txt" | head -n 1)
}
# serve_station SETTINGS DIR [ENV...]: `station serve` as the service's user; its panel in $url.
serve_station() {
  local settings=$1 dir=$2
  shift 2
  "${as_station[@]}" env CVM_TCP_PORT="$tcp" STATION_SETTINGS="$settings" "$@" station serve --dir "$dir" \
    >"$work/serve.txt" 2>&1 &
  serve=$!
  pids+=($serve)
  wait_for "$work/serve.txt" "panel: http"
  url=$(panel_url "$work/serve.txt")
}

fixture=/var/lib/corvane-station/package-test
bus=/run/corvane/package-test
make_fixture "$fixture" 127.0.0.2
printf '\n[panel]\nlisten = "127.0.0.1:0"\n' >>"$fixture/station.toml"
start_unit "$fixture" "$bus" 127.0.0.2:0
serve_station "$fixture/station.toml" "$fixture" CVM_USB_BUS="$bus"
# The panel's live events show which test runs when the stop comes.
curl -sN --max-time 600 "$url/api/events" >"$work/events.txt" 2>/dev/null &
pids+=($!)
start_run "$url"
for _ in $(seq 600); do [ "$(grep -c '^event: test-start' "$work/events.txt")" -ge 3 ] && break; sleep 0.1; done
kill -TERM "$serve"
running=$(grep -A 1 '^event: test-start' "$work/events.txt" | sed -n 's/^data: //p' | sed -n 3p |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["name"])') || fail "no third test started"
wait "$serve" || fail "serve did not end well on SIGTERM: $(tail -n 5 "$work/serve.txt")"
record=$(newest_record "$fixture/results")
/usr/bin/python3 - "$record" "$running" <<'CHECK' || fail "the record of the stopped run: $record"
import json, sys, calendar, time
r = json.load(open(sys.argv[1]))
t = lambda s: calendar.timegm(time.strptime(s, "%Y-%m-%dT%H:%M:%SZ"))
assert r["status"] == "interrupted", r["status"]
running = [x for x in r["tests"] if x["name"] == sys.argv[2]]
assert running, "no test " + sys.argv[2]
test = running[0]
assert test["status"] not in ("interrupted", "not-run"), test
assert t(r["endTime"]) >= int(t(test["startTime"]) + test.get("durationSeconds", 0)), (r["endTime"], test)
print("serve: SIGTERM during", test["name"], "- it ended", test["status"] + ", the run", r["status"], "at", r["endTime"])
CHECK

start_unit "$fixture" "$bus" 127.0.0.2:0
serve_station "$fixture/station.toml" "$fixture" CVM_USB_BUS="$bus"
start_run "$url"
for _ in $(seq 600); do grep -qs '"type":"test"' "$fixture"/results/*.journal && break; sleep 0.1; done
before=$(ls "$fixture"/results/*.json | wc -l)
kill -HUP "$serve"
wait_for "$work/serve.txt" "panel: reloading" 120
for _ in $(seq 100); do [ "$(grep -c '^panel: http' "$work/serve.txt")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c '^panel: http' "$work/serve.txt")" -ge 2 ] || { cat "$work/serve.txt"; fail "the panel did not come back after SIGHUP"; }
kill -0 "$serve" || fail "serve is gone after SIGHUP"
url=$(sed -n 's|^panel: \(http://[0-9.:]*\)/*$|\1|p' "$work/serve.txt" | tail -n 1)
curl -sS --max-time 30 "$url/api/state" | grep -q '"busy":false' || fail "the reloaded panel does not answer"
[ "$(ls "$fixture"/results/*.json | wc -l)" -gt "$before" ] || fail "no record of the run that went on through the reload"
[ "$(field "$(newest_record "$fixture/results")" status)" = passed ] || fail "the run through the reload did not pass"
kill -TERM "$serve"
wait "$serve" || true
echo "serve: a reload mid-run let the run pass and the panel came back"

# Two fixtures: the service's own settings name them; their units share one TCP port on two
# loopback addresses, as units on a station network share the device library's port.
state=/var/lib/corvane-station
make_fixture "$state/jig-a" 127.0.0.2
make_fixture "$state/jig-b" 127.0.0.3
start_unit "$state/jig-a" /run/corvane/jig-a 127.0.0.2:0
start_unit "$state/jig-b" /run/corvane/jig-b "127.0.0.3:$tcp"
cat >>/etc/corvane/station.toml <<FIXTURES

[panel]
listen = "127.0.0.1:0"

[[fixture]]
name = "Jig A"
dir = "$state/jig-a"
usb_bus = "/run/corvane/jig-a"

[[fixture]]
name = "Jig B"
dir = "$state/jig-b"
usb_bus = "/run/corvane/jig-b"
FIXTURES
serve_station /etc/corvane/station.toml "$state"
for f in 1 2; do start_run "$url/f/$f"; done
for f in 1 2; do wait_idle "$url/f/$f"; done
for jig in jig-a jig-b; do
  record=$(newest_record "$state/$jig/results")
  [ -n "$record" ] && [ "$(field "$record" status)" = passed ] || { tail -n 20 "$state/$jig/panel-runs.log"; fail "the run on $jig did not pass"; }
done
kill -TERM "$serve"
wait "$serve" || fail "the two-fixture serve did not end well"
echo "serve: two fixtures below $state, each run passed"

phase "units"
systemd-analyze verify /usr/lib/systemd/system/corvane-testserver.service /usr/lib/systemd/system/corvane-station.service
echo "units: verified"
for unit in corvane-station corvane-testserver; do
  exposure=$(systemd-analyze security --offline=yes "/usr/lib/systemd/system/$unit.service" 2>&1 |
    sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "no exposure figure of $unit"
  echo "units: $unit exposure $exposure"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' || fail "$unit exposure $exposure is above 2.5"
done

phase "lintian"
lintian --fail-on warning --display-info --tag-display-limit 0 "${debs[@]}" | tee "$work/lintian.txt" ||
  fail "lintian found warnings or errors"
echo "lintian: $(grep -c '^E: ' "$work/lintian.txt" || true) errors, $(grep -c '^W: ' "$work/lintian.txt" || true) warnings"

phase "purge"
records=$(ls "$fixture"/results/*.json | wc -l)
purge
for left in /etc/corvane "$libdir" /usr/bin/station; do
  [ ! -e "$left" ] || fail "$left is left after the purge"
done
# The database and the records stay: a purge that cannot ask keeps them.
[ -s /var/lib/corvane-testserver/server.db ] || fail "the purge deleted the test server's database"
[ "$(ls "$fixture"/results/*.json 2>/dev/null | wc -l)" = "$records" ] || fail "the purge deleted the run records"
echo "packages purged; the database and the run records are kept"
# The administrator's answer yes (preseeded here) deletes them.
apt install "${debs[1]}" >/dev/null
echo "corvane-testserver corvane-testserver/purge-data boolean true" | debconf-set-selections
apt purge corvane-testserver >/dev/null
[ ! -e /var/lib/corvane-testserver ] || fail "a purge answered yes kept /var/lib/corvane-testserver"
echo "a purge answered yes deletes the database"
