#!/usr/bin/env bash
# Builds the header fuzzer with clang-14 (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in its own build directory and runs it for the
# given number of seconds. Further arguments go to libFuzzer, for example
#   robustness/fuzz/run.sh 1800 -jobs=2 -workers=2
# Every saved regression input is run first and must pass. New crashing
# inputs are left in <build dir>/artifacts/; the exit status is non-zero when
# one was found.
#   FUZZ_BUILD_DIR  build directory (default: build-fuzz at the top)
#   FUZZ_CXX        compiler (default: clang++-14)
# Exit status 77 means the tool chain is missing (the test counts as skipped).
set -euo pipefail

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 <seconds> [libFuzzer options...]" >&2
  exit 2
fi
seconds=$1
shift

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
cxx=${FUZZ_CXX:-clang++-14}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "run.sh: $cxx not found; install clang-14 and libclang-rt-14-dev (make setup)" >&2
  exit 77
fi

mkdir -p "$out/corpus" "$out/artifacts"
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -ffp-contract=off
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
defs=(-DFUZZ_ENV_DIR="\"$root/environment\""
      -DSUITE_SOURCE_ENV_DIR="\"$root/environment\"" -DSUITE_BIN_DIR="\"\"" -DSUITE_MPIEXEC="\"mpiexec\""
      -DSUITE_MPIEXEC_NUMPROC_FLAG="\"-n\"" -DSUITE_MPIEXEC_PREFLAGS="\"\""
      -DV_SOURCE_ENV_DIR="\"$root/environment\"" -DV_INSTALL_DATADIR="\"share\"")
# The version header is generated when CMake configures a build; the fuzzer
# is built without CMake, so it gets one of its own.
mkdir -p "$out/generated"
printf '#define SUITE_VERSION "fuzz"\n#define SUITE_COMMIT "unknown"\n' >"$out/generated/suite_version.h"
sources=("$root"/scenelib/*.cpp "$root/scenelib/testing/scene_fixture.cpp"
         "$here/header_exercise.cpp" "$here/header_fuzzer.cpp")
echo "run.sh: building $out/header_fuzzer"
if ! "$cxx" "${flags[@]}" "${defs[@]}" -I"$root/scenelib" -I"$root/scenelib/testing" -I"$here" -I"$out/generated" \
     "${sources[@]}" -lmpfr -o "$out/header_fuzzer" 2>"$out/build.log"; then
  if grep -q -e "cannot find.*libclang_rt" -e "libclang_rt.fuzzer" "$out/build.log"; then
    cat "$out/build.log" >&2
    echo "run.sh: the libFuzzer runtime is missing; install libclang-rt-14-dev" >&2
    exit 77
  fi
  cat "$out/build.log" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

shopt -s nullglob
regressions=("$here"/regressions/*)
regressions=("${regressions[@]/*README*/}")
if [ ${#regressions[@]} -gt 0 ]; then
  files=()
  for f in "${regressions[@]}"; do [ -n "$f" ] && files+=("$f"); done
  if [ ${#files[@]} -gt 0 ]; then
    echo "run.sh: running ${#files[@]} saved regression inputs"
    "$out/header_fuzzer" -runs=1 "${files[@]}" >"$out/regressions.log" 2>&1 || {
      cat "$out/regressions.log" >&2
      echo "run.sh: a saved regression input fails again" >&2
      exit 1
    }
  fi
fi

echo "run.sh: fuzzing for $seconds s"
cd "$out"
exec "$out/header_fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
  -dict="$here/header.dict" -artifact_prefix="$out/artifacts/" -print_final_stats=1 \
  "$@" "$out/corpus" "$here/corpus"
