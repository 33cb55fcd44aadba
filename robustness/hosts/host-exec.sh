#!/usr/bin/env bash
# Runs a command on a simulated host of STATE_DIR (see hosts-up.sh), in the
# host's network, hostname, IPC, mount and (for all but host 1) pid
# namespaces, from the caller's working directory. Called the way ssh is:
#
#   host-exec.sh STATE_DIR [-x] HOST COMMAND...
#
# so that "mpiexec -launcher ssh -launcher-exec STATE_DIR/launch" starts its
# proxies there. The words of COMMAND are joined and run by /bin/sh, as ssh
# does on the remote side.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: host-exec.sh STATE_DIR [-x] HOST COMMAND..." >&2
  exit 2
fi
state=$1
shift
[ "$1" = "-x" ] && shift
host=$1
shift
case "$host" in
  ''|*[!a-z0-9-]*) echo "host-exec.sh: '$host' is not a simulated host name" >&2; exit 255 ;;
esac
if [ ! -r "$state/$host.pid" ]; then
  echo "host-exec.sh: no simulated host '$host' in $state" >&2
  exit 255
fi
read -r pid <"$state/$host.pid"
if [ $# -eq 0 ]; then
  set -- /bin/sh
else
  set -- /bin/sh -c "$*"
fi
if [ "$(readlink /proc/self/ns/pid)" = "$(readlink "/proc/$pid/ns/pid")" ]; then
  exec nsenter -t "$pid" --net --uts --ipc --mount --wd="$PWD" -- "$@"
fi
exec nsenter -t "$pid" --net --uts --ipc --mount --pid --wd="$PWD" -- "$@"
