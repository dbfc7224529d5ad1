#!/usr/bin/env bash
# The test server's allocations on one shared PostgreSQL database: fleets of one, two and four
# servers at 1, 8, 64 and 256 stations beside the null line server (bench_server_load's Fleets:
# each station a connection of its own, identified once, asking for a serial number and a MAC
# in turn), and pgbench's one-client rate of one INSERT per transaction on the same database
# server, measured right before each pass. Passes alternate unpinned (every core of ALL_CPUS)
# and pinned (PostgreSQL on PG_CPUS, the servers and the floor on SERVER_CPUS, the stations and
# pgbench on CLIENT_CPUS). Commits are flushed to disk (fsync on). Prints a summary of ratios,
# among them each fleet's rate over the flush bound: stations x pgbench's one-client rate (the
# mean of its rates right before and right after the pass), what any number of servers reach
# when every station waits for one commit's flush at a time.
#   bash bench/shared_database_load.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-2}
all=${ALL_CPUS:-2-14} pg_cpus=${PG_CPUS:-2,3} server_cpus=${SERVER_CPUS:-4-7} client_cpus=${CLIENT_CPUS:-8,9}
bin=/usr/lib/postgresql/15/bin
cluster="$root/test/postgres/postgres_cluster.sh"
dir=$(mktemp -d /tmp/pg-load-XXXXXX)
trap 'bash "$cluster" remove "$dir"' EXIT
url=$(POSTGRES_FSYNC=on bash "$cluster" start "$dir")
as_owner() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
as_owner "$bin/psql" -X -q "$url" -c "CREATE TABLE bench_insert (id BIGSERIAL PRIMARY KEY, station TEXT NOT NULL, at BIGINT NOT NULL)"
echo "INSERT INTO bench_insert (station, at) VALUES ('bench', 0);" >"$dir/insert.sql"
chmod 644 "$dir/insert.sql"
cat >"$dir/summary.py" <<'PY'
import json, sys
label, pgbench = sys.argv[1], float(sys.argv[2] or 0)
for c in json.load(sys.stdin)["benchmarks"]:
    stations = int(c["name"].split("stations:")[1].split("/")[0])
    bound = stations * pgbench
    if "one_per_s" not in c:
        print(label, c["name"], c.get("error_message", "no figures"))
        continue
    print(f"{label:9} {c['name']:18} one {c['one_per_s']:7.0f}/s two {c['two_per_s']:7.0f}/s "
          f"four {c['four_per_s']:7.0f}/s floor {c['floor_per_s']:7.0f}/s pgbench {pgbench:5.0f}/s | "
          f"2/1 {c['two_over_one']:.2f} (min {c['two_over_one_min']:.2f}) "
          f"4/1 {c['four_over_one']:.2f} (min {c['four_over_one_min']:.2f}) "
          f"1/floor {c['one_over_floor']:.2f} 2/floor {c['two_over_floor']:.2f} 4/floor {c['four_over_floor']:.2f} "
          f"1/pgbench {c.get('one_over_pgbench', 0):.2f} | p99 ms {c['one_p99_ms']:.1f}/{c['two_p99_ms']:.1f}/"
          f"{c['four_p99_ms']:.1f} | values {c['values']:.0f} duplicates {c['duplicates']:.0f} "
          f"missing {c['missing']:.0f}")
    print(f"{'':9} {'':18} over the flush bound ({bound:.0f}/s): one {c['one_per_s'] / bound:.2f} "
          f"two {c['two_per_s'] / bound:.2f} four {c['four_per_s'] / bound:.2f}; "
          f"the bound over the floor {bound / c['floor_per_s']:.2f}")
PY

# The database server and the processes it has: its new sessions take the postmaster's cores.
pin_postgres() {
  local postmaster
  postmaster=$(head -1 "$dir/data/postmaster.pid")
  for pid in $postmaster $(pgrep -P "$postmaster"); do taskset -a -p -c "$1" "$pid" >/dev/null; done
}

one_client() {   # cpus: pgbench's rate of one INSERT per transaction from one client
  as_owner taskset -c "$1" "$bin/pgbench" -n -f "$dir/insert.sql" -c 1 -j 1 -T 10 "$url" 2>/dev/null |
    awk '/^tps/ {print $3}'
}

pass() {   # label, pinned (0 or 1)
  local cpus=$all servers=""
  if [ "$2" = 1 ]; then cpus=$client_cpus servers=$server_cpus; pin_postgres "$pg_cpus"; else pin_postgres "$all"; fi
  local before after rate
  before=$(one_client "$cpus")
  env SERVER_LOAD_DB="$url" SERVER_LOAD_PGBENCH="$before" SERVER_LOAD_SERVER_CPUS="$servers" \
    taskset -c "$cpus" "$build/bin/bench_server_load" --benchmark_filter='^Fleets' \
    --benchmark_format=json >"$dir/pass.json" 2>/dev/null
  after=$(one_client "$cpus")
  rate=$(awk -v a="$before" -v b="$after" 'BEGIN {print (a + b) / 2}')
  echo "== $1: pgbench, one client, one INSERT per transaction: $before/s before, $after/s after" >&2
  python3 "$dir/summary.py" "$1" "$rate" <"$dir/pass.json"
}
echo "cores: $(nproc) online; unpinned on $all; pinned: PostgreSQL $pg_cpus, servers $server_cpus, stations $client_cpus" >&2
for round in $(seq "$rounds"); do
  pass "unpinned" 0
  pass "pinned" 1
done
