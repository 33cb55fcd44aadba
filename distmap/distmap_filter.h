// distmap_filter.h - the distance filter of distmap with its settings.
#ifndef DISTMAP_FILTER_H
#define DISTMAP_FILTER_H

#include "itkCommand.h"
#include "itkImage.h"

namespace distmap {

using InputImageType = itk::Image<unsigned char, 3>;
using MapImageType = itk::Image<double, 3>;

struct DistanceMaps {
    MapImageType::Pointer distance;  // output 0: distance to the nearest non-zero voxel
    MapImageType::Pointer voronoi;   // output 1: label of that voxel
};

// Runs the Danielsson distance map filter on `input` with the input taken as
// binary (every non-zero voxel is a feature, labelled 1, 2, ... in pixel
// order), distances measured with the image spacing, and distances rather
// than their squares. `progress`, when given, observes ProgressEvent.
DistanceMaps computeDistanceMaps(InputImageType *input, itk::Command *progress);

// The signed Danielsson distance map of the same filter family with the
// same settings: distances in the image spacing from the boundary between
// the feature (non-zero) voxels and the others, negative inside.
MapImageType::Pointer computeSignedDistanceMap(InputImageType *input, itk::Command *progress);

}  // namespace distmap

#endif
