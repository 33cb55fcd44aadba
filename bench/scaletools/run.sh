#!/usr/bin/env bash
# Benchmark of scalemap and scalefilter on a 256 x 256 x 128 16-bit noisy
# phantom: whole-process wall time and peak memory (bench/common.sh: the
# largest process and the sum over processes) with 1, 2, 4 and 8
# processes, side by side with ITK's BilateralImageFilter and
# CurvatureAnisotropicDiffusionImageFilter at the same thread counts, and the
# times of the estimate, the scale and the filter in one process; then both
# programs on the T1 MRI ch2 (181 x 217 x 181, Debian's mricron-data) with 1,
# 4 and 8 processes, five runs each taken in turn (1, 4, 8, 1, 4, 8, ...),
# so that the host's drift in speed touches every count alike, medians and
# the speedup from 1 to 4 (SCALE_BENCH_CH2_RUNS sets the runs).
# Under every run the master's phases (ORVELAN_PHASE_LOG).
#
#   bash bench/scaletools/run.sh <build dir>
#
# Environment: SCALE_BENCH_SIZE="W H Z" (default "256 256 128"),
# SCALE_BENCH_COUNTS="1 2 4 8", SCALE_BENCH_ITK=0 to leave ITK out.
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
export ORVELAN_ENV=${ORVELAN_ENV:-$ROOT/environment}
. "$ROOT/bench/common.sh"
read -r W H Z <<< "${SCALE_BENCH_SIZE:-256 256 128}"
COUNTS=${SCALE_BENCH_COUNTS:-1 2 4 8}
WITH_ITK=${SCALE_BENCH_ITK:-1}

HELPER=$BUILD/bench/scaletools_bench
for prog in "$BUILD/bin/scalemap" "$BUILD/bin/scalefilter" "$HELPER"; do
  [ -x "$prog" ] || { echo "scaletools bench: $prog is missing (build the suite with its tests first)" >&2; exit 1; }
done
[ -x "$BENCH_TIME" ] || echo "scaletools bench: /usr/bin/time is missing (package time); peak memory is not measured"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/scaletools-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

cores=$(nproc)
echo "scaletools benchmark: ${W} x ${H} x ${Z} 16-bit phantom"
bench_machine
[ "$cores" -ge 5 ] || echo "note: fewer than 5 cores; the goals below are ratios on this machine only"
"$HELPER" phantom phantom.IM0 phantom.raw "$W" "$H" "$Z"

echo
echo "--- kernels in one process (no MPI, no files)"
"$HELPER" kernels phantom.IM0 | grep '^kernels'

ITK_BIN=
if [ "$WITH_ITK" = 1 ]; then
  ITK_BUILD=$BUILD/bench-scaletools-itk
  if cmake -S "$HERE/itk" -B "$ITK_BUILD" -DCMAKE_BUILD_TYPE=Release > "$WORK/itk-config.log" 2>&1 &&
     cmake --build "$ITK_BUILD" -j "$cores" > "$WORK/itk-build.log" 2>&1; then
    ITK_BIN=$ITK_BUILD/itk_smoothers
  else
    echo "scaletools bench: the ITK smoothers did not build; ITK is left out"
    tail -5 "$WORK/itk-build.log" 2>/dev/null || tail -5 "$WORK/itk-config.log"
  fi
fi

# measure <np> <command...>: runs the command (under the launcher with np
# processes; np 0 alone), records "<wall seconds> <peak max MB> <peak sum MB>"
# in $WORK/last and the master's phases in $WORK/phases.log.
measure() {
  rm -f "$WORK/phases.log"
  export ORVELAN_PHASE_LOG="$WORK/phases.log"
  bench_measure "$WORK/run.log" "$@" || return
  echo "$BENCH_WALL $BENCH_PEAK_MAX $BENCH_PEAK_SUM" > "$WORK/last"
}

declare -A WALL
printf '\n%-14s %8s %10s %14s %14s\n' "program" "procs" "wall s" "peak max MB" "peak sum MB"
row() {
  local name=$1 n=$2 wall max sum
  read -r wall max sum < "$WORK/last"
  WALL[$name:$n]=$wall
  printf '%-14s %8s %10.2f %14s %14s\n' "$name" "$n" "$wall" "$max" "$sum"
  if [ -f "$WORK/phases.log" ]; then
    echo "    master phases (s): $(sed 's/^[a-z]* processes=[0-9]* //' "$WORK/phases.log")"
  fi
  return 0
}
for n in $COUNTS; do
  # Each count in its own folder under the same names: the outputs' descriptions
  # hold the command line.
  mkdir -p "map_$n"
  (cd "map_$n" && measure "$n" "$BUILD/bin/scalemap" ../phantom.IM0 map.IM0) || { cat run.log; exit 1; }
  row scalemap "$n"
  mkdir -p "filter_$n"
  (cd "filter_$n" && measure "$n" "$BUILD/bin/scalefilter" ../phantom.IM0 filtered.IM0) ||
    { cat run.log; exit 1; }
  row scalefilter "$n"
  if [ -n "$ITK_BIN" ]; then
    measure 0 "$ITK_BIN" phantom.raw "$W" "$H" "$Z" bilateral "$n" || { cat run.log; exit 1; }
    row itk-bilateral "$n"
    measure 0 "$ITK_BIN" phantom.raw "$W" "$H" "$Z" anisotropic "$n" || { cat run.log; exit 1; }
    row itk-curvature "$n"
  fi
done
bench_peak_note

# The outputs must not depend on the process count.
first=$(echo "$COUNTS" | awk '{print $1}')
for n in $COUNTS; do
  cmp -s "map_$first/map.IM0" "map_$n/map.IM0" || echo "MISMATCH: scalemap output with $n processes differs"
  cmp -s "filter_$first/filtered.IM0" "filter_$n/filtered.IM0" || echo "MISMATCH: scalefilter output with $n processes differs"
done

echo
if [ -n "${WALL[scalefilter:1]:-}" ] && [ -n "${WALL[scalefilter:4]:-}" ]; then
  for prog in scalemap scalefilter; do
    awk -v p="$prog" -v a="${WALL[$prog:1]}" -v b="${WALL[$prog:4]}" 'BEGIN {
      s = a / b; printf "goal: %s speedup 1 -> 4 processes %.2f (goal >= 3): %s\n", p, s, (s >= 3 ? "met" : "missed") }'
  done
  if [ -n "${WALL[itk-bilateral:4]:-}" ]; then
    awk -v a="${WALL[itk-bilateral:4]}" -v b="${WALL[scalefilter:4]}" 'BEGIN {
      r = a / b; printf "goal: scalefilter (4 processes) vs ITK bilateral (4 threads): %.2fx as fast (goal > 1): %s\n", r, (r > 1 ? "met" : "missed") }'
  fi
fi

# ------------------------------------------------------------------- ch2
CH2=${SCALE_BENCH_CH2:-/usr/share/mricron/templates/ch2.nii.gz}
if [ ! -f "$CH2" ] || [ ! -x "$BUILD/bin/im0convert" ]; then
  echo "scaletools bench: no $CH2 (package mricron-data) or no im0convert; the ch2 rows are left out"
  exit 0
fi
"$BUILD/bin/im0convert" "$CH2" ch2.IM0 > "$WORK/convert.log" 2>&1 || { cat "$WORK/convert.log"; exit 1; }
echo
RUNS=${SCALE_BENCH_CH2_RUNS:-5}
echo "--- ch2 (181 x 217 x 181), medians of $RUNS runs taken in turn, load $(cut -d' ' -f1-3 /proc/loadavg)"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A CH2_WALL
for prog in scalemap scalefilter; do
  for n in 1 4 8; do
    mkdir -p "ch2_${prog}_$n"
    : > "$WORK/walls_$n"
  done
  for run in $(seq "$RUNS"); do
    for n in 1 4 8; do
      (cd "ch2_${prog}_$n" && measure "$n" "$BUILD/bin/$prog" ../ch2.IM0 out.IM0) ||
        { cat "$WORK/run.log"; exit 1; }
      cut -d' ' -f1 "$WORK/last" >> "$WORK/walls_$n"
      [ -f "$WORK/phases.log" ] && cp "$WORK/phases.log" "$WORK/phases_$n.log"
    done
  done
  for n in 1 4 8; do
    CH2_WALL[$prog:$n]=$(median < "$WORK/walls_$n")
    printf '%-14s %8s %10.2f   (runs: %s)\n' "$prog" "$n" "${CH2_WALL[$prog:$n]}" "$(tr '\n' ' ' < "$WORK/walls_$n")"
    [ -f "$WORK/phases_$n.log" ] && echo "    master phases of the last run (s): $(sed 's/^[a-z]* processes=[0-9]* //' "$WORK/phases_$n.log")"
    rm -f "$WORK/phases_$n.log"
    cmp -s "ch2_${prog}_1/out.IM0" "ch2_${prog}_$n/out.IM0" || echo "MISMATCH: $prog on ch2 with $n processes differs"
  done
  awk -v p="$prog" -v a="${CH2_WALL[$prog:1]}" -v b="${CH2_WALL[$prog:4]}" -v c="${CH2_WALL[$prog:8]}" 'BEGIN {
    s = a / b; printf "goal: %s on ch2, speedup 1 -> 4 processes %.2f (goal >= 3): %s; 1 -> 8: %.2f\n", p, s, (s >= 3 ? "met" : "missed"), a / c }'
done
