#!/usr/bin/env bash
# The test server's allocation rate on PostgreSQL (64 and 256 stations over 1, 2 and 4
# servers sharing one database) beside the SQLite store and beside the floor: PostgreSQL's own
# rate of single-row updates, each its own synchronous commit, measured by pgbench against the
# same database server in the same run. Rounds interleave both sides, unpinned and pinned.
#   bash bench/shared_database_load.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-2}
bin=/usr/lib/postgresql/15/bin
cluster="$root/test/postgres/postgres_cluster.sh"
dir=$(mktemp -d /tmp/pg-load-XXXXXX)
trap 'bash "$cluster" remove "$dir"' EXIT
url=$(POSTGRES_FSYNC=on bash "$cluster" start "$dir")
as_owner() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
as_owner "$bin/pgbench" -q -i -s 1 "$url" >/dev/null 2>&1
printf '\\set aid random(1, 100000)\nUPDATE pgbench_accounts SET abalance = abalance + 1 WHERE aid = :aid;\n' >"$dir/update.sql"
chmod 644 "$dir/update.sql"

floor() {   # clients
  as_owner "$bin/pgbench" -n -f "$dir/update.sql" -c "$1" -j "$(( $1 < 8 ? $1 : 8 ))" -T 10 "$url" 2>/dev/null |
    awk -v c="$1" '/^tps/ {printf "pgbench single-row update, %3d clients: %s tps\n", c, $3}
                   /latency average/ {printf "  latency average %s ms\n", $4}'
}
load() {   # label, environment for the benchmark
  echo "== $1"
  env "${@:2}" "$build/bin/bench_server_load" --benchmark_filter='stations:(64|256)/' 2>/dev/null |
    awk '/^Allocations/ {$2 = $3 = $4 = $5 = $6 = $7 = ""; print "  " $0}'
}
for round in $(seq "$rounds"); do
  echo "### round $round"
  floor 1
  floor 64
  load "PostgreSQL, unpinned" SERVER_LOAD_DB="$url"
  load "SQLite, unpinned" SERVER_LOAD_DB=
  load "PostgreSQL, benchmark pinned to cpus 4-7" SERVER_LOAD_DB="$url" taskset -c 4-7
  load "SQLite, benchmark pinned to cpus 4-7" SERVER_LOAD_DB= taskset -c 4-7
done
