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


DANIELSSON = [
    # name, mask, spacing (z, y, x), signed, Voronoi of labels
    ("ball-and-box", MASKS["ball-and-box"][0], MASKS["ball-and-box"][1], False, False),
    ("single-voxel", MASKS["single-voxel"][0], MASKS["single-voxel"][1], False, False),
    ("signed", MASKS["ball-and-box"][0], (1.5, 0.8, 0.7), True, False),
    ("labels-voronoi", (mask_phantom((9, 24, 28)) * (1 + np.indices((9, 24, 28))[2] // 7)).astype(np.uint16),
     (2.5, 0.8, 0.7), False, True),
]


@pytest.mark.parametrize("case", DANIELSSON, ids=[c[0] for c in DANIELSSON])
def test_danielsson_is_distmaps_float_output(workdir, case):
    import nibabel
    name, mask, spacing, signed, voronoi = case
    orvelan.write_scene(str(workdir / "in.IM0"), mask, spacing, bits=None if voronoi else 1)
    run_program(workdir, "distmap", ["--float"] + (["--signed"] if signed else []) + ["in.IM0", "out.nii"] +
                (["voronoi.nii"] if voronoi else []))
    expected = np.asarray(nibabel.load(str(workdir / "out.nii")).dataobj).T
    got = orvelan.danielsson(mask, spacing, signed=signed, return_voronoi=voronoi)
    if voronoi:
        got, labels = got
        assert labels.dtype == mask.dtype
        np.testing.assert_array_equal(labels, np.asarray(nibabel.load(str(workdir / "voronoi.nii")).dataobj).T)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, expected)


def test_danielsson_is_close_to_the_exact_transform():
    mask, spacing = MASKS["ball-and-box"]
    distance = orvelan.danielsson(mask, spacing)
    exact = scipy.ndimage.distance_transform_edt(~mask, sampling=np.float32(spacing))
    # Danielsson's method misses the nearest voxel now and then, by little.
    assert np.mean(np.isclose(distance, exact, rtol=2e-7, atol=0)) > 0.99
    assert np.all(distance >= exact * (1 - 2e-7))
    assert np.max(distance - exact) < 0.5


def test_signed_danielsson_is_negative_inside():
    mask, spacing = MASKS["ball-and-box"]
    signed = orvelan.danielsson(mask, spacing, signed=True)
    assert np.all(signed[mask] <= 0) and np.all(signed[~mask] > 0)
    outside = scipy.ndimage.distance_transform_edt(~mask, sampling=spacing)
    assert np.max(np.abs(signed[~mask] - outside[~mask])) < 0.5 * max(spacing) + 1e-9


def slabdist_has_float_run():
    import subprocess
    from conftest import program
    done = subprocess.run([program("slabdist"), "--help"], capture_output=True, text=True)
    return "--float" in done.stdout + done.stderr


EDT = [
    # name, mask, spacing (z, y, x), edt arguments, slabdist distType and words
    ("outside", mask_phantom((9, 28, 24)), (2.0, 0.9, 1.1), {"signed": "outside"}, 0, []),
    ("inside-squared", mask_phantom((9, 28, 24)), (1.5, 1.0, 0.75), {"signed": "inside", "squared": True}, 1,
     ["--squared"]),
    ("signed-labels", (mask_phantom((8, 26, 30)).astype(np.uint16) * np.indices((8, 26, 30))[2] // 10),
     (2.5, 1.2, 1.2), {"signed": True, "labels": True, "return_nearest": True}, 2, ["--labels"]),
]


@pytest.mark.parametrize("case", EDT, ids=[c[0] for c in EDT])
@pytest.mark.parametrize("processes", [1, 3])
def test_edt_is_slabdists_float_output(workdir, case, processes):
    if not slabdist_has_float_run():
        pytest.skip("this build's slabdist has no float run")
    import nibabel
    name, mask, spacing, arguments, dist_type, words = case
    orvelan.write_scene(str(workdir / "in.IM0"), mask, spacing, bits=None if arguments.get("labels") else 1)
    nearest = arguments.get("return_nearest", False)
    # The voxel sizes exactly, as orvelan edt hands them over (the scene
    # holds them in single precision).
    exact = ",".join(repr(float(v)) for v in spacing[::-1])
    run_program(workdir, "slabdist", ["in.IM0", "out.nii", 0, dist_type, "--float", "--spacing", exact] + words +
                (["--nearest", "nearest.nii"] if nearest else []), processes=processes)
    # NIfTI holds (x, y, z): the transpose of the scene's (z, y, x).
    expected = np.asarray(nibabel.load(str(workdir / "out.nii")).dataobj).T
    got = orvelan.edt(mask, spacing, threads=3, **arguments)
    if nearest:
        got, got_nearest = got
        np.testing.assert_array_equal(got_nearest, np.asarray(nibabel.load(str(workdir / "nearest.nii")).dataobj).T)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("spacing", [(1.0, 1.0, 1.0), (3.0, 1.0, 2.0), (2.0, 0.9, 1.1)])
def test_edt_is_scipys_exact_transform(spacing):
    mask = mask_phantom((14, 40, 36))
    outside = scipy.ndimage.distance_transform_edt(~mask, sampling=spacing)
    inside = scipy.ndimage.distance_transform_edt(mask, sampling=spacing)
    got_outside = orvelan.edt(mask, spacing, signed=False)
    got_signed = orvelan.edt(mask.astype(np.int32) * 9, spacing)
    if all(s == int(s) for s in spacing):
        # Integer spacings: scipy's double transform rounded to float, to the bit.
        np.testing.assert_array_equal(got_outside, outside.astype(np.float32))
    np.testing.assert_allclose(got_outside, outside, rtol=2e-7, atol=0)
    np.testing.assert_allclose(got_signed, np.where(mask, -inside, outside), rtol=2e-7, atol=0)
    squared = orvelan.edt(mask, spacing, signed="inside", squared=True)
    np.testing.assert_allclose(squared, inside ** 2, rtol=2e-7, atol=0)


def test_edt_labels_and_nearest_against_scipys_feature_transform():
    rng = np.random.default_rng(3)
    labels = np.zeros((10, 24, 22), np.int16)
    for k in range(1, 7):
        labels[tuple(rng.integers(0, s) for s in labels.shape)] = k
    spacing = (2.0, 1.0, 3.0)
    distance, nearest = orvelan.edt(labels, spacing, signed="outside", labels=True, return_nearest=True)
    exact, where = scipy.ndimage.distance_transform_edt(labels == 0, sampling=spacing, return_indices=True)
    np.testing.assert_array_equal(distance, exact.astype(np.float32))
    # Equally near sites may be chosen differently; the label is one at that distance.
    chosen = labels[tuple(where)]
    assert np.mean(nearest == chosen) > 0.97
    assert nearest.dtype == np.int16 and set(np.unique(nearest)) <= set(range(1, 7))


def test_edt_on_uneven_slices():
    mask = mask_phantom((8, 20, 20))
    locations = np.cumsum([0, 1.0, 1.5, 1.0, 2.5, 1.0, 1.0, 3.0])
    got = orvelan.edt(mask, (1.0, 0.8, 0.8), signed=False, slice_locations=locations)
    # The exact transform of the same voxel centres by brute force.
    inside = np.argwhere(mask)
    centres = np.stack([locations[inside[:, 0]], inside[:, 1] * 0.8, inside[:, 2] * 0.8], axis=1)
    for z, y, x in [(0, 0, 0), (3, 10, 19), (7, 19, 0), (5, 5, 5)]:
        d = np.sqrt(((centres - [locations[z], y * 0.8, x * 0.8]) ** 2).sum(axis=1)).min()
        assert got[z, y, x] == np.float32(d)


def test_edt_of_a_nibabel_array_is_the_same_transform(workdir):
    import nibabel
    mask = mask_phantom((9, 28, 24))
    spacing = (2.0, 0.9, 1.1)
    # NIfTI keeps (x, y, z); nibabel gives it as a Fortran-ordered array.
    path = str(workdir / "mask.nii.gz")
    nibabel.save(nibabel.Nifti1Image(mask.T.astype(np.uint8), np.diag(spacing[::-1] + (1.0,))), path)
    image = nibabel.load(path)
    data = np.asanyarray(image.dataobj)
    assert data.flags.f_contiguous
    zooms = image.header.get_zooms()[:3]  # float32: 0.9 is 0.899999976
    got = orvelan.edt(data, zooms)
    assert got.flags.f_contiguous
    np.testing.assert_array_equal(got.T, orvelan.edt(mask, zooms[::-1]))


def test_edt_on_uneven_slices_is_slabdists_output(workdir):
    import nibabel
    mask = mask_phantom((8, 20, 22))
    locations = np.cumsum([0, 1.0, 1.5, 1.0, 2.5, 1.0, 1.0, 3.0])
    orvelan.write_scene(str(workdir / "in.IM0"), mask, (1.0, 0.8, 0.7), slice_locations=locations)
    run_program(workdir, "slabdist", ["in.IM0", "out.nii", 0, 2, "--float"], processes=2)
    expected = np.asarray(nibabel.load(str(workdir / "out.nii")).dataobj).T
    # Without --spacing the program takes the scene's sizes, which are floats.
    got = orvelan.edt(mask, (1.0, float(np.float32(0.8)), float(np.float32(0.7))), slice_locations=locations)
    np.testing.assert_array_equal(got, expected)
