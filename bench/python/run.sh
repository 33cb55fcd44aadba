#!/usr/bin/env bash
# The Python module's benchmark (bench_module.py): orvelan.edt and
# orvelan.resample side by side with scipy in one process and with ITK from
# C++, printed as ratios.
#   bash bench/python/run.sh BUILD_DIR      (BENCH_EDT_N=256: a smaller mask)
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
if ! ls "$BUILD"/python/orvelan*.so > /dev/null 2>&1; then
  echo "python bench: no module in $BUILD/python; build first"
  exit 1
fi
PYTHONPATH="$BUILD/python" exec /usr/bin/python3 "$ROOT/bench/python/bench_module.py" "$BUILD"
