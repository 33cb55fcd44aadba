#!/usr/bin/env bash
# fuzzyseg benchmark: on a 256 x 256 x 128 phantom with noise and two objects
# (8-bit and 16-bit), the whole-job wall time and peak memory of fuzzyseg
# with 1, 2, 4 and 8 slaves (the median of FUZZYSEG_BENCH_REPEAT runs), the
# number of exchange cycles and the master's phases (ORVELAN_PHASE_LOG);
# with FUZZYSEG_BENCH_BASELINE naming another fuzzyseg binary (an earlier
# build), that binary runs alternately with this one on the same command
# line and its outputs are compared byte for byte. Then, on one process,
# the time of each phase (scale, homogeneity, material, combination,
# tracking), the first three against the straightforward reference kernels
# they replaced (which gives the one-slave job's time before them: its time
# now plus the kernel time saved), the tracking by the bucket queue against
# a plain binary-heap max-min propagation over the same affinities, the
# exchange cycles of a 4-slave chunking one by one (as the program runs them
# and with every cycle propagating to the end, as they ran before), and
# ITK's ConfidenceConnectedImageFilter from the same seed.
#   bench/fuzzyseg/run.sh <build dir>
# Environment: FUZZYSEG_BENCH_MAX_SCALE (3), FUZZYSEG_BENCH_SLAVES ("1 2 4 8"),
# FUZZYSEG_BENCH_REPEAT (1), FUZZYSEG_BENCH_BASELINE (none),
# FUZZYSEG_BENCH_DIR (bench-out/fuzzyseg-work).
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
export ORVELAN_ENV=${ORVELAN_ENV:-$ROOT/environment}
MAX_SCALE=${FUZZYSEG_BENCH_MAX_SCALE:-3}
SLAVES=${FUZZYSEG_BENCH_SLAVES:-"1 2 4 8"}
REPEAT=${FUZZYSEG_BENCH_REPEAT:-1}
BASELINE=${FUZZYSEG_BENCH_BASELINE:-}
WORK=${FUZZYSEG_BENCH_DIR:-$ROOT/bench-out/fuzzyseg-work}
FUZZYSEG=$BUILD/bin/fuzzyseg
TOOL=$BUILD/bench/fuzzyseg_bench_tool
. "$ROOT/bench/common.sh"
MPIEXEC=$BENCH_MPIEXEC

if [ ! -x "$FUZZYSEG" ] || [ ! -x "$TOOL" ] || [ -z "$MPIEXEC" ]; then
  echo "fuzzyseg, fuzzyseg_bench_tool or mpiexec missing: benchmark skipped"
  exit 0
fi
if [ -n "$BASELINE" ] && [ ! -x "$BASELINE" ]; then
  echo "FUZZYSEG_BENCH_BASELINE: $BASELINE is not an executable"
  exit 1
fi
mkdir -p "$WORK/this" "$WORK/baseline"
cd "$WORK" || exit 1
ln -sf "$FUZZYSEG" this/fuzzyseg
[ -n "$BASELINE" ] && ln -sf "$(cd "$(dirname "$BASELINE")" && pwd)/$(basename "$BASELINE")" baseline/fuzzyseg

median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

# run_job <which> <np> <bits> <s>: one timed run of this or the baseline
# binary in its own directory, on the same relative command line for both
# (the output's description holds it); appends the wall time and the peaks
# to <which>/times_<bits>_<s>.
run_job() {
  local which=$1 np=$2 bits=$3 s=$4
  rm -f "$which/phases.log"
  (cd "$which" && ORVELAN_PHASE_LOG=phases.log bench_measure run_${bits}_$s.log $np ./fuzzyseg \
    ../phantom$bits.IM0 out_${bits}_$s.IM0 $args &&
    echo "$BENCH_WALL $BENCH_PEAK_MAX $BENCH_PEAK_SUM" >>times_${bits}_$s)
}

# same_outputs <np> <bits> <s>: this and the baseline binary once more, with
# the scale and affinity images too; prints "identical" or what differs.
same_outputs() {
  local np=$1 bits=$2 s=$3 which verdict=identical
  for which in this baseline; do
    (cd "$which" && rm -f affn_image.IM0 &&
      "$MPIEXEC" $BENCH_NUMPROC_FLAG $np ./fuzzyseg ../phantom$bits.IM0 all_${bits}_$s.IM0 $args \
        -scale_file scale_${bits}_$s.IM0 -affinity_file ax ay az >/dev/null 2>&1 &&
      mv affn_image.IM0 affn_${bits}_$s.IM0) || verdict="a run FAILED"
  done
  for f in out_${bits}_$s.IM0 all_${bits}_$s.IM0 scale_${bits}_$s.IM0 affn_${bits}_$s.IM0; do
    cmp -s this/$f baseline/$f || verdict="DIFFERENT ($f)"
  done
  echo "$verdict"
}
echo "fuzzyseg benchmark: 256 x 256 x 128 phantom, max_scale $MAX_SCALE, in $WORK"
bench_machine
bench_peak_note
status=0
for bits in 8 16; do
  k=1; [ $bits = 16 ] && k=16
  in=phantom$bits.IM0
  "$TOOL" phantom "$in" $bits || exit 1
  load="load $(cut -d' ' -f1-3 /proc/loadavg)"
  args="-objects 2 $((100 * k)) $((15 * k)) 0 $((160 * k)) $((15 * k)) 0 -seeds 1 80 128 64"
  args="$args -homogeneity $((20 * k)) 0 -space 0 -tolerance 13 -max_scale $MAX_SCALE"
  echo
  echo "== $bits-bit phantom ($load; $REPEAT run(s) each, median)"
  printf '%-8s %10s %14s %14s %8s\n' slaves "wall (s)" "peak max (MB)" "peak sum (MB)" cycles
  declare -A wall=() base_wall=()
  for s in $SLAVES; do
    np=$((s + 1))
    rm -f this/times_${bits}_$s baseline/times_${bits}_$s
    failed=0
    for r in $(seq "$REPEAT"); do
      run_job this $np $bits $s || failed=1
      [ -n "$BASELINE" ] && { run_job baseline $np $bits $s || failed=1; }
    done
    if [ $failed -ne 0 ]; then
      echo "fuzzyseg with $s slaves failed: $(tail -n 1 this/run_${bits}_$s.log)"
      status=1
      continue
    fi
    seconds=$(cut -d' ' -f1 this/times_${bits}_$s | median)
    wall[$s]=$seconds
    read -r _ peak_max peak_sum < <(tail -n 1 this/times_${bits}_$s)
    cycles=$(grep -c '^ fast tracking' this/run_${bits}_$s.log)
    printf '%-8s %10s %14s %14s %8s\n' "$s" "$seconds" "$peak_max" "$peak_sum" "$cycles"
    echo "         master phases (s): $(sed 's/^fuzzyseg processes=[0-9]* //' this/phases.log)"
    if [ -n "$BASELINE" ]; then
      same=$(same_outputs $np $bits $s)
      [ "$same" = identical ] || status=1
      base=$(cut -d' ' -f1 baseline/times_${bits}_$s | median)
      base_wall[$s]=$base
      echo "         baseline: $base s, $(grep -c '^ fast tracking' baseline/run_${bits}_$s.log) cycles; outputs (with the scale and affinity images) $same"
    fi
    rm -f this/*_${bits}_$s.IM0 baseline/*_${bits}_$s.IM0
  done
  if [ -n "$BASELINE" ] && [ -n "${base_wall[1]:-}" ] && [ -n "${base_wall[4]:-}" ]; then
    awk -v a="${base_wall[1]}" -v b="${base_wall[4]}" 'BEGIN { printf "baseline speedup from 1 to 4 slaves: %.2f\n", a / b }'
  fi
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
  unset wall base_wall
done
exit $status
