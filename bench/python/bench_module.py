"""The Python module side by side with scipy (in this process) and ITK
(from C++, in memory, only the filter timed):

  orvelan.edt of an N^3 sphere-and-blobs mask with anisotropic voxels
    at 1 thread against scipy.ndimage.distance_transform_edt (same sampling),
    at 8 threads (signed) against ITK's SignedMaurerDistanceMapImageFilter
    at 8 threads, and its peak memory above the input array;
  orvelan.resample linear of a 256 x 256 x 128 uint16 image of 1 mm voxels
    to 0.5 mm, at 1 thread, against scipy.ndimage.zoom(order=1) to the same
    extents and ITK's ResampleImageFilter (linear) at 1 thread.

  python3 bench_module.py BUILD_DIR        (BENCH_EDT_N=256 for a smaller mask)
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.ndimage

import orvelan


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measured(call):
    """(seconds, MB of peak resident memory above the memory before, result)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak (VmHWM) starts again from the present size
    before = status_kb("VmRSS")
    t0 = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - t0
    return seconds, (status_kb("VmHWM") - before) / 1024.0, result


def best_of(runs, call):
    best = None
    for _ in range(runs):
        t = measured(call)
        if best is None or t[0] < best[0]:
            best = t
    return best


def itk(tool, args):
    done = subprocess.run([tool] + [str(a) for a in args], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    for line in done.stdout.splitlines():
        if line.startswith("seconds "):
            return float(line.split()[1])
    return None


def sphere_and_blobs(n):
    """A (z, y, x) mask: a ball of 0.35 n and twelve smaller balls about it."""
    z, y, x = np.ogrid[:n, :n, :n]
    c = (n - 1) / 2.0
    mask = (x - c) ** 2 + (y - c) ** 2 + (z - c) ** 2 < (0.35 * n) ** 2
    rng = np.random.default_rng(11)
    for _ in range(12):
        p = rng.uniform(0.1 * n, 0.9 * n, 3)
        r = rng.uniform(0.03 * n, 0.08 * n)
        mask |= (x - p[2]) ** 2 + (y - p[1]) ** 2 + (z - p[0]) ** 2 < r * r
    return mask


def row(name, seconds, memory=None, note=""):
    mem = f"{memory:8.1f}" if memory is not None else "       -"
    print(f"  {name:58s} {seconds:9.3f} s {mem} MB  {note}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    tool = os.path.join(build, "bench", "python_itk_reference")
    have_itk = os.access(tool, os.X_OK)
    work = tempfile.mkdtemp(prefix="orvelan-pybench-")
    n = int(os.environ.get("BENCH_EDT_N", "512"))
    print(f"machine: {os.cpu_count()} cores, load {open('/proc/loadavg').read().split()[:3]}")
    print("  (time: best of the runs; memory: peak resident size above the size before the call)")

    spacing = (1.5, 0.9, 0.7)  # (z, y, x) mm
    mask = sphere_and_blobs(n)
    print(f"\nedt: {n}^3 sphere and blobs, {mask.mean() * 100:.1f} % inside, spacing (z, y, x) {spacing} mm,"
          f" input {mask.nbytes / 2**20:.0f} MB (bool)")
    t1, m1, ours = best_of(3, lambda: orvelan.edt(mask, spacing, signed=False, threads=1))
    row("orvelan.edt outside, 1 thread", t1, m1, f"{m1 * 2**20 / mask.size:.2f} bytes per voxel")
    ts, ms, theirs = measured(lambda: scipy.ndimage.distance_transform_edt(~mask, sampling=spacing))
    row("scipy.ndimage.distance_transform_edt, same sampling", ts, ms, f"{ms * 2**20 / mask.size:.1f} bytes per voxel")
    difference = float(np.max(np.abs(ours - theirs)))
    del theirs, ours
    print(f"  ratio scipy / orvelan at 1 thread: {ts / t1:.1f} x (largest difference {difference:.2g} mm)")
    t8, m8, _ = best_of(3, lambda: orvelan.edt(mask, spacing, signed=True, threads=8))
    row("orvelan.edt signed, 8 threads", t8, m8, f"{m8 * 2**20 / mask.size:.2f} bytes per voxel")
    if have_itk:
        raw = os.path.join(work, "mask.raw")
        mask.astype(np.uint8).tofile(raw)
        ti = min(itk(tool, ["maurer", raw, n, n, n, spacing[2], spacing[1], spacing[0], 8]) for _ in range(3))
        os.remove(raw)
        row("ITK SignedMaurerDistanceMapImageFilter, 8 threads", ti)
        print(f"  ratio orvelan / ITK at 8 threads: {t8 / ti:.2f}")
    del mask

    image = (np.indices((128, 256, 256)).sum(axis=0) * 37 % 4000).astype(np.uint16)
    image = scipy.ndimage.uniform_filter(image, 3).astype(np.uint16)
    print(f"\nresample: 256 x 256 x 128 uint16 of 1 mm to 0.5 mm, linear, 1 thread")
    tr, mr, out = best_of(3, lambda: orvelan.resample(image, 1.0, 0.5, interp="linear", threads=1))
    row(f"orvelan.resample -> {out.shape}", tr, mr)
    factors = [o / i for o, i in zip(out.shape, image.shape)]
    tz, mz, zoomed = measured(lambda: scipy.ndimage.zoom(image, factors, order=1))
    row(f"scipy.ndimage.zoom(order=1) -> {zoomed.shape}", tz, mz)
    print(f"  ratio scipy / orvelan: {tz / tr:.1f} x")
    if have_itk:
        raw = os.path.join(work, "image.raw")
        image.tofile(raw)
        ti = min(itk(tool, ["resample", raw, 256, 256, 128, 1.0, 1.0, 1.0, 1, 0.5]) for _ in range(3))
        os.remove(raw)
        row("ITK ResampleImageFilter (linear), 1 thread", ti)
        print(f"  ratio orvelan / ITK at 1 thread: {tr / ti:.2f}")
    os.rmdir(work)


if __name__ == "__main__":
    main()
