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

// ITK's signed Danielsson distance map of `mask` (0/1) as the filter gives
// it: distances with the image spacing from the boundary between the
// feature (non-zero) voxels and the others, negative inside.
MapImageType::Pointer computeSignedDistanceMap(const InputImageType *mask, itk::Command *progress);

using LabelImageType = itk::Image<unsigned short, 3>;

struct FloatMaps {
    MapImageType::Pointer distance;  // in mm; signed: negative on the mask
    MapImageType::Pointer voronoi;   // the label of the nearest labelled voxel (null unless asked)
};

// The float run's maps: with signedDistances ITK's signed Danielsson map of
// `mask` (0/1; negative inside, distances with the image spacing), else the
// unsigned map as computeDistanceMaps gives it; with voronoi, the Voronoi
// map of `labels` (every non-zero voxel a feature, carrying its value).
FloatMaps computeFloatMaps(const InputImageType *mask, const LabelImageType *labels, bool signedDistances,
                           bool voronoi, itk::Command *progress);

}  // namespace distmap

#endif
