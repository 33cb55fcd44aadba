"""Times scipy.ndimage.distance_transform_edt on a raw binary volume in memory.

    scipy_edt.py volume.raw X Y Z
prints "scipy_seconds=<s> scipy_maxrss_kb=<kb>": one call, the distance of
every background voxel to the nearest foreground voxel (float64 result).
"""
import resource
import sys
import time

import numpy as np
from scipy import ndimage


def main():
    path, nx, ny, nz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    volume = np.fromfile(path, dtype=np.uint8).reshape((nz, ny, nx))
    background = volume == 0
    start = time.perf_counter()
    ndimage.distance_transform_edt(background)
    seconds = time.perf_counter() - start
    maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"scipy_seconds={seconds:.3f} scipy_maxrss_kb={maxrss}")


if __name__ == "__main__":
    main()
