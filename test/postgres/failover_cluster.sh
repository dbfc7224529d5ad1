#!/usr/bin/env bash
# A replicated PostgreSQL of three members on this machine, for one test: each member (its
# etcd, its Patroni, its PostgreSQL 15) in a network namespace of its own on a bridge this
# script makes, an address in 198.18.0.0/15 and no default route; two more namespaces for the
# test's own servers. nftables inside a member's namespace cuts it off from chosen peers.
# Runs as root (namespaces, the bridge); the members' programs run as the postgres user.
#
#   failover_cluster.sh start DIR OWNER   make everything under DIR (a new folder) and start it;
#                                         prints NAME=VALUE lines (see `info`). When the process
#                                         OWNER ends, a watchdog removes it all
#   failover_cluster.sh remove DIR        stop every process and remove namespaces, bridge, DIR
#   failover_cluster.sh info DIR          the NAME=VALUE lines again
#   failover_cluster.sh list DIR          patronictl list as JSON
#   failover_cluster.sh wait DIR SECONDS  until a leader and two streaming standbys, one of them
#                                         synchronous, show in the list (status 1 when not)
#   failover_cluster.sh role DIR ROLE     the members Patroni's list shows in ROLE (Leader,
#                                         "Sync Standby", Replica), one a line
#   failover_cluster.sh cut DIR MEMBER ADDRESS...  MEMBER drops all traffic to and from them
#   failover_cluster.sh heal DIR MEMBER   MEMBER's cuts undone
#   failover_cluster.sh kill-postgres DIR MEMBER   kill -9 of MEMBER's postmaster and its children
#   failover_cluster.sh kill-etcd DIR MEMBER       kill -9 of MEMBER's etcd
#   failover_cluster.sh start-etcd DIR MEMBER      MEMBER's etcd again, into the cluster it left
#   failover_cluster.sh etcd-leader DIR   the member whose etcd leads
#   failover_cluster.sh switchover DIR    patronictl switchover to any standby, at once
#   failover_cluster.sh sql DIR MEMBER SQL         psql on MEMBER, unaligned, without headers
#   failover_cluster.sh exec DIR NAMESPACE COMMAND...  a command inside one of the namespaces
#
# Members are m1 m2 m3, the servers' namespaces s1 s2. Names carry a number of the run's own
# (namespaces pgcN-m1, bridge pgbN) and the run claims a /24 of 198.18.0.0/15 of its own, so
# runs side by side never meet. A run whose owner died without removing it (kill -9 of the test
# and of its watchdog) is removed by the next start.
set -euo pipefail
command=${1:?usage: failover_cluster.sh start|remove|info|list|wait|role|cut|heal|kill-postgres|kill-etcd|start-etcd|etcd-leader|switchover|sql|exec DIR ...}
dir=${2:?usage: failover_cluster.sh $command DIR ...}
shift 2
bin=${POSTGRES_BIN:-/usr/lib/postgresql/15/bin}
claims=/tmp/station-failover-nets
members=(m1 m2 m3)
servers=(s1 s2)

die() { echo "failover_cluster.sh: $*" >&2; exit 1; }
state() { [ -f "$dir/state" ] || die "$dir holds no cluster"; . "$dir/state"; }
ns() { echo "pgc${run}-$1"; }
address() {   # member or server name -> its address
  case "$1" in
    m1) echo "$net.11" ;; m2) echo "$net.12" ;; m3) echo "$net.13" ;;
    s1) echo "$net.21" ;; s2) echo "$net.22" ;;
    *) die "no such member: $1" ;;
  esac
}
in_ns() { local n=$1; shift; ip netns exec "$(ns "$n")" "$@"; }
as_postgres() { local n=$1; shift; in_ns "$n" runuser -u postgres -- "$@"; }
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Everything a run made, from its state file; what is gone already is passed over.
remove_run() {
  local file=$1
  local run net claim watchdog folder
  . "$file"
  if alive "${watchdog:-}" && [ "${watchdog:-}" != "$$" ] && [ "${watchdog:-}" != "$PPID" ]; then
    kill -9 "$watchdog" 2>/dev/null || true
  fi
  for n in "${members[@]}" "${servers[@]}"; do
    local name="pgc${run}-$n"
    [ -e "/run/netns/$name" ] || continue
    # Every process inside, by its id; twice, for what the first round's deaths start.
    for _ in 1 2 3; do
      local pids
      pids=$(ip netns pids "$name" 2>/dev/null || true)
      [ -n "$pids" ] || break
      kill -9 $pids 2>/dev/null || true
      for p in $pids; do while alive "$p"; do sleep 0.05; done; done
    done
    ip netns delete "$name" 2>/dev/null || true
  done
  ip link delete "pgb${run}" 2>/dev/null || true
  rm -rf "$folder" "$claim"
}

# Runs whose owner is gone, left by a watchdog that was killed too.
sweep() {
  mkdir -p "$claims"
  for c in "$claims"/*; do
    [ -d "$c" ] || continue
    local owner
    owner=$(cat "$c/owner" 2>/dev/null || true)
    if [ -n "$owner" ] && ! alive "$owner"; then
      if [ -f "$c/state" ]; then remove_run "$c/state"; else rm -rf "$c"; fi
    fi
  done
}

patroni_config() {   # member
  local m=$1 a
  a=$(address "$m")
  cat <<EOF
scope: pgc${run}
name: $m
log:
  level: INFO
restapi:
  listen: $a:8008
  connect_address: $a:8008
etcd:
  hosts: $net.11:2379,$net.12:2379,$net.13:2379
bootstrap:
  dcs:
    ttl: 20
    loop_wait: 2
    retry_timeout: 8
    maximum_lag_on_failover: 1048576
    synchronous_mode: true
    synchronous_mode_strict: true
    postgresql:
      use_pg_rewind: true
      parameters:
        wal_log_hints: "on"
        wal_sender_timeout: 5s
        wal_receiver_timeout: 5s
        max_connections: 100
        shared_buffers: 16MB
        fsync: "off"
        tcp_keepalives_idle: 5
        tcp_keepalives_interval: 2
        tcp_keepalives_count: 3
  initdb:
    - encoding: UTF8
    - locale: C
    - auth: trust
postgresql:
  listen: $a:5432
  connect_address: $a:5432
  data_dir: $dir/$m/data
  bin_dir: $bin
  pgpass: $dir/$m/pgpass
  remove_data_directory_on_rewind_failure: true
  remove_data_directory_on_diverged_timelines: true
  authentication:
    superuser:
      username: postgres
    replication:
      username: postgres
    rewind:
      username: postgres
  parameters:
    unix_socket_directories: $dir/$m
  pg_hba:
    - local all all trust
    - host all all $net.0/24 trust
    - host replication all $net.0/24 trust
watchdog:
  mode: off
tags:
  nofailover: false
  noloadbalance: false
  clonefrom: false
EOF
}

start_etcd() {   # member, new|existing
  local m=$1 a
  a=$(address "$m")
  as_postgres "$m" setsid etcd --name "$m" --data-dir "$dir/$m/etcd" \
    --listen-client-urls "http://$a:2379" --advertise-client-urls "http://$a:2379" \
    --listen-peer-urls "http://$a:2380" --initial-advertise-peer-urls "http://$a:2380" \
    --initial-cluster "m1=http://$net.11:2380,m2=http://$net.12:2380,m3=http://$net.13:2380" \
    --initial-cluster-state "$2" --initial-cluster-token "pgc${run}" --enable-v2=true \
    --heartbeat-interval 100 --election-timeout 1000 --logger zap \
    </dev/null >>"$dir/$m/etcd.log" 2>&1 &
}

patronictl_config() {
  cat <<EOF
scope: pgc${run}
etcd:
  hosts: $net.11:2379,$net.12:2379,$net.13:2379
EOF
}
ctl() { patronictl -c "$dir/patronictl.yml" "$@"; }

info() {
  echo "NET=$net"
  for n in "${members[@]}" "${servers[@]}"; do
    echo "${n^^}=$(address "$n")"
    echo "${n^^}_NS=$(ns "$n")"
  done
  echo "URL=postgresql://$net.11:5432,$net.12:5432,$net.13:5432/postgres?user=postgres&target_session_attrs=read-write"
}

case "$command" in
  start)
    owner=${1:?usage: failover_cluster.sh start DIR OWNER}
    [ "$(id -u)" = 0 ] || die "network namespaces need root"
    [ ! -e "$dir/state" ] || die "$dir holds a cluster already"
    sweep
    # A /24 of the run's own: the first free claim of 512.
    claim=
    for i in $(seq 0 511); do
      n=$(( ($$ + i) % 512 ))
      if mkdir "$claims/$n" 2>/dev/null; then
        claim="$claims/$n"
        net="198.$((18 + n / 256)).$((n % 256))"
        break
      fi
    done
    [ -n "$claim" ] || die "no free address block under $claims"
    run=$$
    mkdir -p "$dir"
    chmod 755 "$dir"
    echo "$owner" >"$claim/owner"
    printf 'run=%s\nnet=%s\nclaim=%s\nfolder=%s\nwatchdog=\n' "$run" "$net" "$claim" "$dir" >"$claim/state"
    cp "$claim/state" "$dir/state"
    trap 'remove_run "$claim/state"' EXIT
    trap 'exit 1' INT TERM HUP
    ip link add "pgb${run}" type bridge
    ip addr add "$net.1/24" dev "pgb${run}"
    ip link set "pgb${run}" up
    for n in "${members[@]}" "${servers[@]}"; do
      name=$(ns "$n")
      ip netns add "$name"
      ip link add "pg${run}$n" type veth peer name eth0 netns "$name"
      ip link set "pg${run}$n" master "pgb${run}" up
      ip -n "$name" addr add "$(address "$n")/24" dev eth0
      ip -n "$name" link set eth0 up
      ip -n "$name" link set lo up
      in_ns "$n" nft add table inet cut
    done
    patronictl_config >"$dir/patronictl.yml"
    for m in "${members[@]}"; do
      mkdir -p "$dir/$m"
      patroni_config "$m" >"$dir/$m/patroni.yml"
      chown -R postgres: "$dir/$m"
      chmod 700 "$dir/$m"
      start_etcd "$m" new
    done
    for m in "${members[@]}"; do
      as_postgres "$m" setsid patroni "$dir/$m/patroni.yml" </dev/null >>"$dir/$m/patroni.log" 2>&1 &
    done
    # The watchdog: removes the run when its owner ends.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec bash "$2" remove "$3"' \
      watchdog "$owner" "$(realpath "$0")" "$dir" </dev/null >/dev/null 2>&1 &
    sed -i "s/^watchdog=.*/watchdog=$!/" "$claim/state"
    cp "$claim/state" "$dir/state"
    trap - EXIT INT TERM HUP
    info
    ;;
  remove)
    if [ -f "$dir/state" ]; then remove_run "$dir/state"; fi
    ;;
  info)
    state
    info
    ;;
  list)
    state
    ctl list -f json
    ;;
  wait)
    state
    limit=$(( $(date +%s) + ${1:?seconds} ))
    while [ "$(date +%s)" -lt "$limit" ]; do
      # The leader by Patroni's list (a synchronous standby named in etcd), then by its own
      # view: two standbys streaming, one synchronous.
      leader=$(ctl list -f json 2>/dev/null | python3 -c '
import json, sys
m = json.load(sys.stdin)
leaders = [x["Member"] for x in m if x["Role"] == "Leader" and x["State"] == "running"]
standbys = [x for x in m if x["Role"] in ("Replica", "Sync Standby") and x["State"] in ("running", "streaming")]
# The synchronous standby as etcd knows it: the only member Patroni would promote.
sync = [x for x in standbys if x["Role"] == "Sync Standby"]
print(leaders[0] if len(leaders) == 1 and len(standbys) == 2 and len(sync) == 1 else "")' || true)
      if [ -n "$leader" ] && [ "$("$bin/psql" -X -q -A -t "postgresql://postgres@$(address "$leader"):5432/postgres?connect_timeout=2" \
          -c "SELECT count(*) FILTER (WHERE state = 'streaming') || ' ' || count(*) FILTER (WHERE sync_state = 'sync') FROM pg_stat_replication" 2>/dev/null)" = "2 1" ]; then
        echo "$leader"
        exit 0
      fi
      sleep 0.5
    done
    ctl list >&2 || true
    exit 1
    ;;
  role)
    state
    ctl list -f json | python3 -c '
import json, sys
for x in json.load(sys.stdin):
    if x["Role"] == sys.argv[1]: print(x["Member"])' "${1:?role}"
    ;;
  cut)
    state
    m=${1:?member}
    shift
    for peer in "$@"; do
      in_ns "$m" nft add chain inet cut in_$(echo "$peer" | tr . _) '{ type filter hook input priority 0 ; }' 2>/dev/null || true
      in_ns "$m" nft add rule inet cut in_$(echo "$peer" | tr . _) ip saddr "$peer" drop
      in_ns "$m" nft add chain inet cut out_$(echo "$peer" | tr . _) '{ type filter hook output priority 0 ; }' 2>/dev/null || true
      in_ns "$m" nft add rule inet cut out_$(echo "$peer" | tr . _) ip daddr "$peer" drop
    done
    ;;
  heal)
    state
    m=${1:?member}
    in_ns "$m" nft delete table inet cut
    in_ns "$m" nft add table inet cut
    ;;
  kill-postgres)
    state
    m=${1:?member}
    pid=$(head -n 1 "$dir/$m/data/postmaster.pid")
    children=$(ps -o pid= --ppid "$pid" || true)
    kill -9 "$pid" $children
    ;;
  kill-etcd)
    state
    m=${1:?member}
    for p in $(ip netns pids "$(ns "$m")"); do
      if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = etcd ]; then kill -9 "$p"; fi
    done
    ;;
  start-etcd)
    state
    start_etcd "${1:?member}" existing
    ;;
  etcd-leader)
    state
    for m in "${members[@]}"; do
      if curl -s --max-time 2 "http://$(address "$m"):2379/v2/stats/self" | grep -q '"state":"StateLeader"'; then
        echo "$m"
        exit 0
      fi
    done
    exit 1
    ;;
  switchover)
    state
    leader=$(ctl list -f json | python3 -c 'import json,sys; print([x["Member"] for x in json.load(sys.stdin) if x["Role"] == "Leader"][0])')
    ctl switchover --leader "$leader" --force
    ;;
  sql)
    state
    m=${1:?member}
    "$bin/psql" -X -q -A -t -v ON_ERROR_STOP=1 "postgresql://postgres@$(address "$m"):5432/postgres?connect_timeout=5" -c "${2:?sql}"
    ;;
  exec)
    state
    n=${1:?namespace}
    shift
    in_ns "$n" "$@"
    ;;
  *)
    die "unknown command $command"
    ;;
esac
