"""orvelan.scale, smooth and fuzzy against scalemap, scalefilter and
fuzzyseg on the same scenes."""
import numpy as np
import pytest

import orvelan
from conftest import phantom, run_program

IMAGES = {
    "uint8": (phantom((9, 34, 30)), (2.0, 0.9, 0.9)),
    "uint16": (phantom((7, 30, 33), top=3000, dtype=np.uint16), (1.5, 1.0, 1.2)),
}


@pytest.mark.parametrize("kind", sorted(IMAGES))
@pytest.mark.parametrize("processes", [1, 3])
def test_scale_and_smooth_are_the_programs_outputs(workdir, kind, processes):
    image, spacing = IMAGES[kind]
    orvelan.write_scene(str(workdir / "in.IM0"), image, spacing)
    run_program(workdir, "scalemap", ["in.IM0", "scale.IM0"], processes=processes)
    run_program(workdir, "scalefilter", ["in.IM0", "smooth.IM0"], processes=processes)
    scale, _ = orvelan.read_scene(str(workdir / "scale.IM0"))
    smooth, _ = orvelan.read_scene(str(workdir / "smooth.IM0"))
    filter_scale, _ = orvelan.read_scene(str(workdir / "scaleImage.IM0"))
    np.testing.assert_array_equal(orvelan.scale(image, threads=3), scale)
    got_smooth, got_scale = orvelan.smooth(image, return_scale=True, threads=2)
    assert got_smooth.dtype == (np.uint8 if kind == "uint8" else np.uint16)
    np.testing.assert_array_equal(got_smooth, smooth)
    np.testing.assert_array_equal(got_scale, filter_scale)


FUZZY = [
    # name, image, spacing, seeds (z, y, x), mean, sigma, options, slaves
    ("uint8-one-seed", phantom((10, 30, 28)), (1.0, 1.0, 1.0), [(5, 12, 10)], 178, 12.0, {}, 1),
    ("uint8-three-slaves", phantom((11, 30, 28)), (2.0, 0.8, 0.8), [(5, 12, 10), (4, 19, 19)], 178, 12.0,
     {"max_scale": 4, "homogeneity_sigma": 9.0}, 3),
    ("uint16-two-slaves", phantom((9, 26, 30), top=3000, dtype=np.uint16), (1.5, 1.0, 1.0), [(4, 10, 10)],
     2100, 150.0, {"threshold": 20, "tolerance": 20.0}, 2),
]


@pytest.mark.parametrize("case", FUZZY, ids=[c[0] for c in FUZZY])
def test_fuzzy_is_fuzzysegs_output(workdir, case):
    name, image, spacing, seeds, mean, sigma, options, slaves = case
    orvelan.write_scene(str(workdir / "in.IM0"), image, spacing)
    h = options.get("homogeneity_sigma", sigma)
    args = ["in.IM0", "out.IM0", "-objects", 1, mean, sigma, 0, "-seeds", len(seeds)]
    for z, y, x in seeds:
        args += [x, y, z]
    args += ["-homogeneity", h, 0, "-space", 0, "-tolerance", options.get("tolerance", 13.0),
             "-cutoff_threshold", options.get("threshold", 1), "-max_scale", options.get("max_scale", 8)]
    run_program(workdir, "fuzzyseg", args, processes=slaves + 1)
    expected, _ = orvelan.read_scene(str(workdir / "out.IM0"))
    got = orvelan.fuzzy(image, seeds, mean, sigma, spacing=spacing, slaves=slaves, threads=2, **options)
    assert got.dtype == np.uint16 and got.max() == 4096
    np.testing.assert_array_equal(got, expected)
