#!/usr/bin/env python3
"""scipy's exact Euclidean distance of an n^3 binary volume (float32 raw of
0/1 from distmap_bench_tool dump) to its nearest non-zero voxel, with the
voxel spacing: scipy_edt.py <in.raw> <n> <sx> <sy> <sz> <out.raw>"""
import sys

import numpy as np
from scipy import ndimage

path, n = sys.argv[1], int(sys.argv[2])
spacing = [float(v) for v in sys.argv[3:6]]
volume = np.fromfile(path, dtype=np.float32).reshape(n, n, n)  # z, y, x
# distance_transform_edt measures from non-zero voxels to the nearest zero:
# give it the background.
distance = ndimage.distance_transform_edt(volume == 0, sampling=spacing[::-1])
distance.astype(np.float64).tofile(sys.argv[6])
