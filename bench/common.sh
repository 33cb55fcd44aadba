# bench/common.sh - what the benchmarks share; each bench/<program>/run.sh
# sources it:  . "$ROOT/bench/common.sh"
#
# Peak memory means the same in every table, in MB: "peak max" is the peak
# resident size of the largest process of the job, "peak sum" the sum of the
# peaks of all its processes (what the job would hold if every process
# peaked at once). A run of one process has the two equal. Without GNU time
# (Debian package time) both are "-".

BENCH_TIME=/usr/bin/time
BENCH_MPIEXEC=${MPIEXEC:-$(command -v mpiexec || true)}
BENCH_NUMPROC_FLAG=${MPIEXEC_NUMPROC_FLAG:--n}

# One line: the core count, the processor and the load.
bench_machine() {
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
}

# The line every table prints under it.
bench_peak_note() {
  echo "(peak max: the largest process of the job; peak sum: the sum over its processes; MB)"
}

# bench_measure <log> <np> <command...>
#   Runs the command, its standard output and error in <log>: with np > 0
#   under the MPI launcher with np processes, every process measured; with
#   np 0 alone. Sets BENCH_WALL (seconds, the whole job), BENCH_PEAK_MAX and
#   BENCH_PEAK_SUM (MB, see above), and BENCH_PEAKS: every process's peak
#   (MB) in the order of its rank, the master's first. Returns the
#   command's status.
bench_measure() {
  local log=$1 np=$2
  shift 2
  local peaks status t0 t1
  peaks=$(mktemp -d "${TMPDIR:-/tmp}/bench-peaks.XXXXXX") || return 1
  local wrap=()
  if [ -x "$BENCH_TIME" ]; then
    # Each process writes its own peak (KB) to a file named after its pid.
    # Named after the launcher's rank too, so that the peaks come in rank order.
    printf '#!/bin/sh\nexec %s -f %%M -o "%s/peak.$(printf %%06d "${PMI_RANK:-0}").$$" "$@"\n' "$BENCH_TIME" "$peaks" \
      >"$peaks/wrap.sh"
    chmod +x "$peaks/wrap.sh"
    wrap=("$peaks/wrap.sh")
  fi
  t0=$(date +%s.%N)
  if [ "$np" -gt 0 ]; then
    "$BENCH_MPIEXEC" $BENCH_NUMPROC_FLAG "$np" "${wrap[@]}" "$@" >"$log" 2>&1
  else
    "${wrap[@]}" "$@" >"$log" 2>&1
  fi
  status=$?
  t1=$(date +%s.%N)
  BENCH_WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
  if compgen -G "$peaks/peak.*" >/dev/null; then
    # GNU time puts "Command exited with non-zero status" before the figure.
    read -r BENCH_PEAK_MAX BENCH_PEAK_SUM < <(grep -h '^[0-9][0-9]*$' "$peaks"/peak.* |
      awk '{ s += $1; if ($1 + 0 > m + 0) m = $1 } END { printf "%.1f %.1f\n", m / 1024, s / 1024 }')
    BENCH_PEAKS=$(for f in "$peaks"/peak.*; do grep -h '^[0-9][0-9]*$' "$f"; done |
      awk '{ printf "%s%.0f", (NR > 1 ? " " : ""), $1 / 1024 }')
  else
    BENCH_PEAK_MAX=-
    BENCH_PEAK_SUM=-
    BENCH_PEAKS=-
  fi
  rm -rf "$peaks"
  return $status
}
