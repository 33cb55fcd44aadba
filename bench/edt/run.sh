#!/usr/bin/env bash
# edt benchmark: the figures of the float distances.
#   1. slabdist's float run (float32 mm, signed) on 512^3 (a sphere, blobs)
#      with 8 slaves, against ITK's SignedMaurerDistanceMapImageFilter at 8
#      threads in memory: wall time and peak memory side by side;
#   2. every process's peak memory of that run, the master's per voxel;
#   3. --labels on an atlas of 100+ labels (the AAL template when a package
#      such as mricron-data put it under /usr/share, else a synthetic atlas
#      of 116 labels) against one binary transform of the same image
#      (label != 0), both with 8 slaves, median of 3 runs.
#
#   bash bench/edt/run.sh BUILD_DIR
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
BIN="$BUILD/bin"
WORK="$BUILD/bench-edt"
PYTHON=/usr/bin/python3
export ORVELAN_ENV=${ORVELAN_ENV:-$ROOT/environment}
. "$ROOT/bench/common.sh"

say() { echo "edt bench: $*"; }
[ -x "$BIN/slabdist" ] || { say "no $BIN/slabdist; build first"; exit 1; }
mkdir -p "$WORK" || exit 1
g++ -std=c++17 -O2 -I"$ROOT/scenelib" "$ROOT/bench/slabdist/make_scene.cpp" \
    "$BUILD/scenelib/libscenelib.a" -lmpfr -o "$WORK/make_scene" || { say "cannot build make_scene"; exit 1; }
ITK_TOOL=""
if cmake -S "$ROOT/bench/slabdist/itk" -B "$WORK/itk" -DCMAKE_BUILD_TYPE=Release > "$WORK/itk-configure.log" 2>&1 &&
   cmake --build "$WORK/itk" -j 3 > "$WORK/itk-build.log" 2>&1; then
  ITK_TOOL="$WORK/itk/itk_maurer"
else
  say "ITK comparison not built (see $WORK/itk-*.log)"
fi
say "$(bench_machine)"
bench_peak_note
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

for kind in sphere blobs; do
  scene="$WORK/$kind.IM0" raw="$WORK/$kind.raw" out="$WORK/$kind.nii"
  "$WORK/make_scene" "$kind" 512 512 512 "$scene" "$raw" || { say "cannot make the $kind"; exit 1; }
  rm -f "$WORK/phases.log"
  ORVELAN_PHASE_LOG="$WORK/phases.log" bench_measure "$WORK/run.log" 9 "$BIN/slabdist" "$scene" "$out" 0 2 --float ||
    { say "slabdist failed, see $WORK/run.log"; exit 1; }
  wall=$BENCH_WALL peak=$BENCH_PEAK_MAX sum=$BENCH_PEAK_SUM peaks=$BENCH_PEAKS
  master=${peaks%% *}
  perVoxel=$(awk -v m="$master" 'BEGIN { printf "%.2f", m * 1048576 / (512 * 512 * 512) }')
  echo
  say "$kind 512^3, float32 mm signed, 8 slaves: wall $wall s (MPI start, reading and writing the 512 MB image"
  say "  included), the master $master MB ($perVoxel bytes per voxel, goal at most 6), peak max $peak MB,"
  say "  peak sum $sum MB; every process (master first): $peaks MB"
  [ -f "$WORK/phases.log" ] && say "  master phases (s): $(sed 's/^slabdist processes=[0-9]* //' "$WORK/phases.log")"
  if [ -n "$ITK_TOOL" ]; then
    bench_measure "$WORK/itk.log" 0 "$ITK_TOOL" "$raw" 512 512 512 8
    itk_s=$(sed -n 's/itk_seconds=//p' "$WORK/itk.log")
    say "  ITK SignedMaurer, 8 threads, in memory: filter $itk_s s, process peak $BENCH_PEAK_MAX MB;" \
        "slabdist/ITK time $(ratio "$wall" "$itk_s"), memory (largest process) $(ratio "$peak" "$BENCH_PEAK_MAX")"
  fi
  rm -f "$raw" "$out"
done

# The atlas: AAL when installed, else synthetic.
atlas_nii=$(find /usr/share \( -iname 'aal*.nii' -o -iname 'aal*.nii.gz' \) 2>/dev/null | sort | head -1)
if [ -n "$atlas_nii" ]; then
  what="AAL template $atlas_nii"
else
  atlas_nii="$WORK/atlas.nii"
  $PYTHON "$ROOT/bench/edt/make_atlas.py" "$atlas_nii" 116 || { say "cannot make the atlas"; exit 1; }
  what="synthetic atlas of 116 labels (no AAL template installed)"
fi
"$BIN/im0convert" "$atlas_nii" "$WORK/atlas.IM0" > "$WORK/convert.log" 2>&1 &&
  "$BIN/im0convert" --threshold 1 "$atlas_nii" "$WORK/mask.IM0" >> "$WORK/convert.log" 2>&1 ||
  { say "cannot convert the atlas, see $WORK/convert.log"; exit 1; }
median3() { sort -n | sed -n 2p; }
labels_s=$(for i in 1 2 3; do bench_measure "$WORK/labels.log" 9 "$BIN/slabdist" "$WORK/atlas.IM0" "$WORK/l.nii" 0 2 \
  --float --labels; echo "$BENCH_WALL"; done | median3)
binary_s=$(for i in 1 2 3; do bench_measure "$WORK/binary.log" 9 "$BIN/slabdist" "$WORK/mask.IM0" "$WORK/b.nii" 0 2 \
  --float; echo "$BENCH_WALL"; done | median3)
echo
say "--labels on the $what: $labels_s s against one binary transform of it $binary_s s (8 slaves, median of 3):"
say "  ratio $(ratio "$labels_s" "$binary_s") (goal at most 1.5)"
rm -f "$WORK/l.nii" "$WORK/b.nii"
