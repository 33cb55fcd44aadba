"""What the tests of the module share: the suite's programs of this build,
run under the MPI launcher on scenes the tests write, and a session that
fails when it collected no test at all."""
import os
import shlex
import subprocess

import numpy as np
import pytest

import orvelan


def program(name):
    return os.path.abspath(os.path.join(os.environ.get("ORVELAN_BIN", "build/bin"), name))


def run_program(cwd, name, args, processes=None, timeout=300):
    """Runs one of the suite's programs in cwd (under the launcher with
    `processes` processes when given) and returns its completed process;
    a non-zero status fails the test with the program's output."""
    command = [program(name)] + [str(a) for a in args]
    if processes is not None:
        launcher = shlex.split(os.environ.get("ORVELAN_MPIEXEC", "mpiexec"))
        command = launcher + ["-n", str(processes)] + shlex.split(os.environ.get("ORVELAN_MPIEXEC_PREFLAGS", "")) + command
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        pytest.fail(f"{' '.join(command)} ended with {done.returncode}:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
    return done


def phantom(shape=(12, 40, 36), seed=7, top=255, dtype=np.uint8):
    """A (z, y, x) grey image: two blobs on a ramp, with a fixed ripple."""
    z, y, x = np.indices(shape, dtype=np.float64)
    nz, ny, nx = shape
    image = 0.2 * top * (x / nx) + 0.1 * top * (y / ny)
    blob = ((x - nx * 0.35) ** 2 + (y - ny * 0.4) ** 2 + ((z - nz * 0.5) * 2) ** 2) < (min(nx, ny) * 0.25) ** 2
    image[blob] = 0.7 * top
    blob2 = ((x - nx * 0.7) ** 2 + (y - ny * 0.65) ** 2 + ((z - nz * 0.4) * 2) ** 2) < (min(nx, ny) * 0.15) ** 2
    image[blob2] = 0.95 * top
    rng = np.random.default_rng(seed)
    image += rng.integers(0, max(2, top // 50), size=shape)
    return np.clip(np.rint(image), 0, top).astype(dtype)


def mask_phantom(shape=(12, 40, 36)):
    """A (z, y, x) mask of a ball and a box."""
    z, y, x = np.indices(shape)
    nz, ny, nx = shape
    ball = (x - nx * 0.4) ** 2 + (y - ny * 0.5) ** 2 + ((z - nz * 0.5) * 2.5) ** 2 < (min(nx, ny) * 0.3) ** 2
    box = (x > nx * 0.7) & (x < nx * 0.9) & (y > ny * 0.2) & (y < ny * 0.4) & (z > 2) & (z < nz - 3)
    return ball | box


@pytest.fixture
def workdir(tmp_path):
    return tmp_path


def pytest_sessionfinish(session, exitstatus):
    # No test collected is a failure of the suite, not a pass.
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
