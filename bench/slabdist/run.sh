#!/usr/bin/env bash
# slabdist benchmark: whole-process wall time and peak memory of slabdist
# with 1, 2, 4 and 8 slaves (file input and output included), side by side
# with scipy.ndimage.distance_transform_edt and ITK's
# SignedMaurerDistanceMapImageFilter (as many threads as slaves) on the same
# volume, in memory, printed as ratios; under each run the master's phases
# (ORVELAN_PHASE_LOG), and the phases of the kernels in one process; the wall
# time of an empty MPI job of as many processes, to read the net ratio.
#
#   bash bench/slabdist/run.sh BUILD_DIR
#
# Scenes: a solid sphere and random blobs of 256^3 (voxel and boundary
# transforms), random blobs of 512 x 512 x 300 (voxel transform only), and
# of 512^3 and 1024^3 with 8 slaves (voxel transform and float run; 1024^3
# when 14 GB are available).
# SLABDIST_BENCH_QUICK=1 runs the 256^3 sphere alone;
# SLABDIST_BENCH_LARGE_ONLY=1 the 512^3 and 1024^3 runs alone.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
BIN="$BUILD/bin"
WORK="$BUILD/bench-slabdist"
PYTHON=/usr/bin/python3
TIME=/usr/bin/time
export ORVELAN_ENV=${ORVELAN_ENV:-$ROOT/environment}
. "$ROOT/bench/common.sh"

say() { echo "slabdist bench: $*"; }
[ -x "$BIN/slabdist" ] || { say "no $BIN/slabdist; build first"; exit 1; }
[ -x "$TIME" ] || { say "GNU time is missing (Debian package time)"; exit 1; }
mkdir -p "$WORK" || exit 1

# Tools of the benchmark, built against the build tree's libraries.
g++ -std=c++17 -O2 -I"$ROOT/scenelib" "$ROOT/bench/slabdist/make_scene.cpp" \
    "$BUILD/scenelib/libscenelib.a" -o "$WORK/make_scene" || { say "cannot build make_scene"; exit 1; }
g++ -std=c++17 -O2 -ffp-contract=off -I"$ROOT/slabdist" -I"$ROOT/scenelib" -I"$ROOT/distkernel" "$ROOT/bench/slabdist/phases.cpp" \
    "$BUILD/slabdist/libslabdist_core.a" "$BUILD/slabdist/libslabdist_kernels.a" "$BUILD/distkernel/libdistkernel.a" \
    "$BUILD/mpiframe/libmemoryfit.a" \
    "$BUILD/mpiframe/libmpiframe.a" "$BUILD/mpiframe/libmsglayout.a" "$BUILD/mpiframe/libmasterthreads.a" \
    "$BUILD/scenelib/libscenelib.a" -pthread \
    -o "$WORK/phases" ||
  { say "cannot build phases"; exit 1; }
ITK_TOOL=""
if cmake -S "$ROOT/bench/slabdist/itk" -B "$WORK/itk" -DCMAKE_BUILD_TYPE=Release > "$WORK/itk-configure.log" 2>&1 &&
   cmake --build "$WORK/itk" -j 4 > "$WORK/itk-build.log" 2>&1; then
  ITK_TOOL="$WORK/itk/itk_maurer"
else
  say "ITK comparison not built (see $WORK/itk-*.log); its column stays empty"
fi
# An MPI job that does nothing: what starting and ending the processes costs,
# taken from the wall times in the "net vs itk" column. It starts MPI as the
# suite's programs do (mpiframe/mpi_start.cpp); the same job with MPI's
# default start is shown beside it.
printf '#include <mpi.h>\nint main(int c, char **v) { MPI_Init(&c, &v); MPI_Finalize(); return 0; }\n' > "$WORK/default_job.cpp"
printf '#include <mpi.h>\n#include "mpi_start.h"\nint main(int c, char **v) { startMpi(&c, &v); MPI_Finalize(); return 0; }\n' > "$WORK/empty_job.cpp"
EMPTY_JOB=""
if mpicxx -O2 "$WORK/default_job.cpp" -o "$WORK/default_job" > "$WORK/empty-build.log" 2>&1 &&
   mpicxx -O2 -I"$ROOT/mpiframe" "$WORK/empty_job.cpp" "$BUILD/mpiframe/libmpiframe.a" "$BUILD/mpiframe/libjobend.a" \
     "$BUILD/mpiframe/libheartbeat.a" "$BUILD/mpiframe/libteardownwatchdog.a" "$BUILD/mpiframe/libmemoryfit.a" \
     "$BUILD/mpiframe/libmsglayout.a" "$BUILD/scenelib/libscenelib.a" -pthread \
     -o "$WORK/empty_job" >> "$WORK/empty-build.log" 2>&1; then
  EMPTY_JOB="$WORK/empty_job"
else
  say "empty MPI job not built (see $WORK/empty-build.log); the net column stays empty"
fi
# Median wall time of 5 empty jobs of np processes (the suite's start, or the
# job given second).
empty_wall() {
  local np=$1 job=${2:-$EMPTY_JOB} i
  for i in 1 2 3 4 5; do bench_measure "$WORK/empty.log" "$np" "$job"; echo "$BENCH_WALL"; done | sort -n | sed -n 3p
}
HAVE_SCIPY=1
$PYTHON -c "import scipy.ndimage" 2>/dev/null || { HAVE_SCIPY=0; say "scipy missing; its column stays empty"; }

CORES=$(nproc)
say "$(bench_machine)"
[ "$CORES" -lt 5 ] && say "fewer than 5 cores: 4 or 8 slaves share cores; read the ratios with that in mind"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else printf "-" }'; }

bench_scene() {   # name kind X Y Z transforms
  local name=$1 kind=$2 nx=$3 ny=$4 nz=$5 types=$6
  local scene="$WORK/$name.IM0" raw="$WORK/$name.raw"
  "$WORK/make_scene" "$kind" "$nx" "$ny" "$nz" "$scene" "$raw" || { say "cannot make $name"; return 1; }
  echo
  say "scene $name: $kind, $nx x $ny x $nz"
  local scipy_s="" scipy_kb=""
  if [ $HAVE_SCIPY = 1 ]; then
    read -r scipy_s scipy_kb < <($PYTHON "$ROOT/bench/slabdist/scipy_edt.py" "$raw" "$nx" "$ny" "$nz" |
                                 sed 's/scipy_seconds=//; s/scipy_maxrss_kb=//')
  fi
  echo "  scipy distance_transform_edt (1 thread, in memory): ${scipy_s:-?} s, peak ${scipy_kb:-?} KB"
  local -A empty=()
  if [ -n "$EMPTY_JOB" ]; then
    local -A default=()
    for slaves in 1 2 4 8; do
      empty[$slaves]=$(empty_wall $((slaves + 1)))
      default[$slaves]=$(empty_wall $((slaves + 1)) "$WORK/default_job")
    done
    echo "  empty MPI job of 2, 3, 5, 9 processes (median of 5): ${empty[1]} ${empty[2]} ${empty[4]} ${empty[8]} s;" \
      "with MPI's default start ${default[1]} ${default[2]} ${default[4]} ${default[8]} s"
  fi
  printf '  %-9s %-7s %9s %13s %13s %10s %12s %12s %12s\n' transform slaves "wall(s)" "peak max(MB)" "peak sum(MB)" \
    "itk(s)" "vs scipy" "vs itk" "net vs itk"
  for type in $types; do
    for slaves in 1 2 4 8; do
      local out="$WORK/$name-out.IM0" np=$((slaves + 1))
      rm -f "$WORK/phases.log"
      ORVELAN_PHASE_LOG="$WORK/phases.log" bench_measure "$WORK/run.log" $np "$BIN/slabdist" "$scene" "$out" 0 "$type"
      local wall=$BENCH_WALL
      if ! grep -q "elapsed time=" "$WORK/run.log"; then say "slabdist failed, see $WORK/run.log"; return 1; fi
      local itk_s=""
      if [ -n "$ITK_TOOL" ] && [ "$type" != 3 ]; then
        itk_s=$("$ITK_TOOL" "$raw" "$nx" "$ny" "$nz" "$slaves" | sed 's/itk_seconds=//')
      fi
      local label=voxel
      [ "$type" = 3 ] && label=boundary
      local vs_scipy="-" vs_itk="-"
      [ -n "$scipy_s" ] && [ "$type" != 3 ] && vs_scipy=$(ratio "$wall" "$scipy_s")
      [ -n "$itk_s" ] && vs_itk=$(ratio "$wall" "$itk_s")
      local net_itk="-"
      [ -n "$itk_s" ] && [ -n "${empty[$slaves]:-}" ] &&
        net_itk=$(ratio "$(awk -v a="$wall" -v b="${empty[$slaves]}" 'BEGIN { printf "%.3f", a - b }')" "$itk_s")
      printf '  %-9s %-7s %9s %13s %13s %10s %12s %12s %12s\n' "$label" "$slaves" "$wall" "$BENCH_PEAK_MAX" "$BENCH_PEAK_SUM" \
        "${itk_s:--}" "$vs_scipy" "$vs_itk" "$net_itk"
      [ -f "$WORK/phases.log" ] && echo "      master phases (s): $(sed 's/^slabdist processes=[0-9]* //' "$WORK/phases.log")"
    done
  done
  echo "  phases in one process (voxel transform): $("$WORK/phases" "$scene" "$WORK/$name-phases.IM0")"
  rm -f "$raw" "$WORK/$name-out.IM0" "$WORK/$name-phases.IM0"
}

echo "slabdist wall time: mpiexec with slaves + 1 processes, reading and writing included;"
bench_peak_note
echo "Ratios below 0.25 vs scipy and at most 1 vs ITK meet the goal; net vs itk is the wall time less that of an"
echo "empty MPI job of as many processes, over ITK's time."
if [ "${SLABDIST_BENCH_LARGE_ONLY:-0}" != 1 ]; then
bench_scene sphere256 sphere 256 256 256 "0 3" || exit 1
fi
if [ "${SLABDIST_BENCH_QUICK:-0}" != 1 ] && [ "${SLABDIST_BENCH_LARGE_ONLY:-0}" != 1 ]; then
  bench_scene blobs256 blobs 256 256 256 "0 3" || exit 1
  bench_scene blobs512x300 blobs 512 512 300 "0" || exit 1
fi

# 512^3 and 1024^3 with 8 slaves, the volume held by no process: the voxel
# transform (8-bit output) and the float run (float32 mm, signed), each
# beside ITK's SignedMaurer at 8 threads in memory, and every process's peak
# memory (the master first; its goal: under 150 MB whatever the volume).
bench_large() {   # n, GB of memory wanted
  local n=$1 want_gb=$2 name="blobs$1"
  local scene="$WORK/$name.IM0" raw="$WORK/$name.raw" free_kb
  free_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  echo
  if [ "${free_kb:-0}" -lt $((want_gb * 1024 * 1024)) ]; then
    say "scene $name left out: $((free_kb / 1024)) MB available, $want_gb GB wanted (the job and ITK's run)"
    return 0
  fi
  "$WORK/make_scene" blobs "$n" "$n" "$n" "$scene" "$raw" || { say "cannot make $name"; return 1; }
  say "scene $name: blobs, $n x $n x $n, 8 slaves, $(bench_machine)"
  local itk_s="" itk_peak="-"
  if [ -n "$ITK_TOOL" ]; then
    bench_measure "$WORK/itk.log" 0 "$ITK_TOOL" "$raw" "$n" "$n" "$n" 8
    itk_s=$(sed -n 's/itk_seconds=//p' "$WORK/itk.log")
    itk_peak=$BENCH_PEAK_MAX
  fi
  echo "  ITK SignedMaurer, 8 threads, in memory: filter ${itk_s:-?} s, process peak $itk_peak MB"
  local run args out
  for run in voxel float; do
    if [ $run = voxel ]; then args="0 0"; out="$WORK/$name-out.IM0"; else args="0 2 --float"; out="$WORK/$name-out.nii"; fi
    rm -f "$WORK/phases.log"
    # shellcheck disable=SC2086
    ORVELAN_PHASE_LOG="$WORK/phases.log" bench_measure "$WORK/large.log" 9 "$BIN/slabdist" "$scene" "$out" $args -v
    if ! grep -q "elapsed time=" "$WORK/large.log"; then say "slabdist failed, see $WORK/large.log"; return 1; fi
    local master=${BENCH_PEAKS%% *} goal=missed bound within=missed
    awk -v m="$master" 'BEGIN { exit !(m + 0 < 150) }' && goal=met
    # Each slave within the bound -v prints plus the 40 MB a process has of
    # its own (MPI, the libraries).
    bound=$(sed -n 's/.*slaves at most \([0-9]*\) MB each.*/\1/p' "$WORK/large.log" | head -1)
    echo "${BENCH_PEAKS#* }" | tr ' ' '\n' | awk -v b="${bound:-0}" '$1 + 0 > b + 40 { bad = 1 } END { exit bad }' &&
      [ -n "$bound" ] && within=met
    echo "  $run run (slabdist $args): wall $BENCH_WALL s with the files read and written, against ITK" \
      "$(ratio "$BENCH_WALL" "$itk_s");" "$(grep '^slabdist: memory:' "$WORK/large.log" | sed 's/^slabdist: //')"
    echo "    peaks (MB, master first): $BENCH_PEAKS; peak sum $BENCH_PEAK_SUM MB; master under 150 MB: $goal;" \
      "slaves within their bound + 40 MB: $within"
    [ -f "$WORK/phases.log" ] && echo "    master phases (s): $(sed 's/^slabdist processes=[0-9]* //' "$WORK/phases.log")"
    rm -f "$out"
  done
  rm -f "$raw" "$scene"
}
if [ "${SLABDIST_BENCH_QUICK:-0}" != 1 ]; then
  bench_large 512 4 || exit 1
  bench_large 1024 14 || exit 1
fi
