#!/usr/bin/env bash
# The suite's main job on a real brain MRI, run as a user runs it: through
# orvelan, with NIfTI in and NIfTI out.
#
#   bash scripts/demo.sh [BUILD]      (make demo runs it after building)
#
# Installs Debian's mricron-data (a T1-weighted brain at 1 mm, ch2bet.nii.gz,
# and the same head with its skull, ch2.nii.gz, for the scale tools) through
# scripts/setup.sh, derives a binary brain mask, runs the six programs on
# them with orvelan's subcommands (each output a NIfTI file with its JSON
# sidecar in nifti/), converts every output to an IM0 scene for a
# PNG preview, and prints a table of program, output, value range and time.
# Without the package it uses the synthetic phantom of im0phantom and says so
# (DEMO_PHANTOM=1 asks for the phantom; DEMO_PROCESSES sets the number of MPI
# processes, 3 by default). A program that is not built yet is skipped with a
# note; a program that fails is reported and makes the demo end with status
# 1 after the table.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
BIN="$BUILD/bin"
OUT="$ROOT/demo-out"
NP=${DEMO_PROCESSES:-3}
ORVELAN="$BIN/orvelan"

say() { echo "demo: $*"; }
die() { echo "demo: $*" >&2; exit 1; }

[ -x "$ORVELAN" ] && [ -x "$BIN/im0phantom" ] ||
  die "orvelan and the conversion programs are not built in $BIN (build with SUITE_WITH_ITK=ON)"
command -v mpiexec >/dev/null || die "mpiexec not found (install mpich)"

rm -rf "$OUT"
mkdir -p "$OUT/previews" "$OUT/nifti" "$OUT/logs" || die "cannot create $OUT"
cd "$OUT" || die "cannot enter $OUT"

# ---- the table ----
ROWS=()
FAILED=0
row() {   # program output values seconds note
  ROWS+=("$(printf '%-12s %-28s %-20s %8s  %s' "$1" "$2" "$3" "$4" "$5")")
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f s", b - a }'; }

# Runs one orvelan subcommand: program name, output (in nifti/), note, then
# orvelan's arguments. The program's lines go to logs/<program>_<output>.log;
# the row takes the value range from orvelan's summary line.
step() {
  local name=$1 output=$2 note=$3 log="logs/${1}_${2%%.*}.log"
  shift 3
  local t0 t1 status summary
  t0=$(now)
  summary=$(timeout 900 "$ORVELAN" "$@" --log "$log" 2>>"$log.stderr")
  status=$?
  t1=$(now)
  cat "$log.stderr" >>"$log" 2>/dev/null
  rm -f "$log.stderr"
  if [ $status -ne 0 ] || [ ! -s "nifti/$output" ]; then
    row "$name" "nifti/$output" "-" "$(elapsed "$t0" "$t1")" "FAILED (status $status): $(grep -v '^orvelan: ' "$log" | tail -n 1)"
    FAILED=1
    return 1
  fi
  local values
  values=$(printf '%s\n' "$summary" | sed -n 's/^[^(]*([^)]*values \([-0-9.e+]*\) to \([-0-9.e+]*\)).*/\1 .. \2/p' | head -n 1)
  row "$name" "nifti/$output" "${values:--}" "$(elapsed "$t0" "$t1")" "$note"
  return 0
}

# A program of the six: skipped with a note when it is not built.
have() {
  if [ ! -x "$BIN/$1" ]; then
    row "$1" "-" "-" "-" "not built yet: skipped"
    return 1
  fi
  return 0
}

# ---- the input image ----
SOURCE=""
if [ "${DEMO_PHANTOM:-0}" = 1 ]; then
  echo "DEMO_PHANTOM=1: the sample MRI is not used" >logs/setup.log
elif bash "$ROOT/scripts/setup.sh" demo >"logs/setup.log" 2>&1; then
  SOURCE=$(dpkg -L mricron-data 2>/dev/null | grep '/ch2bet\.nii\.gz$' | head -n 1)
  # The same head with its skull: the scale tools estimate their homogeneity
  # from neighbour differences, which the flat background of a skull-stripped
  # brain leaves at 0 for the most part.
  HEAD_SOURCE=$(dpkg -L mricron-data 2>/dev/null | grep '/ch2\.nii\.gz$' | head -n 1)
fi
HEAD=nifti/brain.nii.gz
if [ -n "$SOURCE" ] && [ -r "$SOURCE" ]; then
  say "input: $SOURCE (mricron-data)"
  cp "$SOURCE" nifti/brain.nii.gz || die "cannot copy $SOURCE"
  if [ -n "${HEAD_SOURCE:-}" ] && cp "$HEAD_SOURCE" nifti/head.nii.gz; then
    HEAD=nifti/head.nii.gz
    say "scale tools' input: $HEAD_SOURCE (with skull)"
  fi
  # A voxel deep in the white matter of ch2bet (as a viewer shows it), and the tissue's mean.
  SEED="120,110,110"
  WHITE=112
else
  if [ "${DEMO_PHANTOM:-0}" = 1 ]; then
    say "DEMO_PHANTOM=1: using the synthetic phantom of im0phantom"
  else
    say "mricron-data could not be installed or holds no ch2bet.nii.gz (see demo-out/logs/setup.log);"
    say "using the synthetic phantom of im0phantom instead"
  fi
  "$BIN/im0phantom" --size 128,160,128 --seed 1 logs/phantom.IM0 >logs/phantom.log 2>&1 &&
    "$ORVELAN" convert logs/phantom.IM0 nifti/brain.nii.gz >>logs/phantom.log 2>&1 ||
    die "the phantom could not be written: $(tail -n 1 logs/phantom.log)"
  rm -f logs/phantom.IM0
  SEED="64,80,64"
  WHITE=120
fi
"$ORVELAN" info nifti/brain.nii.gz >logs/brain_header.txt 2>&1
# The brain mask: every voxel of value 1 or more.
"$ORVELAN" convert --threshold 1 nifti/brain.nii.gz mask.IM0 >logs/mask.log 2>&1 &&
  "$ORVELAN" convert mask.IM0 nifti/mask.nii.gz >>logs/mask.log 2>&1 ||
  die "deriving the mask failed: $(tail -n 1 logs/mask.log)"
row mask nifti/mask.nii.gz "0 .. 1" "-" "brain mask: value >= 1 (orvelan convert --threshold 1)"

# ---- the six programs, through orvelan ----
if have slabdist; then
  step slabdist slabdist.nii.gz "orvelan edt: signed distance map in mm (negative inside), $NP processes" \
    edt nifti/mask.nii.gz nifti/slabdist.nii.gz -n "$NP"
fi
if have distmap; then
  step distmap distmap.nii.gz "orvelan danielsson: float distance map in mm, Voronoi map in distmap_voronoi" \
    danielsson nifti/mask.nii.gz nifti/distmap.nii.gz --voronoi nifti/distmap_voronoi.nii.gz
fi
if have regridder; then
  step regridder regrid_grey.nii.gz "orvelan resample: grey image to 2 mm, linear, $NP processes" \
    resample nifti/brain.nii.gz nifti/regrid_grey.nii.gz --spacing 2 --interp linear --slices-per-chunk 10 -n "$NP"
  step regridder regrid_mask.nii.gz "orvelan resample: mask to 2 mm, shape-based, $NP processes" \
    resample nifti/mask.nii.gz nifti/regrid_mask.nii.gz --spacing 2 --interp linear --slices-per-chunk 10 -n "$NP"
fi
if have fuzzyseg; then
  step fuzzyseg fuzzyseg.nii.gz "orvelan fuzzy: connectivity to a seed ($SEED) in white matter, $NP processes" \
    fuzzy nifti/brain.nii.gz nifti/fuzzyseg.nii.gz --seed "$SEED" --mean "$WHITE" --sigma 8 --max-scale 3 -n "$NP"
fi
if have scalemap; then
  step scalemap scalemap.nii.gz "orvelan scale: scale of every voxel (1 to 10) of $(basename "$HEAD"), $NP processes" \
    scale "$HEAD" nifti/scalemap.nii.gz -n "$NP"
fi
if have scalefilter; then
  step scalefilter scalefilter.nii.gz "orvelan smooth: scale-based smoothing of $(basename "$HEAD"); scale map in scaleImage, $NP processes" \
    smooth "$HEAD" nifti/scalefilter.nii.gz --scale-out nifti/scaleImage.nii.gz -n "$NP"
fi

# ---- scenes and previews of every output ----
for image in nifti/*.nii.gz; do
  base=$(basename "$image" .nii.gz)
  [ -s "$base.IM0" ] || "$ORVELAN" convert --clamp "$image" "$base.IM0" >>logs/previews.log 2>&1 ||
    { say "no scene of $image: $(tail -n 1 logs/previews.log)"; continue; }
  "$ORVELAN" convert --montage 12 "$image" "previews/$base.png" >>logs/previews.log 2>&1 ||
    say "no preview of $image: $(tail -n 1 logs/previews.log)"
done
"$ORVELAN" convert --montage 12 --overlay mask.IM0 brain.IM0 previews/brain_with_mask.png >>logs/previews.log 2>&1
if [ -s regrid_mask.IM0 ] && [ -s regrid_grey.IM0 ]; then
  "$ORVELAN" convert --montage 12 --overlay regrid_mask.IM0 regrid_grey.IM0 previews/regrid_with_mask.png \
    >>logs/previews.log 2>&1
fi
if [ -s fuzzyseg.IM0 ]; then
  # The voxels connected to the seed with strength of at least one half.
  "$ORVELAN" convert --threshold 2048 fuzzyseg.IM0 logs/fuzzy_object.IM0 >>logs/previews.log 2>&1 &&
    "$ORVELAN" convert --montage 12 --overlay logs/fuzzy_object.IM0 brain.IM0 previews/fuzzyseg_object.png \
      >>logs/previews.log 2>&1
  rm -f logs/fuzzy_object.IM0
fi

# ---- report ----
echo
printf '%-12s %-28s %-20s %8s  %s\n' program output values time note
printf '%-12s %-28s %-20s %8s  %s\n' ------- ------ ------ ---- ----
for r in "${ROWS[@]}"; do echo "$r"; done
echo
say "outputs in $OUT: nifti/*.nii.gz with their .json sidecars (for viewers), the same as scenes (*.IM0),"
say "previews/*.png, logs/ of every run"
if [ $FAILED -ne 0 ]; then
  say "some programs failed; their logs are in $OUT/logs"
  exit 1
fi
exit 0
