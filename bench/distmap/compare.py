#!/usr/bin/env python3
"""Largest distance error of each tool's output against the exact distance:
compare.py <n> <scene.raw> <exact.raw> [name=file.raw ...]

The exact distance (scipy, float64) is that of every voxel to the nearest
object voxel, 0 inside: what distmap and ITK's Maurer filter (outside part)
compute. slabdist measures to its own features (background voxels with an
object voxel among their 18 neighbours) inside and outside, and writes
magnitudes scaled to 8 bits when the largest exceeds 255: its reference is
computed here the same way."""
import sys

import numpy as np
from scipy import ndimage

n = int(sys.argv[1])
scene = np.fromfile(sys.argv[2], dtype=np.float32).reshape(n, n, n) != 0
exact = np.fromfile(sys.argv[3], dtype=np.float64).reshape(n, n, n)


def report(name, values, reference, truncated):
    error = np.abs(values - reference)
    line = f"{name:<28} largest error {error.max():8.4f}"
    if truncated:
        wrong = np.count_nonzero(values != np.floor(reference + 1e-9))
        line += f"   voxels not equal to the truncated exact distance: {wrong}"
    print(line)


for arg in sys.argv[4:]:
    name, path = arg.split("=", 1)
    values = np.fromfile(path, dtype=np.float32).reshape(n, n, n).astype(np.float64)
    if name.startswith("slabdist"):
        grow = ndimage.binary_dilation(scene, structure=ndimage.generate_binary_structure(3, 2))
        features = grow & ~scene
        reference = ndimage.distance_transform_edt(~features)
        largest = reference.max()
        if largest > 255:
            values = values * largest / 255.0
            reference = np.floor(reference * 255.0 / largest) * largest / 255.0
            report(name + " (scaled)", values, reference, False)
        else:
            report(name, values, reference, True)
    elif name.startswith("maurer"):
        report(name, np.maximum(values, 0.0), exact, False)
    else:
        report(name, values, exact, True)
