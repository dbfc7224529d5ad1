#!/usr/bin/env bash
# Installs the Debian packages the station needs to build and test, when any is missing.
set -euo pipefail
# python3-serial-asyncio: pymodbus's client package imports it, and packages go in without
# their recommendations. patroni, etcd-server, nftables and iproute2: the replicated database
# the failover test starts in network namespaces.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev
          libcli11-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libmodbus-dev python3-pymodbus
          python3-serial-asyncio postgresql-15 libpq-dev help2man
          libcpp-httplib-dev libssl-dev openssl libjs-chart.js chromium chromium-driver python3-selenium strace
          patroni python3-etcd etcd-server nftables iproute2 curl "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
