#!/usr/bin/env python3
"""The scipy reference of the benchmark: reads a 16-bit IM0 scene, resamples
it with scipy.ndimage.zoom to new voxel sizes (spline order 1 or 3) and writes
the voxels raw.  scipy_zoom.py in.IM0 out.raw p1 p2 p3 order"""
import struct
import sys
import time

import numpy as np
from scipy import ndimage


def header_length(data):
    # Walk the group-length items up to the data group.
    at = 0
    while True:
        group, element, length, value = struct.unpack(">HHII", data[at:at + 12])
        if element != 0 or length != 4:
            raise ValueError("not a scene")
        if group in (0x7FE0, 0x8001, 0x8021):
            return at + 20
        at += 12 + value


def main():
    path, out, p1, p2, p3, order = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:6]), int(sys.argv[6])
    t0 = time.perf_counter()
    raw = open(path, "rb").read()
    X, Y, Z, px, py, dz = 256, 256, 128, 0.9375, 0.9375, 2.0
    if len(sys.argv) > 7:
        X, Y, Z = map(int, sys.argv[7:10])
        px, py, dz = map(float, sys.argv[10:13])
    start = header_length(raw)
    volume = np.frombuffer(raw, dtype=">u2", count=X * Y * Z, offset=start).reshape(Z, Y, X).astype(np.float32)
    t1 = time.perf_counter()
    zoomed = ndimage.zoom(volume, (dz / p3, py / p2, px / p1), order=order)
    t2 = time.perf_counter()
    np.clip(zoomed + 0.5, 0, 65535).astype(np.uint16).tofile(out)
    t3 = time.perf_counter()
    print("scipy order=%d read=%.3f zoom=%.3f write=%.3f output=%s" % (order, t1 - t0, t2 - t1, t3 - t2,
                                                                        "x".join(map(str, zoomed.shape[::-1]))))


if __name__ == "__main__":
    main()
