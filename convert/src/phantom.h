// phantom.h - a synthetic brain-like scene for demonstrations and tests: an
// ellipsoidal brain of grey matter around folded white matter, two
// fluid-filled ventricles, a background of exactly 0 (so "value >= 1" is the
// brain mask), and noise. Only additions, multiplications, comparisons and
// floor are used, so the same options and seed give the same voxels on every
// machine.
#ifndef PHANTOM_H
#define PHANTOM_H

#include "convert_kernels.h"
#include "convert_options.h"

namespace im0 {

// Tissue values of an 8-bit phantom; a 16-bit one holds 8 times these.
constexpr int kPhantomFluid = 35;
constexpr int kPhantomGrey = 85;
constexpr int kPhantomWhite = 120;

SceneVolume makePhantom(const PhantomOptions &options);

}  // namespace im0

#endif
