#!/usr/bin/env bash
# Benchmark of regridder: a 256 x 256 x 128 16-bit scene of 0.9375 x 0.9375 x 2 mm
# voxels resampled to 0.5 mm isotropic (linear and cubic), and a binary scene of
# the same size shape-based, with 1, 2, 4 and 8 slaves, and an atlas of 100
# labels with --labels against its binary mask; side by side with ITK's
# ResampleImageFilter (linear and B-spline order 3, same thread counts) and
# scipy.ndimage.zoom (order 1 and 3). Whole-process wall time and peak memory
# (bench/common.sh: the largest process and the sum over processes), and under
# every regridder run the master's phases (ORVELAN_PHASE_LOG).
#   bench/regridder/run.sh <build dir>
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
export ORVELAN_ENV=${ORVELAN_ENV:-$ROOT/environment}
. "$ROOT/bench/common.sh"
REGRIDDER=$BUILD/bin/regridder
HELPERS=$BUILD/bench-regridder
WORK=$ROOT/bench-out/regridder-work
PYTHON=$(command -v /usr/bin/python3 || command -v python3)
TIME=/usr/bin/time
mkdir -p "$WORK"
[ -x "$REGRIDDER" ] || { echo "run.sh: $REGRIDDER is missing; build the suite first" >&2; exit 1; }
[ -x "$TIME" ] || { echo "run.sh: $TIME is missing (Debian package time)" >&2; exit 1; }

cmake -S "$ROOT/bench/regridder" -B "$HELPERS" -DCMAKE_BUILD_TYPE=Release -DSUITE_BUILD_DIR="$BUILD" >"$WORK/cmake.log" 2>&1 &&
  cmake --build "$HELPERS" -j 4 >>"$WORK/cmake.log" 2>&1 || { echo "run.sh: helper build failed, see $WORK/cmake.log" >&2; exit 1; }

"$HELPERS/make_bench_scene" grey "$WORK/grey16.IM0" 256 256 128 0.9375 0.9375 2 || exit 1
"$HELPERS/make_bench_scene" binary "$WORK/mask.IM0" 256 256 128 0.9375 0.9375 2 || exit 1

bench_machine
bench_peak_note
[ "$(nproc)" -lt 5 ] && echo "note: fewer than 5 cores; compare the ratios only"

# Runs an MPI job of regridder. Prints: wall seconds, peak max and sum MB,
# summed slave compute seconds; then the master's phases.
run_regridder() {  # np input output args...
  local np=$1 in=$2 out=$3; shift 3
  rm -f "$WORK/phases.log"
  ORVELAN_PHASE_LOG="$WORK/phases.log" bench_measure "$WORK/regridder.log" "$np" "$REGRIDDER" "$in" "$out" 0 "$@" || {
    echo "regridder failed: see $WORK/regridder.log" >&2; return 1; }
  local compute
  # Lines of several processes can share a line of the log: take the fields alone.
  compute=$(grep -oE 'compute time=[0-9]+(\.[0-9]{1,3})?' "$WORK/regridder.log" | awk -F= '{s+=$2} END {printf "%.2f", s}')
  printf "%8.2f s %8s max %8s sum MB   slave compute %6s s\n" "$BENCH_WALL" "$BENCH_PEAK_MAX" "$BENCH_PEAK_SUM" "$compute"
  [ -f "$WORK/phases.log" ] && printf "%-34s master phases (s): %s\n" "" "$(sed 's/^regridder processes=[0-9]* //' "$WORK/phases.log")"
}
run_timed() {  # label command...
  local label=$1; shift
  bench_measure "$WORK/timed.log" 0 "$@" || { echo "$label failed: $(tail -n 3 "$WORK/timed.log")" >&2; return 1; }
  printf "%-34s %8.2f s %8s max %8s sum MB   %s\n" "$label" "$BENCH_WALL" "$BENCH_PEAK_MAX" "$BENCH_PEAK_SUM" \
    "$(tr '\n' ' ' <"$WORK/timed.log")"
}

echo
echo "== regridder, 16-bit 256x256x128 (0.9375x0.9375x2) -> 0.5 mm, spc 10"
for method in 1 2; do
  name=$([ $method = 1 ] && echo linear || echo cubic)
  for slaves in 1 2 4 8; do
    printf "%-34s " "regridder $name, $slaves slave(s)"
    run_regridder $((slaves + 1)) "$WORK/grey16.IM0" "$WORK/out.IM0" 0.5 0.5 0.5 0 $method $method $method 0 0 10
  done
done
echo
echo "== regridder, binary 256x256x128 shape-based -> 0.5 mm, spc 10"
for method in 1 2; do
  name=$([ $method = 1 ] && echo linear || echo cubic)
  for slaves in 1 2 4 8; do
    printf "%-34s " "regridder binary $name, $slaves slave(s)"
    run_regridder $((slaves + 1)) "$WORK/mask.IM0" "$WORK/outb.IM0" 0.5 0.5 0.5 0 $method $method $method 0 0 10
  done
done
echo
echo "== regridder --labels: an atlas of 100 labels, 181x217x181 at 1 mm -> 1.5 mm, linear, spc 8,"
echo "   against the binary mask of the same atlas (atlas != 0) shape-based"
if "$PYTHON" "$ROOT/bench/edt/make_atlas.py" "$WORK/atlas.nii" 100 2>"$WORK/atlas.log" &&
   "$BUILD/bin/im0convert" "$WORK/atlas.nii" "$WORK/atlas.IM0" >>"$WORK/atlas.log" 2>&1 &&
   "$BUILD/bin/im0convert" --threshold 1 "$WORK/atlas.nii" "$WORK/atlasmask.IM0" >>"$WORK/atlas.log" 2>&1; then
  for slaves in 1 2 4 8; do
    printf "%-34s " "regridder --labels, $slaves slave(s)"
    run_regridder $((slaves + 1)) "$WORK/atlas.IM0" "$WORK/outl.IM0" 1.5 1.5 1.5 0 1 1 1 0 0 8 --labels
    labels_wall=$BENCH_WALL
    printf "%-34s " "regridder binary, $slaves slave(s)"
    run_regridder $((slaves + 1)) "$WORK/atlasmask.IM0" "$WORK/outb.IM0" 1.5 1.5 1.5 0 1 1 1 0 0 8
    printf "%-34s %s\n" "" "labels / binary: $(awk -v a="$labels_wall" -v b="$BENCH_WALL" 'BEGIN { if (b > 0) printf "%.1f", a / b }')"
  done
  # A peer of another method: ITK's label-aware Gaussian interpolator.
  [ -x "$HELPERS/itk_resample" ] && for threads in 1 8; do
    run_timed "itk label Gaussian, $threads thread(s)" "$HELPERS/itk_resample" "$WORK/atlas.IM0" "$WORK/itkl.raw" \
      1.5 1.5 1.5 label $threads
  done
else
  echo "(no atlas: $(tail -n 1 "$WORK/atlas.log"))"
fi
echo
echo "== ITK ResampleImageFilter, same scene and grid"
[ -x "$HELPERS/itk_resample" ] || echo "(ITK not found: no ITK rows)"
[ -x "$HELPERS/itk_resample" ] && for kind in linear bspline; do
  for threads in 1 2 4 8; do
    run_timed "itk $kind, $threads thread(s)" "$HELPERS/itk_resample" "$WORK/grey16.IM0" "$WORK/itk.raw" 0.5 0.5 0.5 $kind $threads
  done
done
echo
echo "== scipy.ndimage.zoom (one thread; its grid has 512 slices, regridder's 509)"
"$PYTHON" -c "import scipy.ndimage" 2>/dev/null || echo "(scipy not found: no scipy rows)"
"$PYTHON" -c "import scipy.ndimage" 2>/dev/null && for order in 1 3; do
  run_timed "scipy zoom order $order" "$PYTHON" "$ROOT/bench/regridder/scipy_zoom.py" "$WORK/grey16.IM0" "$WORK/scipy.raw" 0.5 0.5 0.5 $order
done
echo
echo "== where the time goes (linear, 4 slaves)"
printf "%-34s " "copy: same grid (read, messages, write)"
run_regridder 5 "$WORK/grey16.IM0" "$WORK/out.IM0" 0.9375 0.9375 2 0 1 1 1 0 0 10
printf "%-34s " "in-plane only (p3 = 2)"
run_regridder 5 "$WORK/grey16.IM0" "$WORK/out.IM0" 0.5 0.5 2 0 1 1 1 0 0 10
printf "%-34s " "z stage only (p1 = p2 = 0.9375)"
run_regridder 5 "$WORK/grey16.IM0" "$WORK/out.IM0" 0.9375 0.9375 0.5 0 1 1 1 0 0 10
printf "%-34s " "full"
run_regridder 5 "$WORK/grey16.IM0" "$WORK/out.IM0" 0.5 0.5 0.5 0 1 1 1 0 0 10
echo
echo "== effect of spc (linear, 4 slaves)"
for spc in 2 4 10 32 128; do
  printf "%-34s " "spc $spc"
  run_regridder 5 "$WORK/grey16.IM0" "$WORK/out.IM0" 0.5 0.5 0.5 0 1 1 1 0 0 $spc
done
echo
echo "== goals, linear: medians of 5 runs of 4 slaves, 8 slaves and ITK at 4 threads, taken in turn (load $(cut -d' ' -f1-3 /proc/loadavg))"
: > "$WORK/goal4"; : > "$WORK/goal8"; : > "$WORK/goalitk"
for run in 1 2 3 4 5; do
  bench_measure "$WORK/regridder.log" 5 "$REGRIDDER" "$WORK/grey16.IM0" "$WORK/out.IM0" 0 0.5 0.5 0.5 0 1 1 1 0 0 10 &&
    echo "$BENCH_WALL" >> "$WORK/goal4"
  bench_measure "$WORK/regridder.log" 9 "$REGRIDDER" "$WORK/grey16.IM0" "$WORK/out.IM0" 0 0.5 0.5 0.5 0 1 1 1 0 0 10 &&
    echo "$BENCH_WALL" >> "$WORK/goal8"
  [ -x "$HELPERS/itk_resample" ] &&
    bench_measure "$WORK/timed.log" 0 "$HELPERS/itk_resample" "$WORK/grey16.IM0" "$WORK/itk.raw" 0.5 0.5 0.5 linear 4 &&
    echo "$BENCH_WALL" >> "$WORK/goalitk"
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
m4=$(median "$WORK/goal4"); m8=$(median "$WORK/goal8"); mitk=$(median "$WORK/goalitk")
echo "runs (s): 4 slaves $(tr '\n' ' ' < "$WORK/goal4"); 8 slaves $(tr '\n' ' ' < "$WORK/goal8"); itk $(tr '\n' ' ' < "$WORK/goalitk")"
if [ -n "$m4" ] && [ -n "$m8" ]; then
  awk -v a="$m8" -v b="$m4" 'BEGIN { r = a / b; printf "goal: 8 slaves against 4 %.2f (%.3f / %.3f s, goal <= 1): %s\n", r, a, b, (r <= 1 ? "met" : "missed") }'
fi
if [ -n "$m4" ] && [ -n "$mitk" ]; then
  awk -v a="$m4" -v b="$mitk" 'BEGIN { r = a / b; printf "goal: 4 slaves against ITK linear at 4 threads %.2f (%.3f / %.3f s, goal <= 0.75): %s\n", r, a, b, (r <= 0.75 ? "met" : "missed") }'
fi
rm -f "$WORK"/*.raw "$WORK"/out.IM0 "$WORK"/outb.IM0 "$WORK"/outl.IM0 "$WORK"/atlas*
