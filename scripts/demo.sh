#!/usr/bin/env bash
# The suite's main job on a real brain MRI.
#
#   bash scripts/demo.sh [BUILD]      (make demo runs it after building)
#
# Installs Debian's mricron-data (a T1-weighted brain at 1 mm, ch2bet.nii.gz)
# through scripts/setup.sh, converts it to an IM0 scene, derives a binary
# brain mask, runs the six programs on them, writes a PNG preview of every
# output and a NIfTI copy for common viewers, and prints a table of program,
# output, value range and time. Without the package it uses the synthetic
# phantom of im0phantom and says so (DEMO_PHANTOM=1 asks for the phantom;
# DEMO_PROCESSES sets the number of MPI processes, 3 by default). A program that is not built yet is
# skipped with a note; a program that fails is reported and makes the demo
# end with status 1 after the table.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
BIN="$BUILD/bin"
OUT="$ROOT/demo-out"
NP=${DEMO_PROCESSES:-3}
export ORVELAN_ENV=${ORVELAN_ENV:-$ROOT/environment}

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

[ -x "$BIN/im0convert" ] && [ -x "$BIN/im0info" ] && [ -x "$BIN/im0phantom" ] ||
  die "the conversion programs are not built in $BIN (build with SUITE_WITH_ITK=ON)"
MPIEXEC=$(command -v mpiexec || true)

rm -rf "$OUT"
mkdir -p "$OUT/previews" "$OUT/nifti" "$OUT/logs" || die "cannot create $OUT"
cd "$OUT" || die "cannot enter $OUT"

# ---- the table ----
ROWS=()
FAILED=0
row() {   # program output values seconds note
  ROWS+=("$(printf '%-12s %-24s %-10s %8s  %s' "$1" "$2" "$3" "$4" "$5")")
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f s", b - a }'; }
range() { "$BIN/im0info" --range "$1" 2>/dev/null | awk '{ print $1 " .. " $2 }'; }

# Runs one step: name, output scene, note, then the command. Its output goes
# to logs/<name>.log; the row records the value range of the output.
step() {
  local name=$1 output=$2 note=$3 log="logs/${1}_${2%.IM0}.log"
  shift 3
  local t0 t1 status
  t0=$(now)
  timeout 900 "$@" >"$log" 2>&1
  status=$?
  t1=$(now)
  if [ $status -ne 0 ] || [ ! -s "$output" ]; then
    row "$name" "$output" "-" "$(elapsed "$t0" "$t1")" "FAILED (status $status): $(tail -n 1 "$log")"
    FAILED=1
    return 1
  fi
  row "$name" "$output" "$(range "$output")" "$(elapsed "$t0" "$t1")" "$note"
  return 0
}

# A program of the six: skipped with a note when it is not built.
have() {
  if [ ! -x "$BIN/$1" ]; then
    row "$1" "-" "-" "-" "not built yet: skipped"
    return 1
  fi
  if [ "$2" = mpi ] && [ -z "$MPIEXEC" ]; then
    row "$1" "-" "-" "-" "mpiexec not found: skipped"
    return 1
  fi
  return 0
}
MPI=("$MPIEXEC" -n "$NP")

# ---- the input scene ----
SOURCE=""
if [ "${DEMO_PHANTOM:-0}" = 1 ]; then
  echo "DEMO_PHANTOM=1: the sample MRI is not used" >logs/setup.log
elif bash "$ROOT/scripts/setup.sh" demo >"logs/setup.log" 2>&1; then
  SOURCE=$(dpkg -L mricron-data 2>/dev/null | grep '/ch2bet\.nii\.gz$' | head -n 1)
fi
if [ -n "$SOURCE" ] && [ -r "$SOURCE" ]; then
  say "input: $SOURCE (mricron-data)"
  step im0convert brain.IM0 "from $(basename "$SOURCE")" "$BIN/im0convert" "$SOURCE" brain.IM0 ||
    die "converting $SOURCE failed: $(tail -n 1 logs/im0convert_brain.log)"
  # A voxel deep in the white matter of ch2bet, and the tissue's mean.
  SEED="120 110 110"
  WHITE=112
else
  if [ "${DEMO_PHANTOM:-0}" = 1 ]; then
    say "DEMO_PHANTOM=1: using the synthetic phantom of im0phantom"
  else
    say "mricron-data could not be installed or holds no ch2bet.nii.gz (see demo-out/logs/setup.log);"
    say "using the synthetic phantom of im0phantom instead"
  fi
  step im0phantom brain.IM0 "synthetic phantom (no sample MRI)" \
    "$BIN/im0phantom" --size 128,160,128 --seed 1 brain.IM0 || die "the phantom could not be written"
  SEED="64 80 64"
  WHITE=120
fi
"$BIN/im0info" brain.IM0 >logs/brain_header.txt 2>&1
step im0convert mask.IM0 "brain mask: value >= 1" "$BIN/im0convert" --threshold 1 brain.IM0 mask.IM0 ||
  die "deriving the mask failed: $(tail -n 1 logs/im0convert_mask.log)"

# ---- the six programs ----
if have slabdist mpi; then
  step slabdist slabdist.IM0 "distance to the mask's boundary, $NP processes" \
    "${MPI[@]}" "$BIN/slabdist" mask.IM0 slabdist.IM0 0 0
fi
if have distmap single; then
  step distmap distmap.IM0 "Danielsson distance map of the mask (mm), Voronoi map in distmap_voronoi.IM0" \
    "$BIN/distmap" mask.IM0 distmap.IM0 distmap_voronoi.IM0
fi
if have regridder mpi; then
  step regridder regrid_grey.IM0 "grey scene to 2 mm, linear, $NP processes" \
    "${MPI[@]}" "$BIN/regridder" brain.IM0 regrid_grey.IM0 0 2 2 2 0 1 1 1 0 0 10
  step regridder regrid_mask.IM0 "mask to 2 mm, shape-based, $NP processes" \
    "${MPI[@]}" "$BIN/regridder" mask.IM0 regrid_mask.IM0 0 2 2 2 0 1 1 1 0 0 10
fi
if have fuzzyseg mpi; then
  step fuzzyseg fuzzyseg.IM0 "connectivity to a seed ($SEED) in white matter, max scale 3, $NP processes" \
    "${MPI[@]}" "$BIN/fuzzyseg" brain.IM0 fuzzyseg.IM0 -objects 1 "$WHITE" 8.0 0 -seeds 1 $SEED \
    -homogeneity 8.0 0 -space 0 -tolerance 13.0 -max_scale 3
fi
if have scalemap mpi; then
  step scalemap scalemap.IM0 "scale of every voxel (1 to 10), $NP processes" \
    "${MPI[@]}" "$BIN/scalemap" brain.IM0 scalemap.IM0
fi
if have scalefilter mpi; then
  step scalefilter scalefilter.IM0 "scale-based smoothing, $NP processes; scale in scaleImage.IM0" \
    "${MPI[@]}" "$BIN/scalefilter" brain.IM0 scalefilter.IM0
fi

# ---- previews and NIfTI copies of every scene ----
for scene in *.IM0; do
  base=${scene%.IM0}
  "$BIN/im0convert" --montage 12 "$scene" "previews/$base.png" >>logs/previews.log 2>&1 ||
    say "no preview of $scene: $(tail -n 1 logs/previews.log)"
  like=()
  case "$scene" in distmap*.IM0) like=(--like brain.IM0) ;; esac   # distmap builds its headers afresh
  "$BIN/im0convert" "${like[@]}" "$scene" "nifti/$base.nii.gz" >>logs/nifti.log 2>&1 ||
    say "no NIfTI copy of $scene: $(tail -n 1 logs/nifti.log)"
done
"$BIN/im0convert" --montage 12 --overlay mask.IM0 brain.IM0 previews/brain_with_mask.png >>logs/previews.log 2>&1
if [ -s regrid_mask.IM0 ] && [ -s regrid_grey.IM0 ]; then
  "$BIN/im0convert" --montage 12 --overlay regrid_mask.IM0 regrid_grey.IM0 previews/regrid_with_mask.png \
    >>logs/previews.log 2>&1
fi
if [ -s fuzzyseg.IM0 ]; then
  # The voxels connected to the seed with strength of at least one half.
  "$BIN/im0convert" --threshold 2048 fuzzyseg.IM0 logs/fuzzy_object.IM0 >>logs/previews.log 2>&1 &&
    "$BIN/im0convert" --montage 12 --overlay logs/fuzzy_object.IM0 brain.IM0 previews/fuzzyseg_object.png \
      >>logs/previews.log 2>&1
  rm -f logs/fuzzy_object.IM0
fi

# ---- report ----
echo
printf '%-12s %-24s %-10s %8s  %s\n' program output values time note
printf '%-12s %-24s %-10s %8s  %s\n' ------- ------ ------ ---- ----
for r in "${ROWS[@]}"; do echo "$r"; done
echo
say "outputs in $OUT: the scenes (*.IM0), previews/*.png, nifti/*.nii.gz for viewers, logs/ of every run"
if [ $FAILED -ne 0 ]; then
  say "some programs failed; their logs are in $OUT/logs"
  exit 1
fi
exit 0
