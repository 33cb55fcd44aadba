"""read_scene and write_scene: round trips through the scene library, and
outputs that are whole or not there."""
import os

import numpy as np
import pytest

import orvelan
from conftest import mask_phantom, phantom, run_program


@pytest.mark.parametrize("image, bits", [
    (mask_phantom((5, 9, 11)), 1),
    (phantom((4, 10, 7)), 8),
    (phantom((3, 6, 13), top=60000, dtype=np.uint16), 16),
    (phantom((3, 6, 5)).astype(np.uint16), 16),
    (phantom((3, 6, 5)).astype(np.float64) + 0.25, 8),
])
def test_round_trip(workdir, image, bits):
    path = str(workdir / "s.IM0")
    locations = [0.5 + 1.25 * k for k in range(image.shape[0])]
    domain = [1, 2, 3, 0, 1, 0, 1, 0, 0, 0, 0, -1]
    orvelan.write_scene(path, image, (1.25, 0.5, 0.75), slice_locations=locations, domain=domain,
                        description="a test scene")
    array, meta = orvelan.read_scene(path)
    assert meta["bits"] == bits and meta["description"] == "a test scene"
    assert meta["spacing"] == (1.25, 0.5, 0.75) and meta["slice_locations"] == locations
    assert meta["domain"] == domain
    np.testing.assert_array_equal(array, np.rint(image).astype(array.dtype))
    # A Fortran-ordered (x, y, z) array is the same scene.
    orvelan.write_scene(path, np.asfortranarray(image.T), (0.75, 0.5, 1.25), slice_locations=locations,
                        domain=domain, description="a test scene")
    np.testing.assert_array_equal(orvelan.read_scene(path)[0], array)


def test_the_programs_read_what_it_writes(workdir):
    orvelan.write_scene(str(workdir / "in.IM0"), phantom((4, 12, 10)), (1.0, 1.0, 1.0))
    info = run_program(workdir, "im0info", ["in.IM0"])
    assert "10" in info.stdout and "12" in info.stdout


def test_a_failed_write_leaves_what_was_there(workdir):
    path = workdir / "s.IM0"
    orvelan.write_scene(str(path), phantom((3, 8, 8)), 1.0)
    before = path.read_bytes()
    with pytest.raises(ValueError, match="outside 0 to 65535"):
        orvelan.write_scene(str(path), np.full((3, 8, 8), -4.0), 1.0)
    with pytest.raises(ValueError, match="8-bit"):
        orvelan.write_scene(str(path), np.full((3, 8, 8), 300, np.uint16), 1.0, bits=8)
    assert path.read_bytes() == before
    assert sorted(os.listdir(workdir)) == ["s.IM0"]


def test_files_it_cannot_write_or_read_are_named(workdir):
    missing = workdir / "no" / "s.IM0"
    with pytest.raises(ValueError, match=str(missing)):
        orvelan.write_scene(str(missing), phantom((2, 4, 4)), 1.0)
    with pytest.raises(ValueError, match="nothing.IM0"):
        orvelan.read_scene(str(workdir / "nothing.IM0"))
    path = workdir / "short.IM0"
    orvelan.write_scene(str(path), phantom((4, 16, 16)), 1.0)
    path.write_bytes(path.read_bytes()[:-100])
    with pytest.raises(ValueError, match="short"):
        orvelan.read_scene(str(path))


def test_version_is_the_programs(workdir):
    line = run_program(workdir, "regridder", ["--version"]).stdout.strip()
    # "regridder (orvelan suite) 1.0, commit abc..."
    assert line.split(") ")[1].split(",")[0] == orvelan.__version__
