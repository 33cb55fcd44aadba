#!/usr/bin/env bash
# fuzzyseg benchmark: on a 256 x 256 x 128 phantom with noise and two objects
# (8-bit and 16-bit), the whole-job wall time and peak memory of fuzzyseg
# with 1, 2, 4 and 8 slaves and the number of exchange cycles; then, on one
# process, the time of each phase (scale, homogeneity, material,
# combination, tracking), the first three against the straightforward
# reference kernels they replaced (which gives the one-slave job's time
# before them: its time now plus the kernel time saved), the tracking by the bucket queue against a plain
# binary-heap max-min propagation over the same affinities, the exchange
# cycles of a 4-slave chunking one by one, and ITK's
# ConfidenceConnectedImageFilter from the same seed.
#   bench/fuzzyseg/run.sh <build dir>
# Environment: FUZZYSEG_BENCH_MAX_SCALE (3), FUZZYSEG_BENCH_SLAVES ("1 2 4 8"),
# FUZZYSEG_BENCH_DIR (bench-out/fuzzyseg-work).
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
export ORVELAN_ENV=${ORVELAN_ENV:-$ROOT/environment}
MAX_SCALE=${FUZZYSEG_BENCH_MAX_SCALE:-3}
SLAVES=${FUZZYSEG_BENCH_SLAVES:-"1 2 4 8"}
WORK=${FUZZYSEG_BENCH_DIR:-$ROOT/bench-out/fuzzyseg-work}
FUZZYSEG=$BUILD/bin/fuzzyseg
TOOL=$BUILD/bench/fuzzyseg_bench_tool
. "$ROOT/bench/common.sh"
MPIEXEC=$BENCH_MPIEXEC

if [ ! -x "$FUZZYSEG" ] || [ ! -x "$TOOL" ] || [ -z "$MPIEXEC" ]; then
  echo "fuzzyseg, fuzzyseg_bench_tool or mpiexec missing: benchmark skipped"
  exit 0
fi
mkdir -p "$WORK"
cd "$WORK" || exit 1
echo "fuzzyseg benchmark: 256 x 256 x 128 phantom, max_scale $MAX_SCALE, in $WORK"
bench_machine
bench_peak_note
status=0
for bits in 8 16; do
  k=1; [ $bits = 16 ] && k=16
  in=phantom$bits.IM0
  "$TOOL" phantom "$in" $bits || exit 1
  args="-objects 2 $((100 * k)) $((15 * k)) 0 $((160 * k)) $((15 * k)) 0 -seeds 1 80 128 64"
  args="$args -homogeneity $((20 * k)) 0 -space 0 -tolerance 13 -max_scale $MAX_SCALE"
  echo
  echo "== $bits-bit phantom"
  printf '%-8s %10s %14s %14s %8s\n' slaves "wall (s)" "peak max (MB)" "peak sum (MB)" cycles
  declare -A wall=()
  for s in $SLAVES; do
    np=$((s + 1))
    log=run_${bits}_$s.log
    bench_measure "$log" $np "$FUZZYSEG" "$in" out_${bits}_$s.IM0 $args
    rc=$?
    seconds=$BENCH_WALL
    if [ $rc -ne 0 ]; then
      echo "fuzzyseg with $s slaves failed (status $rc): $(tail -n 1 "$log")"
      status=1
      continue
    fi
    wall[$s]=$seconds
    cycles=$(grep -c '^ fast tracking' "$log")
    printf '%-8s %10s %14s %14s %8s\n' "$s" "$seconds" "$BENCH_PEAK_MAX" "$BENCH_PEAK_SUM" "$cycles"
  done
  if [ -n "${wall[1]:-}" ] && [ -n "${wall[4]:-}" ]; then
    awk -v a="${wall[1]}" -v b="${wall[4]}" -v c="$(nproc)" 'BEGIN {
      s = a / b; printf "speedup from 1 to 4 slaves: %.2f (goal 3%s)\n", s, c < 5 ? "; fewer than 5 cores" : "" }'
  fi
  echo
  "$TOOL" phases "$in" "$MAX_SCALE" 4 | tee phases_$bits.txt
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  saved=$(awk '/^kernel seconds saved:/ { print $4 }' phases_$bits.txt)
  if [ -n "${wall[1]:-}" ] && [ -n "$saved" ]; then
    awk -v a="${wall[1]}" -v s="$saved" 'BEGIN {
      printf "one slave: %.2f s now, %.2f s with the reference kernels: %.2f of the time before (goal 0.2)\n",
        a, a + s, a / (a + s) }'
  fi
  unset wall
done
exit $status
