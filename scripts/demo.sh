#!/usr/bin/env bash
# The suite's main job on a sample (filled in as the programs land).
set -euo pipefail
BUILD=${1:-build}
echo "demo: nothing to run yet"
