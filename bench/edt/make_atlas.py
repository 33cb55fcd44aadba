"""Writes a synthetic atlas as NIfTI: an ellipsoid of 181 x 217 x 181 voxels
(1 mm) cut into `labels` regions, each voxel the label of its nearest of
`labels` random seeds (a Voronoi partition), 0 outside.

    make_atlas.py out.nii labels
"""
import sys

import nibabel as nib
import numpy as np
from scipy import ndimage


def main():
    path, labels = sys.argv[1], int(sys.argv[2])
    shape = (181, 217, 181)
    x, y, z = np.ogrid[0:shape[0], 0:shape[1], 0:shape[2]]
    inside = ((x - 90) / 75.0) ** 2 + ((y - 108) / 95.0) ** 2 + ((z - 90) / 70.0) ** 2 < 1.0
    rng = np.random.default_rng(24)
    points = np.argwhere(inside)
    seeds = points[rng.choice(len(points), labels, replace=False)]
    marks = np.zeros(shape, np.uint8)
    marks[tuple(seeds.T)] = 1
    _, nearest = ndimage.distance_transform_edt(marks == 0, return_indices=True)
    ids = np.zeros(shape, np.int32)
    ids[tuple(seeds.T)] = np.arange(1, labels + 1)
    atlas = ids[tuple(nearest)] * inside
    nib.save(nib.Nifti1Image(atlas.astype(np.uint16), np.eye(4)), path)


if __name__ == "__main__":
    main()
