#!/usr/bin/env bash
# Installs the Debian packages the suite needs, only those that are missing.
# Safe to run again: with everything present it changes nothing.
set -euo pipefail

packages=(g++ cmake make mpich libmpich-dev libinsighttoolkit5-dev libgtest-dev
          python3 python3-numpy python3-scipy python3-nibabel python3-dev pybind11-dev python3-pytest
          clang-14 libclang-rt-14-dev
          libcli11-dev nlohmann-json3-dev libssl-dev libmpfr-dev
          iproute2 util-linux vde-switch vde-wirefilter nftables)
# Extra groups: "demo" adds the sample MRI, "bench" the tools of the benchmarks.
for extra in "$@"; do
  case "$extra" in
    demo) packages+=(mricron-data) ;;
    bench) packages+=(time mricron-data) ;;
    *) echo "setup.sh: unknown group '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=sudo
else
  sudo_cmd=
fi
echo "setup.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -qq
$sudo_cmd apt-get install -y -qq "${missing[@]}"
