"""orvelan.resample against regridder on the same scenes, and against
scipy's linear interpolation inside the image."""
import numpy as np
import pytest
import scipy.ndimage

import orvelan
from conftest import mask_phantom, phantom, run_program

METHOD = {"nearest": 0, "linear": 1, "cubic": 2}

CASES = [
    # name, image, spacing (z, y, x), new spacing (z, y, x), interp per (z, y, x), chamfer, spc
    ("uint8-linear-up", phantom(), (2.0, 1.0, 1.0), (0.7, 0.5, 0.5), ("linear",) * 3, False, 8),
    ("uint8-cubic-down", phantom(), (1.5, 0.8, 0.8), (3.0, 1.7, 1.3), ("cubic",) * 3, False, 4),
    ("uint16-per-axis", phantom(top=4000, dtype=np.uint16), (2.0, 0.9, 1.1), (1.0, 1.3, 0.6),
     ("cubic", "nearest", "linear"), False, 5),
    ("mask-city-block", mask_phantom(), (2.5, 1.0, 1.0), (1.0, 0.6, 0.75), ("linear",) * 3, False, 8),
    ("mask-chamfer-cubic", mask_phantom(), (2.0, 1.0, 1.2), (0.9, 0.7, 0.7), ("cubic",) * 3, True, 6),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("processes", [1, 3])
def test_same_values_as_regridder(workdir, case, processes):
    name, image, spacing, new_spacing, interp, chamfer, spc = case
    orvelan.write_scene(str(workdir / "in.IM0"), image, spacing)
    z, y, x = interp
    run_program(workdir, "regridder",
                ["in.IM0", "out.IM0", 0, new_spacing[2], new_spacing[1], new_spacing[0], int(chamfer),
                 METHOD[x], METHOD[y], METHOD[z], 0, 0, spc], processes=processes)
    expected, _ = orvelan.read_scene(str(workdir / "out.IM0"))
    got = orvelan.resample(image, spacing, new_spacing, interp=list(interp), chamfer=chamfer,
                           slices_per_chunk=spc, threads=2)
    assert got.dtype == image.dtype
    np.testing.assert_array_equal(got.astype(expected.dtype), expected)


def test_fortran_ordered_array_is_x_y_z():
    image = phantom()
    c = orvelan.resample(image, (2.0, 1.0, 1.0), (1.0, 0.5, 0.7), interp=["cubic", "linear", "nearest"])
    f = orvelan.resample(np.asfortranarray(image.T), (1.0, 1.0, 2.0), (0.7, 0.5, 1.0),
                         interp=["nearest", "linear", "cubic"])
    assert f.flags.f_contiguous
    np.testing.assert_array_equal(f.T, c)
    # Any other layout is copied, not misread.
    strided = orvelan.resample(np.ascontiguousarray(image[:, ::-1, :])[:, ::-1, :], (2.0, 1.0, 1.0),
                               (1.0, 0.5, 0.7), interp=["cubic", "linear", "nearest"])
    np.testing.assert_array_equal(strided, c)


def test_linear_is_scipys_interpolation_inside_the_image():
    image = phantom(top=3000, dtype=np.uint16)
    spacing, new_spacing = (2.0, 1.0, 1.0), (1.0, 0.5, 0.5)
    got = orvelan.resample(image, spacing, new_spacing)
    coords = np.indices(got.shape, dtype=np.float64)
    for a in range(3):
        coords[a] *= new_spacing[a] / spacing[a]
    inside = np.all([coords[a] <= image.shape[a] - 1 for a in range(3)], axis=0)
    reference = scipy.ndimage.map_coordinates(image.astype(np.float64), coords, order=1)
    # Single against double precision: at most one grey level apart where
    # the value lies at a half.
    assert np.abs(got[inside].astype(np.int64) - np.rint(reference[inside])).max() <= 1


def test_a_mask_keeps_its_values_and_labels_resample_each_through_its_shape():
    mask = mask_phantom().astype(np.int16) * 7
    got = orvelan.resample(mask, 1.0, 0.5)
    assert set(np.unique(got)) == {0, 7}
    as_bool = orvelan.resample(mask != 0, 1.0, 0.5)
    np.testing.assert_array_equal(got != 0, as_bool)
    labels = mask_phantom().astype(np.uint8)
    labels[:, :, 25:] *= 2
    both = orvelan.resample(labels, 1.0, 0.5, labels=True)
    assert set(np.unique(both)) == {0, 1, 2}
    # Where exactly one label's own mask, resampled shape-based, covers a
    # voxel, the voxel has that label.
    alone = np.stack([orvelan.resample(labels == label, 1.0, 0.5) for label in (0, 1, 2)])
    single = alone.sum(axis=0) == 1
    assert single.mean() > 0.75
    np.testing.assert_array_equal(both[single], np.argmax(alone, axis=0)[single])
