#!/usr/bin/env bash
# Multi-host benchmark: what crosses the network per run of each MPI program,
# and its wall time across three simulated hosts (robustness/hosts/) beside
# one host with the same 4 processes: rank 0 and one slave on the first
# host, one slave on each of the other two. The bytes are those the hosts
# sent on their links, so every byte crossing the bridge counts once. The
# links are veth pairs, much faster than a real network: the times show the
# cost of the protocol, not of a 1 Gbit/s wire.
#
#   bash bench/multihost/run.sh BUILD_DIR
#
# Scene: the demo's brain (Debian's mricron-data, 181 x 217 x 181) when
# installed, else a phantom of that size. Needs root; says why and exits 0
# without it.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
BIN="$BUILD/bin"
WORK="$BUILD/bench-multihost"
HOSTS="$ROOT/robustness/hosts"
export ORVELAN_ENV=${ORVELAN_ENV:-$ROOT/environment}

say() { echo "multihost bench: $*"; }
for p in slabdist regridder fuzzyseg scalemap scalefilter im0convert; do
  [ -x "$BIN/$p" ] || { say "no $BIN/$p; build first"; exit 1; }
done
rm -rf "$WORK"
mkdir -p "$WORK" || exit 1
cd "$WORK" || exit 1

state="$WORK/hosts"
bash "$HOSTS/hosts-up.sh" -n 3 -p bench -o $$ "$state" >/dev/null 2>up.log
case $? in
  0) ;;
  77) say "skipped: $(head -n 1 up.log)"; exit 0 ;;
  *) say "the simulated hosts could not be built:"; cat up.log; exit 1 ;;
esac
trap 'bash "$HOSTS/hosts-down.sh" "$state"' EXIT
printf 'bench1:2\nbench2:1\nbench3:1\n' >hostfile

brain=$(dpkg -L mricron-data 2>/dev/null | grep '/ch2bet\.nii\.gz$' | head -n 1)
if [ -n "$brain" ] && "$BIN/im0convert" "$brain" brain.IM0 >/dev/null 2>&1; then
  say "scene: $(basename "$brain") (mricron-data), 181 x 217 x 181"
  seed="120 110 110" white=112
else
  "$BIN/im0phantom" --size 181,217,181 --seed 1 brain.IM0 >/dev/null || exit 1
  say "scene: phantom of 181 x 217 x 181 (mricron-data is not installed)"
  seed="90 108 90" white=120
fi
"$BIN/im0convert" --threshold 1 brain.IM0 mask.IM0 >/dev/null || exit 1

sent() {
  local total=0 h pid bytes
  for h in bench1 bench2 bench3; do
    read -r pid <"$state/$h.pid"
    bytes=$(awk '$1 == "eth0:" { print $10 }' "/proc/$pid/net/dev")
    total=$((total + bytes))
  done
  echo "$total"
}
now() { date +%s.%N; }

printf '%-20s %12s %12s %12s\n' run "link MB" "3 hosts s" "1 host s"
status=0
measure() {
  local name=$1 args=$2 before after t0 t1 t2 t3
  before=$(sent)
  t0=$(now)
  "$state/launch" bench1 "cd $WORK && UCX_NET_DEVICES=eth0 MPIEXEC_TIMEOUT=600 mpiexec -f hostfile \
      -launcher ssh -launcher-exec $state/launch -n 4 $args >$name.hosts.log 2>&1" || {
    say "$name failed across hosts (log in $WORK/$name.hosts.log)"; status=1; }
  t1=$(now)
  after=$(sent)
  t2=$(now)
  MPIEXEC_TIMEOUT=600 mpiexec -n 4 $args >"$name.one.log" 2>&1 || {
    say "$name failed on one host (log in $WORK/$name.one.log)"; status=1; }
  t3=$(now)
  awk -v n="$name" -v b="$before" -v a="$after" -v t0="$t0" -v t1="$t1" -v t2="$t2" -v t3="$t3" \
    'BEGIN { printf "%-20s %12.1f %12.2f %12.2f\n", n, (a - b) / 1e6, t1 - t0, t3 - t2 }'
}
measure slabdist-voxel    "$BIN/slabdist mask.IM0 out.IM0 0 0"
measure slabdist-boundary "$BIN/slabdist mask.IM0 out.IM0 0 3"
measure regridder-grey    "$BIN/regridder brain.IM0 out.IM0 0 1.5 1.5 1.5 0 2 2 2 0 0 8"
measure regridder-mask    "$BIN/regridder mask.IM0 out.IM0 0 1.5 1.5 1.5 1 1 1 1 0 0 8"
measure fuzzyseg          "$BIN/fuzzyseg brain.IM0 out.IM0 -objects 1 $white 8.0 0 -seeds 1 $seed \
                           -homogeneity 8.0 0 -space 0 -tolerance 13.0 -max_scale 3"
measure scalemap          "$BIN/scalemap brain.IM0 out.IM0"
measure scalefilter       "$BIN/scalefilter brain.IM0 out.IM0"
exit $status
