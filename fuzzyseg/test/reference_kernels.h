// The straightforward scale, homogeneity and material kernels, one voxel
// and one offset at a time with a bounds test per offset: the reference the
// fast kernels of the program are compared with (in the kernel test) and
// timed against (in the benchmark). Same contracts as compute_scale,
// compute_homogeneity_affinity and compute_material, without the progress
// lines.
#ifndef FUZZYSEG_TEST_REFERENCE_KERNELS_H
#define FUZZYSEG_TEST_REFERENCE_KERNELS_H

#include "fuzzy_kernels.h"

void reference_compute_scale(fuzzy_chunk &c);
void reference_homogeneity_affinity(fuzzy_chunk &c);
/* gaussian(x) is exp(x): the program's VExp for equal results, the C
   library's exp for the time the first kernel took. */
void reference_material(fuzzy_chunk &c, double (*gaussian)(double));

#endif
