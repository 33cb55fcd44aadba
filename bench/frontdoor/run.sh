#!/usr/bin/env bash
# frontdoor benchmark: orvelan's own peak memory against the size of the
# output it writes, on resamples whose output is far larger than the input:
#   1. an 8-bit brain (mricron-data's ch2bet.nii.gz when installed, else the
#      phantom) to 0.3 mm, as .nii, .nii.gz, .nrrd and .mha (the last two
#      compressed and checked by the converter);
#   2. the same brain as a 0..1 float32 map to 0.5 mm (float32 output).
# orvelan's peak is its own process's (VmHWM, sampled every 20 ms while it
# runs), not its programs'; the goal is the output's size plus a slice, over
# what orvelan holds with a small output (its libraries and the input).
#
#   bash bench/frontdoor/run.sh BUILD_DIR
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
BIN="$BUILD/bin"
WORK="$BUILD/bench-frontdoor"
PYTHON=/usr/bin/python3
export ORVELAN_ENV=${ORVELAN_ENV:-$ROOT/environment}
. "$ROOT/bench/common.sh"

say() { echo "frontdoor bench: $*"; }
[ -x "$BIN/orvelan" ] || { say "no $BIN/orvelan; build first"; exit 1; }
mkdir -p "$WORK" || exit 1
say "$(bench_machine)"

# peak <log> <command...>: runs it, sets PEAK_MB (the process's own VmHWM).
peak() {
  local log=$1 pid hwm=0 v
  shift
  "$@" >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    v=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    [ -n "$v" ] && hwm=$v
    sleep 0.02
  done
  wait "$pid"
  local status=$?
  PEAK_MB=$(awk -v k="$hwm" 'BEGIN { printf "%.1f", k / 1024 }')
  return $status
}

BRAIN=/usr/share/mricron/templates/ch2bet.nii.gz
if [ ! -f "$BRAIN" ]; then
  "$BIN/im0phantom" --size 181,217,181 "$WORK/phantom.IM0" >/dev/null &&
    "$BIN/orvelan" convert "$WORK/phantom.IM0" "$WORK/brain.nii.gz" >/dev/null || { say "no input"; exit 1; }
  BRAIN="$WORK/brain.nii.gz"
  say "mricron-data is not installed: the phantom stands in for the brain"
fi
"$PYTHON" - "$BRAIN" "$WORK/prob.nii.gz" <<'PY' || { say "cannot make the float map"; exit 1; }
import sys
import nibabel as nib
import numpy as np
image = nib.load(sys.argv[1])
values = np.asanyarray(image.dataobj).astype(np.float32)
nib.save(nib.Nifti1Image(values / max(float(values.max()), 1.0), image.affine), sys.argv[2])
PY

peak "$WORK/small.log" "$BIN/orvelan" resample "$BRAIN" "$WORK/small.nii" --spacing 4 -n 3 ||
  { say "orvelan failed, see $WORK/small.log"; exit 1; }
say "orvelan with a small output (libraries, the input read): $PEAK_MB MB"
printf '%-34s %12s %12s %10s\n' run "output MB" "orvelan MB" "over out"
for run in "grey 0.3 mm .nii|$BRAIN|big.nii|0.3" "grey 0.3 mm .nii.gz|$BRAIN|big.nii.gz|0.3" \
           "grey 0.3 mm .nrrd|$BRAIN|big.nrrd|0.3" "grey 0.3 mm .mha|$BRAIN|big.mha|0.3" \
           "float32 map 0.5 mm .nii|$WORK/prob.nii.gz|prob05.nii|0.5"; do
  IFS='|' read -r name input out spacing <<<"$run"
  peak "$WORK/run.log" "$BIN/orvelan" resample "$input" "$WORK/$out" --spacing "$spacing" -n 3 ||
    { say "orvelan failed, see $WORK/run.log"; exit 1; }
  # The uncompressed size: what the front door holds.
  size=$(awk -v s="$(tail -n 1 "$WORK/run.log" | sed -n 's/.*(\([0-9]*\) x \([0-9]*\) x \([0-9]*\), \([a-z0-9]*\).*/\1 \2 \3 \4/p')" \
    'BEGIN { split(s, a, " "); b = a[4] == "float32" ? 4 : a[4] == "16" ? 2 : 1; printf "%.1f", a[1] * a[2] * a[3] * b / 1048576 }')
  printf '%-34s %12s %12s %10s\n' "$name" "$size" "$PEAK_MB" "$(awk -v p="$PEAK_MB" -v s="$size" 'BEGIN { printf "%.1f", p - s }')"
  rm -f "$WORK/$out"
done
