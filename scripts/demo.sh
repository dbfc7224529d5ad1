#!/usr/bin/env bash
# Builds the station and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
exec build/bin/station demo "$@"
