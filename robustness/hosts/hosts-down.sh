#!/usr/bin/env bash
# Tears down the simulated hosts that hosts-up.sh built in STATE_DIR: every
# process inside a host's namespaces, the holders, the links and the bridge
# (which go with their namespaces), then STATE_DIR itself. Safe to run again
# and on a half-built STATE_DIR.
#
#   hosts-down.sh STATE_DIR
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: hosts-down.sh STATE_DIR" >&2
  exit 2
fi
state=$1
[ -d "$state" ] || exit 0

holders=()
namespaces=()
for file in "$state"/*.pid "$state"/*.unshare; do
  [ -e "$file" ] || continue
  read -r pid <"$file" || continue
  case "$pid" in ''|*[!0-9]*) continue ;; esac
  holders+=("$pid")
  ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null) && namespaces+=("$ns")
done

# Every process in one of the holders' network namespaces: one pass over
# /proc, however many hosts there are.
victims=()
if [ ${#namespaces[@]} -gt 0 ]; then
  declare -A wanted=()
  for ns in "${namespaces[@]}"; do wanted[$ns]=1; done
  for dir in /proc/[0-9]*; do
    ns=$(readlink "$dir/ns/net" 2>/dev/null) || continue
    [ -n "${wanted[$ns]:-}" ] && victims+=("${dir#/proc/}")
  done
fi
victims+=("${holders[@]}")
if [ ${#victims[@]} -gt 0 ]; then
  kill -KILL "${victims[@]}" 2>/dev/null
  for _ in $(seq 100); do
    alive=0
    for p in "${victims[@]}"; do
      # A zombie has gone for our purpose: its namespaces are released.
      if [ -e "/proc/$p" ] && ! grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null; then alive=1; fi
    done
    [ "$alive" -eq 0 ] && break
    sleep 0.05
  done
fi

rm -f "$state"/hostfile "$state"/hosts "$state"/launch "$state"/*.pid "$state"/*.unshare \
      "$state"/*.ready "$state"/*.log
rm -rf "$state"/vde[0-9]*
rmdir "$state" 2>/dev/null || true
exit 0
