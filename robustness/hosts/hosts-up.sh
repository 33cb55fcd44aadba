#!/usr/bin/env bash
# Builds simulated hosts on this machine from Linux namespaces, joined by a
# bridge, for running the MPI programs across "machines" without a cluster.
#
#   hosts-up.sh [-n COUNT] [-p PREFIX] [-o OWNER_PID] [-d MS+JITTER] STATE_DIR
#
# Host 1 (PREFIX1) is where mpiexec runs: its own network, hostname, IPC and
# mount namespaces, the machine's pid namespace. Hosts 2..COUNT also have
# their own pid namespace. Each host has lo and eth0 (10.218.0.N/24), no
# route anywhere else, its own /etc/hosts naming every host, /dev/shm and
# /sys. The bridge sits in a namespace of its own; its port for host N is
# named PREFIXN there. Nothing is created in the machine's own network
# namespace, and everything goes when the holder processes end.
#
# STATE_DIR (created, must not exist) receives:
#   hostfile       one host name a line, host 1 first
#   hosts          the /etc/hosts every host sees
#   launch         the launcher for mpiexec -launcher ssh -launcher-exec
#   NAME.pid       the process whose namespaces are host NAME
#   switch.pid     the process holding the bridge's namespace
# With -o, the hosts are torn down by themselves once OWNER_PID has gone.
# With -d (e.g. -d 5+1), every host's link delays each packet, both ways, by
# MS milliseconds, give or take JITTER: the link goes through a hub
# (vde_switch, on a tap of a bridge of its own) and a wirefilter to a tap on
# the network's bridge. A packet between two hosts crosses two such links.
#
# Exits 77 with one line on standard error when this machine cannot build
# namespaces here (not root, or refused as in unprivileged containers).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
count=3
prefix=node
owner=
delay=
while getopts n:p:o:d: opt; do
  case "$opt" in
    n) count=$OPTARG ;;
    p) prefix=$OPTARG ;;
    o) owner=$OPTARG ;;
    d) delay=$OPTARG ;;
    *) echo "usage: hosts-up.sh [-n COUNT] [-p PREFIX] [-o OWNER_PID] [-d MS+JITTER] STATE_DIR" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -ne 1 ]; then
  echo "usage: hosts-up.sh [-n COUNT] [-p PREFIX] [-o OWNER_PID] [-d MS+JITTER] STATE_DIR" >&2
  exit 2
fi
state=$1
# Host N has the address 10.218.0.N of one /24 network.
case "$count" in
  [2-9]|[1-9][0-9]|1[0-9][0-9]|2[0-4][0-9]|25[0-4]) ;;
  *) echo "hosts-up.sh: host count '$count' must be 2 to 254" >&2; exit 2 ;;
esac
case "$prefix" in
  ''|*[!a-z0-9-]*) echo "hosts-up.sh: prefix '$prefix' must be lower-case letters, digits and '-'" >&2; exit 2 ;;
esac
case "$delay" in
  ''|[0-9]|[0-9][0-9]|[0-9][0-9][0-9]|[0-9]+[0-9]|[0-9][0-9]+[0-9]|[0-9][0-9]+[0-9][0-9]|[0-9][0-9][0-9]+[0-9]|[0-9][0-9][0-9]+[0-9][0-9]) ;;
  *) echo "hosts-up.sh: delay '$delay' must be milliseconds (up to 999), optionally +jitter, e.g. 5+1" >&2; exit 2 ;;
esac
if [ ${#prefix} -gt 12 ]; then
  echo "hosts-up.sh: prefix '$prefix' is longer than 12 characters" >&2
  exit 2
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "hosts-up.sh: simulated hosts need root (network namespaces, veth links, a bridge)" >&2
  exit 77
fi
for tool in ip nsenter unshare mount; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "hosts-up.sh: '$tool' is not installed (packages iproute2, util-linux, mount)" >&2
    exit 77
  fi
done
if [ -n "$delay" ]; then
  for tool in vde_switch wirefilter; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "hosts-up.sh: '$tool' is not installed (packages vde-switch, vde-wirefilter)" >&2
      exit 77
    fi
  done
fi
if ! probe=$(unshare --net --uts --ipc --mount --pid --fork sh -c 'ip link add probe0 type bridge && ip link del probe0' 2>&1); then
  echo "hosts-up.sh: namespaces or links refused here: ${probe//$'\n'/ }" >&2
  exit 77
fi

mkdir "$state"
state=$(cd "$state" && pwd)
case "$state" in
  *[!A-Za-z0-9_./-]*) echo "hosts-up.sh: state directory '$state' has characters other than letters, digits, '_', '.', '-' and '/'" >&2
                      rmdir "$state"; exit 2 ;;
esac

if [ -n "$owner" ]; then
  # Tears the hosts down once the owner has gone; ends itself when they
  # have been torn down (the state directory has gone).
  setsid sh -c 'while kill -0 "$1" 2>/dev/null && [ -d "$3" ]; do sleep 1; done
                [ -d "$3" ] && exec "$2/hosts-down.sh" "$3"' \
    sh "$owner" "$here" "$state" </dev/null >/dev/null 2>&1 &
  disown
fi

built=0
cleanup() {
  if [ "$built" -ne 1 ]; then
    "$here/hosts-down.sh" "$state" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

names=()
for ((i = 1; i <= count; i++)); do names+=("$prefix$i"); done
{
  echo "127.0.0.1 localhost"
  for ((i = 1; i <= count; i++)); do echo "10.218.0.$i ${names[i-1]}"; done
} >"$state/hosts"
printf '%s\n' "${names[@]}" >"$state/hostfile"
cat >"$state/launch" <<EOF
#!/bin/sh
exec "$here/host-exec.sh" "$state" "\$@"
EOF
chmod +x "$state/launch"

# Waits for a file that a holder writes once its namespaces are set up.
await() {
  local file=$1 holder=$2
  for _ in $(seq 100); do
    [ -e "$file" ] && return 0
    kill -0 "$holder" 2>/dev/null || { echo "hosts-up.sh: a namespace holder ended while being set up" >&2; return 1; }
    sleep 0.05
  done
  echo "hosts-up.sh: a namespace holder did not get ready" >&2
  return 1
}

# The holders: a shell that sets the host up from inside, then waits for
# ever, reaping any process orphaned into it.
setup_inside='set -e
hostname "$1"
mount --bind "$2/hosts" /etc/hosts
mount -t tmpfs -o size=256m tmpfs /dev/shm
mount -t sysfs sysfs /sys
for v in all default; do echo 1 >/proc/sys/net/ipv6/conf/$v/disable_ipv6 2>/dev/null || true; done
: >"$2/$1.ready"
trap "exit 0" TERM
while :; do sleep 3600 & wait; done'

setsid unshare --net sh -c 'for v in all default; do echo 1 >/proc/sys/net/ipv6/conf/$v/disable_ipv6 2>/dev/null || true; done
                             : >"$1/switch.ready"; exec sleep infinity' sh "$state" \
  </dev/null >/dev/null 2>&1 &
echo $! >"$state/switch.pid"
disown
await "$state/switch.ready" "$(cat "$state/switch.pid")"
switch=$(cat "$state/switch.pid")
nsenter -t "$switch" -n ip link set lo up
nsenter -t "$switch" -n ip link add br0 type bridge
nsenter -t "$switch" -n ip link set br0 up

# Host N's port goes to a bridge dNr of its own with tap dNa, where a hub
# and a wirefilter pass the packets, delayed, to tap dNb on br0.
delayed_link() {
  local n=$1 port=$2 dir="$state/vde$1"
  mkdir "$dir"
  nsenter -t "$switch" -n ip link add "d${n}r" type bridge
  nsenter -t "$switch" -n ip tuntap add dev "d${n}a" mode tap
  nsenter -t "$switch" -n ip tuntap add dev "d${n}b" mode tap
  nsenter -t "$switch" -n ip link set "$port" master "d${n}r" up
  nsenter -t "$switch" -n ip link set "d${n}a" master "d${n}r" up
  nsenter -t "$switch" -n ip link set "d${n}b" master br0 up
  nsenter -t "$switch" -n ip link set "d${n}r" up
  nsenter -t "$switch" -n vde_switch --daemon --hub --tap "d${n}a" --sock "$dir" </dev/null >"$state/vde$n.log" 2>&1
  # wirefilter ends when its standard input does: it is given one that stays open.
  nsenter -t "$switch" -n setsid -f sh -c 'sleep infinity | exec wirefilter -v "$1:tap://$2" -d "$3"' \
    sh "$dir" "d${n}b" "$delay" </dev/null >"$state/wirefilter$n.log" 2>&1
}

for ((i = 1; i <= count; i++)); do
  name=${names[i-1]}
  if [ "$i" -eq 1 ]; then
    setsid unshare --net --uts --ipc --mount sh -c "$setup_inside" sh "$name" "$state" \
      </dev/null >/dev/null 2>"$state/$name.log" &
    echo $! >"$state/$name.pid"
    disown
    await "$state/$name.ready" "$(cat "$state/$name.pid")"
  else
    # The pid namespace's first process is the host; unshare waits for it.
    setsid unshare --net --uts --ipc --mount --pid --fork --mount-proc --kill-child \
      sh -c "$setup_inside" sh "$name" "$state" </dev/null >/dev/null 2>"$state/$name.log" &
    echo $! >"$state/$name.unshare"
    disown
    await "$state/$name.ready" "$(cat "$state/$name.unshare")"
    parent=$(cat "$state/$name.unshare")
    child=$(cat "/proc/$parent/task/$parent/children")
    echo "${child%% *}" >"$state/$name.pid"
  fi
  pid=$(cat "$state/$name.pid")
  nsenter -t "$switch" -n ip link add "$name" type veth peer name eth0 netns "$pid"
  if [ -z "$delay" ]; then
    nsenter -t "$switch" -n ip link set "$name" master br0 up
  else
    delayed_link "$i" "$name"
  fi
  nsenter -t "$pid" -n ip link set lo up
  nsenter -t "$pid" -n ip addr add "10.218.0.$i/24" dev eth0
  nsenter -t "$pid" -n ip link set eth0 up
done

built=1
echo "hosts-up.sh: ${names[*]} ready; mpiexec -f $state/hostfile -launcher ssh -launcher-exec $state/launch"
