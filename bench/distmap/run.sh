#!/usr/bin/env bash
# distmap benchmark: on 256^3 binary scenes (a solid sphere and random blobs),
# whole-process wall time and peak memory of distmap, side by side with
# slabdist (4 slaves), ITK's SignedMaurerDistanceMapImageFilter and scipy's
# distance_transform_edt, and the largest distance error of each against the
# exact distance. What is not built or not installed is skipped.
#   bench/distmap/run.sh <build dir>
# Environment: DISTMAP_BENCH_SIZE (256), DISTMAP_BENCH_THREADS (4),
# DISTMAP_BENCH_DIR (bench-out/distmap-work).
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
export ORVELAN_ENV=${ORVELAN_ENV:-$ROOT/environment}
N=${DISTMAP_BENCH_SIZE:-256}
THREADS=${DISTMAP_BENCH_THREADS:-4}
WORK=${DISTMAP_BENCH_DIR:-$ROOT/bench-out/distmap-work}
DISTMAP=$BUILD/bin/distmap
SLABDIST=$BUILD/bin/slabdist
TOOL=$BUILD/bench/distmap_bench_tool
. "$ROOT/bench/common.sh"
MPIEXEC=$BENCH_MPIEXEC

if [ ! -x "$DISTMAP" ] || [ ! -x "$TOOL" ]; then
  echo "distmap or distmap_bench_tool not built in $BUILD: benchmark skipped"
  exit 0
fi
# Debian's python3 carries numpy and scipy; a python3 earlier on PATH may not.
PY=${PYTHON:-/usr/bin/python3}
[ -x "$PY" ] || PY=python3
have_scipy=yes
"$PY" -c "import numpy, scipy.ndimage" 2>/dev/null || have_scipy=no

mkdir -p "$WORK"
cd "$WORK" || exit 1
echo "distmap benchmark: ${N}^3 binary scenes, ${THREADS} threads / slaves, in $WORK"
bench_machine
bench_peak_note

# measure <label> <np> <command...>: one row of wall time and peak memory.
measure() {
  local label=$1
  shift
  bench_measure "$WORK/run.log" "$@"
  local rc=$?
  printf '%-28s wall %8.2f s   peak max %8s MB   peak sum %8s MB   status %d\n' "$label" "$BENCH_WALL" \
    "$BENCH_PEAK_MAX" "$BENCH_PEAK_SUM" $rc
  [ $rc -eq 0 ] || tail -c 2000 "$WORK/run.log" >&2
  return $rc
}
"$TOOL" scenes "$WORK" "$N" || exit 1
export ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=$THREADS
status=0
for scene in sphere blobs; do
  in=$scene$N.IM0
  echo
  echo "--- $in"
  "$TOOL" dump "$in" "$scene.raw" > /dev/null || exit 1
  outputs=()
  measure "distmap" 0 "$DISTMAP" "$in" "$scene.distmap.IM0" || status=1
  "$TOOL" dump "$scene.distmap.IM0" "$scene.distmap.raw" > /dev/null && outputs+=("distmap=$scene.distmap.raw")
  if [ -x "$SLABDIST" ] && [ -n "$MPIEXEC" ]; then
    measure "slabdist ($THREADS slaves)" $((THREADS + 1)) "$SLABDIST" "$in" "$scene.slabdist.IM0" 0 0 \
      && "$TOOL" dump "$scene.slabdist.IM0" "$scene.slabdist.raw" > /dev/null \
      && outputs+=("slabdist=$scene.slabdist.raw")
  else
    echo "slabdist (4 slaves)          skipped: not built"
  fi
  measure "ITK Maurer ($THREADS threads)" 0 "$TOOL" maurer "$in" "$scene.maurer.raw" \
    && outputs+=("maurer=$scene.maurer.raw")
  if [ "$have_scipy" = yes ]; then
    measure "scipy distance_transform_edt" 0 "$PY" "$HERE/scipy_edt.py" "$scene.raw" "$N" 1 1 1 "$scene.exact.raw" || status=1
    "$PY" "$HERE/compare.py" "$N" "$scene.raw" "$scene.exact.raw" "${outputs[@]}" || status=1
  else
    echo "scipy not installed: no exact reference, no errors"
  fi
  rm -f "$scene".raw "$scene".*.raw "$scene".*.IM0
done
echo
echo "(scipy's time includes reading a raw volume, not an IM0 scene; distmap, slabdist and"
echo " the Maurer helper read the IM0 scene. Errors of distmap and slabdist include the"
echo " truncation of their integer outputs, below 1.)"
exit $status
