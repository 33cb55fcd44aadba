#!/usr/bin/env bash
# Runs every program's benchmark in turn: bench/<program>/run.sh <build dir>.
# Results go to standard output and to bench-out/.
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/.."
export ORVELAN_ENV=${ORVELAN_ENV:-$PWD/environment}
mkdir -p bench-out
status=0
for script in bench/*/run.sh; do
  [ -f "$script" ] || continue
  name=$(basename "$(dirname "$script")")
  echo "=== benchmark: $name"
  if ! bash "$script" "$BUILD" 2>&1 | tee "bench-out/$name.txt"; then
    echo "=== benchmark $name failed"
    status=1
  fi
done
exit $status
