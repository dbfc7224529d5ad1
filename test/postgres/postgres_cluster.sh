#!/usr/bin/env bash
# A throw-away PostgreSQL server for one test: its own data folder, listening on a Unix socket
# in that folder only, reached as the postgres role without a password.
#
#   postgres_cluster.sh start DIR        create DIR (when new) and the cluster in it, start it;
#                                        prints the connection URL
#   postgres_cluster.sh stop DIR [MODE]  stop it (MODE fast, the default, or immediate: as a crash)
#   postgres_cluster.sh restart DIR      start a stopped cluster again
#   postgres_cluster.sh remove DIR       stop it if running and delete DIR
#
# initdb runs once into a template folder ($POSTGRES_TEMPLATE, default under /tmp) that every
# new cluster is copied from, so a test pays for a copy and a start only.
#
# POSTGRES_FSYNC=on makes the server flush its commits to disk (a test needs no flush: a
# cluster stopped hard keeps its commits in the page cache; a benchmark does).
#
# DIR must be a path of its own, short enough for a socket path (about 90 bytes). Run as
# root, the server runs as the postgres user: DIR is handed to it and its parents must be
# passable by it (a folder under /tmp is).
set -euo pipefail
bin=${POSTGRES_BIN:-/usr/lib/postgresql/15/bin}
command=${1:?usage: postgres_cluster.sh start|stop|restart|remove DIR}
dir=${2:?usage: postgres_cluster.sh $command DIR}

as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

template=${POSTGRES_TEMPLATE:-/tmp/station-postgres-template-$(id -u)}

# Makes the template cluster once; concurrent callers wait for the first.
make_template() {
  [ -f "$template/data/PG_VERSION" ] && return 0
  mkdir -p "$(dirname "$template")"
  exec 9>"$template.lock"
  flock 9
  if [ ! -f "$template/data/PG_VERSION" ]; then
    local fresh="$template.new.$$"
    rm -rf "$fresh"
    mkdir -p "$fresh"
    chmod 755 "$fresh"
    if [ "$(id -u)" = 0 ]; then chown postgres: "$fresh"; fi
    as_owner "$bin/initdb" -N -A trust -U postgres -E UTF8 --locale=C -D "$fresh/data" >"$fresh/initdb.log" 2>&1 ||
      { cat "$fresh/initdb.log" >&2; rm -rf "$fresh"; exit 1; }
    rm -rf "$template"
    mv "$fresh" "$template"
  fi
  exec 9>&-
}

run() {
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -k $dir -c shared_buffers=16MB -c max_connections=100 -c fsync=${POSTGRES_FSYNC:-off}" start >/dev/null
}

case "$command" in
  start)
    mkdir -p "$dir"
    chmod 755 "$dir"
    if [ "$(id -u)" = 0 ]; then chown postgres: "$dir"; fi
    if [ ! -d "$dir/data" ]; then
      make_template
      cp -a "$template/data" "$dir/data"
    fi
    run
    echo "postgresql://postgres@/postgres?host=$dir"
    ;;
  restart)
    run
    ;;
  stop)
    as_owner "$bin/pg_ctl" -D "$dir/data" -m "${3:-fast}" -w -t 60 stop >/dev/null
    ;;
  remove)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 60 stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "postgres_cluster.sh: unknown command $command" >&2
    exit 2
    ;;
esac
