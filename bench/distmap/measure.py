#!/usr/bin/env python3
"""Runs one command and prints its whole-process wall time and the peak
resident memory of its largest process: measure.py <label> -- <command...>"""
import resource
import subprocess
import sys
import time

label = sys.argv[1]
command = sys.argv[sys.argv.index("--") + 1:]
start = time.monotonic()
completed = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
wall = time.monotonic() - start
peak_mib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
print(f"{label:<28} wall {wall:8.2f} s   peak {peak_mib:8.1f} MiB   status {completed.returncode}")
if completed.returncode != 0:
    sys.stderr.write(completed.stderr[-2000:])
sys.exit(completed.returncode)
