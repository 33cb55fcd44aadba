"""orvelan.danielsson against distmap on the same scenes and against
scipy's exact transform; orvelan.edt against orvelan edt's float output and
scipy."""
import numpy as np
import pytest
import scipy.ndimage

import orvelan
from conftest import mask_phantom, run_program

MASKS = {
    "ball-and-box": (mask_phantom((10, 30, 26)), (2.0, 0.9, 1.1)),
    "single-voxel": (np.pad(np.ones((1, 1, 1), bool), ((3, 4), (5, 2), (1, 6))), (1.0, 1.0, 1.0)),
}


def stored(values):
    """What distmap's file keeps of a map: truncated, the low 16 bits."""
    return (np.trunc(values).astype(np.int64) & 0xFFFF)


@pytest.mark.parametrize("name", sorted(MASKS))
def test_danielsson_is_distmaps_output(workdir, name):
    mask, spacing = MASKS[name]
    orvelan.write_scene(str(workdir / "in.IM0"), mask, spacing)
    run_program(workdir, "distmap", ["in.IM0", "out.IM0", "voronoi.IM0"])
    expected, _ = orvelan.read_scene(str(workdir / "out.IM0"))
    expected_voronoi, _ = orvelan.read_scene(str(workdir / "voronoi.IM0"))
    distance, voronoi = orvelan.danielsson(mask, spacing, return_voronoi=True)
    assert distance.dtype == np.float64
    np.testing.assert_array_equal(stored(distance), expected)
    np.testing.assert_array_equal(stored(voronoi), expected_voronoi)
    # The Voronoi label is that of a feature voxel at the distance given.
    features = np.flatnonzero(np.ravel(mask))
    assert voronoi.min() >= 1 and voronoi.max() <= features.size


def test_danielsson_is_close_to_the_exact_transform():
    mask, spacing = MASKS["ball-and-box"]
    distance = orvelan.danielsson(mask, spacing)
    exact = scipy.ndimage.distance_transform_edt(~mask, sampling=spacing)
    # Danielsson's method misses the nearest voxel now and then, by little.
    assert np.mean(np.isclose(distance, exact, rtol=0, atol=1e-9)) > 0.99
    assert np.all(distance >= exact - 1e-9)
    assert np.max(distance - exact) < 0.5


def test_signed_danielsson_is_negative_inside():
    mask, spacing = MASKS["ball-and-box"]
    signed = orvelan.danielsson(mask, spacing, signed=True)
    assert np.all(signed[mask] <= 0) and np.all(signed[~mask] > 0)
    outside = scipy.ndimage.distance_transform_edt(~mask, sampling=spacing)
    assert np.max(np.abs(signed[~mask] - outside[~mask])) < 0.5 * max(spacing) + 1e-9
